/*
 * Covers reading an update manifest: the platform keys of a build, parsing JSON into a Manifest,
 * choosing this build's release entry, the exact error texts for bad input, and the RFC 3339
 * date-time check. The parse helper runs strict JSON parsing first and hands the document to
 * parse_manifest. select_entry then tries the keys from platform_keys in order and applies the
 * stricter URL rules only to the entry it picks. Some manifests are therefore refused at parsing,
 * and others only once an entry is chosen, which is why the error test chains both steps.
 */
#include "updater/manifest.hpp"

#include <gtest/gtest.h>

namespace trovana::updater {
namespace {

// JSON syntax errors come back with a "json: " prefix, which keeps them apart from the manifest
// errors that parse_manifest produces.
Result<Manifest> parse(std::string_view text) {
  auto doc = json::parse_strict(text);
  if (!doc) return fail("json: " + doc.error());
  return parse_manifest(*doc);
}

// Built from this build's own constants. The first test pins them to a Linux x86_64 AppImage, and
// the other tests assume those two keys.
const std::vector<std::string> kKeys = platform_keys(kPlatformOs, kArch, kBundleType);

TEST(Manifest, PlatformKeysOfThisBuild) {
  // The bundle-specific key comes before the plain os-arch key. An "unknown" bundle type leaves
  // only the plain key.
  EXPECT_EQ(kKeys, (std::vector<std::string>{"linux-x86_64-appimage", "linux-x86_64"}));
  EXPECT_EQ(platform_keys("linux", "x86_64", "unknown"), (std::vector<std::string>{"linux-x86_64"}));
  EXPECT_EQ(platform_keys("linux", "aarch64", "deb"),
            (std::vector<std::string>{"linux-aarch64-deb", "linux-aarch64"}));
}

// Covers the nested platforms map and the flat url and signature form. Any number of leading "v"
// is stripped from the version, the version may come under "name", and a null platforms value
// counts as the flat form.
TEST(Manifest, ReadsVersionNotesDateAndTheEntryForThisPlatform) {
  struct Case {
    const char* name;
    const char* json;
    const char* version;
    const char* url;  // of the chosen entry
  } cases[] = {
      {"bundle-specific key first",
       R"({"version":"1.59.0","platforms":{"linux-x86_64":{"url":"https://h/b","signature":"B"},
           "linux-x86_64-appimage":{"url":"https://h/a","signature":"A"}}})",
       "1.59.0", "https://h/a"},
      {"plain key as fallback",
       R"({"version":"1.59.0","platforms":{"linux-x86_64":{"url":"https://h/b","signature":"B"},
           "linux-aarch64":{"url":"https://h/c","signature":"C"}}})",
       "1.59.0", "https://h/b"},
      {"flat url and signature", R"({"version":"2.0.0","url":"https://h/flat","signature":"F"})", "2.0.0",
       "https://h/flat"},
      {"leading v", R"({"version":"v1.2.3","url":"https://h/x","signature":"S"})", "1.2.3", "https://h/x"},
      {"several leading v", R"({"version":"vvv1.2.3-rc.1","url":"https://h/x","signature":"S"})",
       "1.2.3-rc.1", "https://h/x"},
      {"version under name", R"({"name":"1.60.0","url":"https://h/x","signature":"S"})", "1.60.0",
       "https://h/x"},
      {"unknown keys ignored", R"({"version":"1.0.0","url":"https://h/x","signature":"S","extra":[1,{}]})",
       "1.0.0", "https://h/x"},
      {"null platforms means flat",
       R"({"version":"1.0.0","platforms":null,"url":"http://h/x","signature":"S"})", "1.0.0", "http://h/x"},
      {"entries of other platforms may use URLs this program would not fetch",
       R"({"version":"1.59.0","platforms":{"darwin-aarch64":{"url":"s3://bucket/t.app.tar.gz","signature":"D"},
           "linux-x86_64":{"url":"https://h/b","signature":"B"},"windows-x86_64":{"url":"","signature":""}}})",
       "1.59.0", "https://h/b"},
  };
  for (const auto& c : cases) {
    auto m = parse(c.json);
    ASSERT_TRUE(m) << c.name << ": " << m.error();
    EXPECT_EQ(m->version.to_string(), c.version) << c.name;
    auto entry = select_entry(*m, kKeys);
    ASSERT_TRUE(entry) << c.name << ": " << entry.error();
    EXPECT_EQ(entry->url, c.url) << c.name;
  }
  // raw keeps the fields as they were read, so notes are reachable both as a member and by key.
  auto full = parse(R"({"version":"1.59.0","notes":"Fixes","pub_date":"2026-03-01T14:05:09.123+01:00",
                        "url":"https://h/x","signature":"S"})");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->notes, "Fixes");
  EXPECT_EQ(full->pub_date, "2026-03-01T14:05:09.123+01:00");
  EXPECT_EQ(full->raw.at("notes"), "Fixes");
  EXPECT_EQ(select_entry(*full, kKeys)->signature, "S");
}

