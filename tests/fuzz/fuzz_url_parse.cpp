// The URL reading behind every network rule, on any text: no crash, a scheme that is a scheme, and
// agreement with libcurl, which makes the connection: whenever the bundle host rule lets a URL
// through and libcurl can read it too, both name the same scheme and host and libcurl sees no user
// part. A disagreement would let a request reach a host the rule never looked at.
#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "common/url.hpp"
#include "plugin/ota/bundle.hpp"

namespace {

bool is_scheme(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// The same host in both readings: names compare without letter case, addresses by value (libcurl
// writes "[::0]" as "[::]" and "127.1" as "127.0.0.1").
bool same_host(std::string a, std::string b) {
  // An IPv6 zone ("[fe80::1%25eth0]") is kept in GLib's host; libcurl gives it as a part of its own.
  auto drop_zone = [](std::string& h) {
    if (h.find(':') != std::string::npos) h = h.substr(0, h.find('%'));
  };
  drop_zone(a);
  drop_zone(b);
  unsigned char x[16], y[16];
  if (inet_pton(AF_INET6, a.c_str(), x) == 1 && inet_pton(AF_INET6, b.c_str(), y) == 1) return std::equal(x, x + 16, y);
  in_addr p{}, q{};
  if (inet_aton(a.c_str(), &p) == 1 && inet_aton(b.c_str(), &q) == 1) return p.s_addr == q.s_addr;
  return trovana::text::ascii_lower(a) == trovana::text::ascii_lower(b);
}

// A part libcurl reports, or nothing when it has none or cannot read the URL.
std::optional<std::string> curl_part(CURLU* u, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, 0) != CURLUE_OK || !value) return std::nullopt;
  std::string out(value);
  curl_free(value);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = trovana::url::parse(text);
  if (parsed && !is_scheme(parsed->scheme)) std::abort();
  if (!trovana::ota::check_url_allowed(text)) return 0;
  if (!parsed || !parsed->host || parsed->host->empty() || parsed->userinfo) std::abort();

  CURLU* u = curl_url();
  if (!u) return 0;
  if (text.find('\0') == std::string::npos && curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    auto scheme = curl_part(u, CURLUPART_SCHEME);
    auto host = curl_part(u, CURLUPART_HOST);
    // libcurl keeps an IPv6 literal's brackets; GLib's host is the address alone.
    if (host && host->size() >= 2 && host->front() == '[' && host->back() == ']') *host = host->substr(1, host->size() - 2);
    if (!scheme || trovana::text::ascii_lower(*scheme) != trovana::text::ascii_lower(parsed->scheme)) std::abort();
    if (!host || !same_host(*host, *parsed->host)) std::abort();
    if (curl_part(u, CURLUPART_USER) || curl_part(u, CURLUPART_PASSWORD)) std::abort();
  }
  curl_url_cleanup(u);
  return 0;
}
