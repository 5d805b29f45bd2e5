#pragma once
// Owning handles for GLib and GObject memory: every GLib allocation the program keeps is held by
// one of these, so no path (an early return, an exception) leaks or frees twice.
#include <glib-object.h>
#include <glib.h>

#include <memory>

namespace trovana::glib {

template <class T, auto Free>
struct Deleter {
  void operator()(T* p) const {
    if (p) Free(p);
  }
};

using CharsPtr = std::unique_ptr<char, Deleter<void, g_free>>;                // g_free memory
using StrvPtr = std::unique_ptr<char*, Deleter<char*, g_strfreev>>;           // NULL-ended string lists
using ErrorPtr = std::unique_ptr<GError, Deleter<GError, g_error_free>>;
using VariantPtr = std::unique_ptr<GVariant, Deleter<GVariant, g_variant_unref>>;
using KeyFilePtr = std::unique_ptr<GKeyFile, Deleter<GKeyFile, g_key_file_unref>>;
using BytesPtr = std::unique_ptr<GBytes, Deleter<GBytes, g_bytes_unref>>;
using UriPtr = std::unique_ptr<GUri, Deleter<GUri, g_uri_unref>>;
template <class T>
using ObjectPtr = std::unique_ptr<T, Deleter<void, g_object_unref>>;  // any GObject

// The message of an error, or "unknown error" when there is none.
inline const char* message_of(const GError* e) { return e && e->message ? e->message : "unknown error"; }

}  // namespace trovana::glib
