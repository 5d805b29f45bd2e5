// The one URL reading every rule uses: the parts as written, so that rules which care about case
// or escapes (bundle hosts, update endpoints, proxies) all see the same thing.
#include "common/url.hpp"

#include <gtest/gtest.h>

namespace trovana::url {
namespace {

TEST(Url, PartsAsWritten) {
  struct Case {
    std::string text;
    std::string scheme;
    std::optional<std::string> userinfo, host;
    int port;
    std::string path;
    std::optional<std::string> query, fragment;
  };
  const Case cases[] = {
      {"https://media.example:8443/a/b?c=1#d", "https", {}, "media.example", 8443, "/a/b", "c=1", "d"},
      {"HTTPS://Media.Example/x", "HTTPS", {}, "Media.Example", -1, "/x", {}, {}},
      {"https://user:pw@h/x", "https", "user:pw", "h", -1, "/x", {}, {}},
      {"https://h/path@with-at", "https", {}, "h", -1, "/path@with-at", {}, {}},
      {"https:///x", "https", {}, "", -1, "/x", {}, {}},
      {"http://[::1]:80/x", "http", {}, "::1", 80, "/x", {}, {}},
      {"https://h/a%2Fb%20c", "https", {}, "h", -1, "/a%2Fb%20c", {}, {}},  // escapes kept
      {"mailto:a@example.invalid", "mailto", {}, {}, -1, "a@example.invalid", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = parse(c.text);
    ASSERT_TRUE(u) << u.error();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->userinfo, c.userinfo);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->query, c.query);
    EXPECT_EQ(u->fragment, c.fragment);
  }
}

TEST(Url, RelativeReferencesAndBadAuthoritiesFail) {
  auto relative = parse("Trovana.AppImage");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error(), "no scheme");
  for (const char* text : {"", "/abs/path", "https://h:port/x"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse(text));
  }
  // GLib's relaxed reading drops these, which moved the scheme "as written" off its place.
  for (std::string_view text : {"h\r\nttps://h/x", " https://h/x", "https://h/a b", "https://h\t/x",
                                "https://h\x7f/x", "https://h\xc3\xa9/x"}) {
    SCOPED_TRACE(text);
    auto r = parse(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "invalid character");
  }
}

}  // namespace
}  // namespace trovana::url
