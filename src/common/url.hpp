#pragma once
// One reading of absolute URLs for every rule that looks at them (GLib's RFC 3986 splitter). The
// parts are as written, percent escapes kept (GLib decodes only escaped unreserved characters such
// as "%2e"); each caller applies its own rules to them.
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace trovana::url {

struct Url {
  std::string scheme;  // as written (compare with text::ascii_lower where case does not matter)
  std::optional<std::string> userinfo;  // what stands before '@' in the authority
  std::optional<std::string> host;      // absent without an authority ("mailto:x"); may be empty
  int port = -1;                        // -1 when not written
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Fails when the text has no scheme (a relative reference) or an authority GLib cannot split (a
// port that is not a number, say).
[[nodiscard]] Result<Url> parse(std::string_view text);

}  // namespace trovana::url
