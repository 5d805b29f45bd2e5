/*
 * Finds each inline script body in a page and turns it into a content-security-policy hash-source.
 * script_hashes decodes the page lossily, searches a lowercased copy for opening tags, skips
 * quoted attribute values to find each tag's end, and takes the body up to the next closing tag;
 * script_hash_source normalises line endings and NUL, then hashes and encodes it.
 */
#include "plugin/ota/csp.hpp"

#include <algorithm>

#include "common/crypto.hpp"
#include "common/text.hpp"

namespace trovana::ota {

namespace {

bool is_html_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// What the browser hashes: CR LF and lone CR become LF, NUL becomes U+FFFD.
std::string normalise_script(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\r') {
      out.push_back('\n');
      // Treats CR LF as a single newline, so "a\r\nb" and "a\rb" both hash as "a\nb".
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string script_hash_source(std::string_view script) {
  const auto digest = crypto::sha256(normalise_script(script));
  return "'sha256-" + crypto::base64_encode(digest) + "'";
}

std::vector<std::string> script_hashes(std::string_view page_bytes) {
  const std::string text = text::utf8_lossy(page_bytes);
  // Offsets found in `lower` are used to slice `text`, so both strings must have equal length.
  const std::string lower = text::ascii_lower(text);

  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t open = lower.find("<script", pos);
    if (open == std::string::npos) break;
    size_t after = open + 7;
    if (after >= lower.size()) break;
    char next = lower[after];
    // Skips tags such as "<scripts" and resumes the search past them.
    if (!is_html_space(next) && next != '/' && next != '>') {
      pos = after;
      continue;
    }
    // End of the opening tag: the first ">" outside a quoted attribute value.
    size_t i = after;
    char quote = 0;
    for (; i < lower.size(); ++i) {
      char c = lower[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    // An unterminated opening tag, or a missing closing tag, ends the scan without hashing that
    // script.
    if (i >= lower.size()) break;
    size_t body = i + 1;
    size_t close = lower.find("</script", body);
    if (close == std::string::npos) break;
    std::string_view script(text.data() + body, close - body);
    // Whitespace-only bodies get no hash.
    if (!std::all_of(script.begin(), script.end(), is_html_space)) out.push_back(script_hash_source(script));
    pos = close + 8;
  }
  return out;
}

}  // namespace trovana::ota
