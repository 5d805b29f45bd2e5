#pragma once
// Small text helpers shared by every module: quoting for error texts, lossy UTF-8, percent-decoding.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace trovana::text {

// The quoted form used in error texts: double quotes around the value, `"` and `\` escaped with a
// backslash, control characters as backslash escapes (\t, \n, \r, \0, else \u{XX}).
[[nodiscard]] std::string quoted(std::string_view value);

// Bytes read as UTF-8, every invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Decodes %XX escapes into raw bytes; a "%" not followed by two hex digits stays as it is.
[[nodiscard]] std::string percent_decode(std::string_view s);

// A-Z to a-z; every other byte (UTF-8 included) as it is, whatever the locale.
[[nodiscard]] std::string ascii_lower(std::string_view s);

}  // namespace trovana::text
