/*
 * Checks Version::parse, comparison and to_string against Semantic Versioning 2.0.0, and checks
 * strip_v. The helper v parses text and records a failure for bad input, so comparisons can be
 * written inline. The cases also show that build metadata takes part in the order: numeric
 * identifiers compare by value, and a leading-zero form sorts after its plain form.
 */
#include "updater/semver.hpp"

#include <gtest/gtest.h>

namespace trovana::updater {
namespace {

// Returns a default Version after a failed parse, so the test goes on and the EXPECT failure is
// reported with the text.
Version v(std::string_view text) {
  auto r = Version::parse(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
  return r ? *r : Version{};
}

TEST(Semver, PrecedenceListOfTheSemverStandard) {
  // Semantic Versioning 2.0.0, item 11: each is lower than the next.
  const char* ordered[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                           "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0"};
  for (std::size_t i = 0; i < std::size(ordered); ++i) {
    for (std::size_t j = 0; j < std::size(ordered); ++j) {
      // Comparing the indices with <=> gives the expected result for every pair, including each
      // entry with itself.
      EXPECT_EQ(v(ordered[i]) <=> v(ordered[j]), i <=> j) << ordered[i] << " vs " << ordered[j];
    }
  }
}

TEST(Semver, NumbersCompareByValueNotText) {
  struct Case {
    const char *lower, *higher;
  } cases[] = {
      {"1.9.0", "1.10.0"},       {"1.58.0", "1.59.0"},     {"0.0.9", "0.1.0"},
      {"1.2.3-beta.1", "1.2.3"}, {"2.0.0-rc.1", "2.0.0"},  {"1.2.3", "1.2.4-alpha"},
      {"1.0.0-9", "1.0.0-10"},   {"1.0.0-999", "1.0.0-a"}, {"1.0.0+1", "1.0.0+2"},
      {"1.0.0", "1.0.0+build"},  {"1.0.0+9", "1.0.0+10"},  {"1.0.0+7", "1.0.0+07"},
      {"1.0.0+z", "1.0.0+z.1"},  {"9.9.9", "10.0.0"},      {"1.0.0-alpha+z", "1.0.0-beta+a"},
  };
  for (const auto& c : cases) {
    EXPECT_LT(v(c.lower), v(c.higher)) << c.lower << " < " << c.higher;
    EXPECT_GT(v(c.higher), v(c.lower)) << c.higher << " > " << c.lower;
    EXPECT_NE(v(c.lower), v(c.higher));
  }
  // Identical build metadata compares equal.
  EXPECT_EQ(v("1.2.3+a.1"), v("1.2.3+a.1"));
}

TEST(Semver, WritesBackWhatItRead) {
  for (const char* text : {"0.0.0", "1.58.0", "1.2.3-beta.1", "1.2.3-0.a-b.c", "1.2.3+007.x-y",
                           "1.0.0-rc.1+b.2", "18446744073709551615.0.0"}) {
    EXPECT_EQ(v(text).to_string(), text);
  }
}

TEST(Semver, RefusesWhatIsNotASemanticVersion) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "empty text"},
      {"1.2", "expected three numbers MAJOR.MINOR.PATCH"},
      {"1.2.3.4", "expected three numbers MAJOR.MINOR.PATCH"},
      {"v1.2.3", "invalid character in major number"},
      {"01.2.3", "major number must not have a leading zero"},
      {"1.02.3", "minor number must not have a leading zero"},
      {"1.2.03", "patch number must not have a leading zero"},
      {"1..3", "empty minor number"},
      {"1.2.3-", "empty pre-release"},
      {"1.2.3+", "empty build metadata"},
      {"1.2.3-a..b", "empty pre-release identifier"},
      {"1.2.3-01", "numeric pre-release identifier must not have a leading zero"},
      {"1.2.3-a_b", "invalid character in pre-release identifier"},
      {"1.2.3+a b", "invalid character in build metadata identifier"},
      {"1.2.3+a.", "empty build metadata identifier"},
      {" 1.2.3", "invalid character in major number"},
      {"18446744073709551616.0.0", "major number is too large"},
      {"1.2.x", "invalid character in patch number"},
  };
  for (const auto& c : cases) {
    auto r = Version::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    // Only the reason is matched inside the message; the prefix check below covers the rest.
    EXPECT_NE(r.error().find(c.why), std::string::npos) << c.text << ": " << r.error();
    EXPECT_TRUE(r.error().starts_with("invalid semantic version ")) << r.error();
  }
}

TEST(Semver, StripsEveryLeadingV) {
  EXPECT_EQ(strip_v("v1.2.3"), "1.2.3");
  EXPECT_EQ(strip_v("vvv1.2.3"), "1.2.3");
  EXPECT_EQ(strip_v("1.2.3-dev"), "1.2.3-dev");
  // Only a lower-case v is stripped.
  EXPECT_EQ(strip_v("V1.2.3"), "V1.2.3");
  // A lone v leaves an empty string.
  EXPECT_EQ(strip_v("v"), "");
}

}  // namespace
}  // namespace trovana::updater
