#include "common/url.hpp"

#include "common/glib_ptr.hpp"

namespace trovana::url {

namespace {

std::optional<std::string> take(char* s) {
  glib::CharsPtr owned(s);
  if (!owned) return std::nullopt;
  return std::string(owned.get());
}

// GLib's own messages are translated; these stay the same in every locale.
const char* reason(const GError* e) {
  if (!e || e->domain != G_URI_ERROR) return "cannot be read";
  switch (e->code) {
    case G_URI_ERROR_BAD_SCHEME: return "invalid scheme";
    case G_URI_ERROR_BAD_USER:
    case G_URI_ERROR_BAD_PASSWORD:
    case G_URI_ERROR_BAD_AUTH_PARAMS: return "invalid user part";
    case G_URI_ERROR_BAD_HOST: return "invalid host";
    case G_URI_ERROR_BAD_PORT: return "invalid port";
    default: return "cannot be read";
  }
}

}  // namespace

Result<Url> parse(std::string_view text) {
  // A URL is printable ASCII. GLib's relaxed reading would drop blanks and control characters
  // ("h\r\nttps://..."), so the parts would no longer stand where they were written, and libcurl
  // may read such a text otherwise: neither is left to chance.
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) return fail("invalid character");
  }
  const std::string nul_terminated(text);
  char *scheme = nullptr, *userinfo = nullptr, *host = nullptr, *path = nullptr, *query = nullptr,
       *fragment = nullptr;
  int port = -1;
  GError* raw_error = nullptr;
  // ENCODED keeps escapes as written (nothing to decode wrongly); RELAXED accepts what browsers do.
  const bool ok = g_uri_split(nul_terminated.c_str(),
                              static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_PARSE_RELAXED), &scheme,
                              &userinfo, &host, &port, &path, &query, &fragment, &raw_error);
  glib::ErrorPtr error(raw_error);
  Url u;
  auto scheme_text = take(scheme);
  u.userinfo = take(userinfo);
  u.host = take(host);
  u.path = take(path).value_or("");
  u.query = take(query);
  u.fragment = take(fragment);
  u.port = port;
  if (!ok) return fail(reason(error.get()));
  if (!scheme_text) return fail("no scheme");
  // GLib lower-cases the scheme; the rules want it as written.
  u.scheme = std::string(text.substr(0, scheme_text->size()));
  return u;
}

}  // namespace trovana::url
