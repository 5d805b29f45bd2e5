/*
 * Checks script_hashes, which returns one content-security-policy hash source per inline script
 * with a body, in page order with repeats kept. The cases show tag names matched regardless of
 * case, a quoted > inside an attribute not ending the tag, and empty, src-only, newline-only,
 * unclosed or cut-off scripts and look-alike tag names giving nothing. Line endings and NUL are
 * normalised before hashing.
 */
#include "plugin/ota/csp.hpp"

#include <gtest/gtest.h>

namespace trovana::ota {
namespace {

// The content security policy standard's own example hash for alert('Hello, world.');
constexpr const char* kHello = "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='";

TEST(ScriptHashes, FindsInlineScriptsTheWayTheBrowserHashesThem) {
  struct Case {
    const char* name;
    std::string page;
    std::vector<std::string> expected;
  } cases[] = {
      {"plain", "<script>alert('Hello, world.');</script>", {kHello}},
      {"upper case tag", "<SCRIPT>alert('Hello, world.');</SCRIPT>", {kHello}},
      {"quoted >", R"(<script data-x="a>b">alert('Hello, world.');</script>)", {kHello}},
      {"src without body", R"(<script type="module" src="/assets/app.js"></script>)", {}},
      {"newline only", "<script>\n</script>", {}},
      {"not a script tag", "<scripts>alert('Hello, world.');</scripts><script-x>x</script-x>", {}},
      {"two equal", "<script>alert('Hello, world.');</script><p></p><script>alert('Hello, world.');</script>", {kHello, kHello}},
      {"unclosed last", "<script>alert('Hello, world.');</script><script>never closed", {kHello}},
      {"tag cut off", "<script", {}},
      {"self-closing slash", "<script/>alert('Hello, world.');</script>", {kHello}},
  };
  for (const auto& c : cases) EXPECT_EQ(script_hashes(c.page), c.expected) << c.name;
}

TEST(ScriptHashes, LineEndingsAndNulAreNormalised) {
  EXPECT_EQ(script_hashes("<script>a();\r\nb();\r</script>"), script_hashes("<script>a();\nb();\n</script>"));
  // The length of 20 keeps the embedded NUL; the second literal is split so that b is not read as
  // part of the hex escape.
  EXPECT_EQ(script_hashes(std::string("<script>a\0b</script>", 20)), script_hashes("<script>a\xEF\xBF\xBD" "b</script>"));
  EXPECT_NE(script_hashes("<script>a();</script>"), script_hashes("<script>a(); </script>"));
}

}  // namespace
}  // namespace trovana::ota