// The error lists the keys in the order they were tried, quoted inside brackets. An empty
// platforms object also fails the selection.
TEST(Manifest, NoEntryForThisPlatformListsTheKeysTried) {
  auto m = parse(R"({"version":"1.59.0","platforms":{"linux-aarch64":{"url":"https://h/c","signature":"C"},
                     "darwin-x86_64":{"url":"https://h/d","signature":"D"}}})");
  ASSERT_TRUE(m) << m.error();
  auto entry = select_entry(*m, kKeys);
  ASSERT_FALSE(entry);
  EXPECT_EQ(
      entry.error(),
      "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the "
      "response `platforms` object");
  auto empty = parse(R"({"version":"1.59.0","platforms":{}})");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(select_entry(*empty, kKeys));
}

// Every entry's shape is checked, even for other platforms (a numeric url under darwin fails), but
// the scheme and host rules are applied only to the entry this build chooses.
TEST(Manifest, BadManifestsGiveTheirMessages) {
  struct Case {
    const char* name;
    const char* json;
    const char* message;
  } cases[] = {
      {"not an object", R"(["1.59.0"])", "invalid type: sequence, expected struct RemoteRelease"},
      {"a string", R"("1.59.0")", "invalid type: string \"1.59.0\", expected struct RemoteRelease"},
      {"no version", R"({"url":"https://h/x","signature":"S"})", "missing field `version`"},
      {"version a number", R"({"version":159,"url":"https://h/x","signature":"S"})",
       "field `version`: invalid type: integer `159`, expected a string"},
      {"version and name", R"({"version":"1.0.0","name":"1.0.0","url":"https://h/x","signature":"S"})",
       "duplicate field `version`"},
      {"version not semver", R"({"version":"1.59","url":"https://h/x","signature":"S"})",
       "field `version`: invalid semantic version \"1.59\": expected three numbers MAJOR.MINOR.PATCH"},
      {"name not semver", R"({"name":"latest","url":"https://h/x","signature":"S"})",
       "field `name`: invalid semantic version \"latest\": expected three numbers MAJOR.MINOR.PATCH"},
      {"flat without url", R"({"version":"1.59.0","signature":"S"})",
       "the `url` field was not set on the updater response"},
      {"flat without signature", R"({"version":"1.59.0","url":"https://h/x"})",
       "the `signature` field was not set on the updater response"},
      {"flat without both", R"({"version":"1.59.0"})", "the `url` field was not set on the updater response"},
      {"url a number", R"({"version":"1.59.0","url":5,"signature":"S"})",
       "field `url`: invalid type: integer `5`, expected a string"},
      {"url not a URL", R"({"version":"1.59.0","url":"Trovana.AppImage","signature":"S"})",
       "field `url`: invalid URL \"Trovana.AppImage\": no scheme"},
      {"url with a space", R"({"version":"1.59.0","url":"https://h/a b","signature":"S"})",
       "field `url`: invalid URL \"https://h/a b\": invalid character"},
      {"url with a port that is no number", R"({"version":"1.59.0","url":"https://h:x/a","signature":"S"})",
       "field `url`: invalid URL \"https://h:x/a\": invalid port"},
      {"url of a local file", R"({"version":"1.59.0","url":"file:///etc/passwd","signature":"S"})",
       "field `url`: invalid URL \"file:///etc/passwd\": unsupported scheme `file`"},
      {"notes a list", R"({"version":"1.59.0","notes":["a"],"url":"https://h/x","signature":"S"})",
       "field `notes`: invalid type: sequence, expected a string"},
      {"pub_date not RFC 3339",
       R"({"version":"1.59.0","pub_date":"2026-03-01","url":"https://h/x","signature":"S"})",
       "field `pub_date`: invalid RFC 3339 date-time \"2026-03-01\""},
      {"platforms a list", R"({"version":"1.59.0","platforms":[]})",
       "field `platforms`: invalid type: sequence, expected a map"},
      {"entry not an object", R"({"version":"1.59.0","platforms":{"linux-x86_64":"https://h/x"}})",
       "platforms.linux-x86_64: invalid type: string \"https://h/x\", expected struct ReleaseEntry"},
      {"entry without signature",
       R"({"version":"1.59.0","platforms":{"linux-x86_64":{"url":"https://h/x"}}})",
       "platforms.linux-x86_64: missing field `signature`"},
      {"entry url missing", R"({"version":"1.59.0","platforms":{"linux-x86_64":{"signature":"S"}}})",
       "platforms.linux-x86_64: missing field `url`"},
      {"entry signature null",
       R"({"version":"1.59.0","platforms":{"linux-x86_64":{"url":"https://h/x","signature":null}}})",
       "platforms.linux-x86_64: field `signature`: invalid type: null, expected a string"},
      {"entry of another platform with a wrong shape",
       R"({"version":"1.59.0","platforms":{"darwin-aarch64":{"url":7,"signature":"D"},
           "linux-x86_64":{"url":"https://h/x","signature":"S"}}})",
       "platforms.darwin-aarch64: field `url`: invalid type: integer `7`, expected a string"},
      // The URL rule holds for the entry this build would download.
      {"chosen entry of another scheme",
       R"({"version":"1.59.0","platforms":{"linux-x86_64-appimage":{"url":"s3://b/t.AppImage","signature":"S"},
           "linux-x86_64":{"url":"https://h/x","signature":"S"}}})",
       "platforms.linux-x86_64-appimage: field `url`: invalid URL \"s3://b/t.AppImage\": unsupported scheme "
       "`s3`"},
      {"chosen fallback entry without a host",
       R"({"version":"1.59.0","platforms":{"linux-x86_64":{"url":"https:///x","signature":"S"}}})",
       "platforms.linux-x86_64: field `url`: invalid URL \"https:///x\": empty host"},
  };
  for (const auto& c : cases) {
    // A manifest may be refused as a whole, or only once this build's entry is chosen from it.
    auto m = parse(c.json);
    // A parse failure is passed on as the entry's error, so each case compares a single message
    // whichever step refused it.
    auto entry = m ? select_entry(*m, kKeys) : Result<ReleaseEntry>(fail(m.error()));
    // "accepted" stands in for an unexpected success, so the failure output shows the expected
    // message next to that word.
    EXPECT_EQ(entry ? std::string("accepted") : entry.error(), c.message) << c.name;
  }
}

// The cases show the rules: T and Z in either case, at least one digit after a decimal point,
// February 29 only in leap years, second 60 allowed, hour 24 refused, a time zone required, a
// colon in the offset, a four-digit year, and nothing trailing.
TEST(Manifest, Rfc3339DateTimes) {
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"2026-03-01T14:05:09Z", true},
      {"2026-03-01t14:05:09z", true},
      {"2026-03-01T14:05:09.5Z", true},
      {"2026-03-01T14:05:09.123456789-05:30", true},
      {"2024-02-29T00:00:00Z", true},
      {"2016-12-31T23:59:60Z", true},
      {"2023-02-29T00:00:00Z", false},
      {"2026-13-01T00:00:00Z", false},
      {"2026-04-31T00:00:00Z", false},
      {"2026-03-01T24:00:00Z", false},
      {"2026-03-01T14:05:09", false},
      {"2026-03-01 14:05:09Z", false},
      {"2026-03-01T14:05:09.Z", false},
      {"2026-03-01T14:05:09+0100", false},
      {"2026-03-01T14:05:09+01:00 ", false},
      {"26-03-01T14:05:09Z", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_rfc3339(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace trovana::updater
