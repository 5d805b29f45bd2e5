/*
 * Unit tests for the OTA model: the field rules for bundle versions, timestamps, file paths and
 * digests, timestamp ordering, bundle directory names, the readers for state, manifest, signed
 * envelope, pointer and delta, the embedded metadata fallback, and the state writer. Reader errors
 * are compared character for character, so they fix both which fault is named and the nested
 * "field `x`:" path leading to it. The writer test compares with golden files and reads its output
 * back, which ties write_state and read_state together.
 */
#include "plugin/ota/model.hpp"

#include <gtest/gtest.h>

#include <map>

#include "plugin/ota/support.hpp"

namespace trovana::ota {
namespace {

namespace t = trovana::ota::testing;

// A failing case carries the whole expected text, quoted form included.
struct RuleCase {
  // The value handed to the rule under test.
  std::string value;
  // The complete expected error text; the quoted value inside it uses the rule's escaping.
  std::string error;  // empty: passes
};

// Runs one rule over every case; a passing case prints the unexpected error, a failing case must
// produce exactly the expected text.
void expect_rule(Status (*rule)(std::string_view), const std::vector<RuleCase>& cases) {
  for (const auto& c : cases) {
    auto r = rule(c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << "should pass: " << c.value << " -> " << (r ? "" : r.error());
    } else {
      // ASSERT stops the test here, so error() is never read from a result that passed.
      ASSERT_FALSE(r) << "should fail: " << c.value;
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

TEST(FieldRules, BundleVersion) {
  // Letters, digits and '.', '+', '_' and '-' pass, up to 64 characters; a leading dot, '/',
  // space, quote, backslash, tab and non-ASCII bytes fail. Quote, backslash and tab are escaped in
  // the message, while the two UTF-8 bytes appear raw.
  expect_rule(check_bundle_version,
              {
                  {"1.0.0+build.7", ""},
                  {"4.12.0_b7-rc.1", ""},
                  {"a", ""},
                  {std::string(64, '9'), ""},
                  {std::string(65, '9'), "invalid bundle version \"" + std::string(65, '9') + "\""},
                  {"", "invalid bundle version \"\""},
                  {".1.0", "invalid bundle version \".1.0\""},
                  {"1.0/evil", "invalid bundle version \"1.0/evil\""},
                  {"1.0 beta", "invalid bundle version \"1.0 beta\""},
                  {"1.0\"x", "invalid bundle version \"1.0\\\"x\""},
                  {"1.0\\x", "invalid bundle version \"1.0\\\\x\""},
                  {"1.0\tx", "invalid bundle version \"1.0\\tx\""},
                  {"1.0\xC3\xA9", "invalid bundle version \"1.0\xC3\xA9\""},
              });
}

TEST(FieldRules, Timestamp) {
  // Only the exact shape with three fraction digits and an upper-case Z passes; each digit place
  // is checked for a digit but not for a calendar range.
  expect_rule(check_timestamp,
              {
                  {"2025-03-09T08:05:00.000Z", ""},
                  {"2025-13-45T99:99:99.999Z", ""},  // only digit-ness is tested
                  {"2025-03-09T08:05:00Z", "invalid timestamp \"2025-03-09T08:05:00Z\""},
                  {"2025-03-09T08:05:00.0000Z", "invalid timestamp \"2025-03-09T08:05:00.0000Z\""},
                  {"2025-03-09 08:05:00.000Z", "invalid timestamp \"2025-03-09 08:05:00.000Z\""},
                  {"2025-03-09T08:05:00.000z", "invalid timestamp \"2025-03-09T08:05:00.000z\""},
                  {"2025-03-09T08-05:00.000Z", "invalid timestamp \"2025-03-09T08-05:00.000Z\""},
                  {"2025-0a-09T08:05:00.000Z", "invalid timestamp \"2025-0a-09T08:05:00.000Z\""},
                  {"", "invalid timestamp \"\""},
                  {"2025-03-09T08:05:00.000Z\n", "invalid timestamp \"2025-03-09T08:05:00.000Z\\n\""},
              });
}

TEST(FieldRules, FilePath) {
  // Up to 255 bytes, relative and made of non-empty segments, none of them "." or ".."; "a..b"
  // passes because the dots sit inside a segment. Backslash and NUL fail, and NUL is shown as \0
  // in the message.
  expect_rule(check_file_path,
              {
                  {"a/b/c.txt", ""},
                  {"index.html", ""},
                  {".well-known/x", ""},
                  {"a..b/c", ""},
                  {std::string(255, 'a'), ""},
                  {std::string(256, 'a'), "invalid file path \"" + std::string(256, 'a') + "\""},
                  {"", "invalid file path \"\""},
                  {"assets/../x.js", "invalid file path \"assets/../x.js\""},
                  {"./index.html", "invalid file path \"./index.html\""},
                  {"assets//a.js", "invalid file path \"assets//a.js\""},
                  {"assets/", "invalid file path \"assets/\""},
                  {"/index.html", "invalid file path \"/index.html\""},
                  {"..", "invalid file path \"..\""},
                  {"a\\b", "invalid file path \"a\\\\b\""},
                  {std::string("a\0b", 3), "invalid file path \"a\\0b\""},
              });
}

TEST(FieldRules, Sha256) {
  const std::string good = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  std::string upper = good;
  upper[0] = 'E';
  // Exactly 64 lower-case hexadecimal characters: one upper-case letter, one character too few or
  // too many, or a non-hex 'g' fails.
  expect_rule(check_sha256,
              {
                  {good, ""},
                  {upper, "invalid sha256 \"" + upper + "\""},
                  {good.substr(1), "invalid sha256 \"" + good.substr(1) + "\""},
                  {good + "0", "invalid sha256 \"" + good + "0\""},
                  {std::string(63, '0') + "g", "invalid sha256 \"" + std::string(63, '0') + "g\""},
              });
}

TEST(Timestamps, CompareAsByteStrings) {
  // An empty timestamp is earlier than any other, so a first real value is always after it.
  EXPECT_TRUE(timestamp_after("2025-01-01T00:00:00.000Z", ""));
  EXPECT_TRUE(timestamp_after("2025-01-01T00:00:00.001Z", "2025-01-01T00:00:00.000Z"));
  // Equal timestamps are not after one another; the test is strictly greater.
  EXPECT_FALSE(timestamp_after("2025-01-01T00:00:00.000Z", "2025-01-01T00:00:00.000Z"));
  EXPECT_FALSE(timestamp_after("", "2025-01-01T00:00:00.000Z"));
  // Byte order makes a longer string that starts with the shorter one compare as later.
  EXPECT_TRUE(timestamp_after("2025-01-01T00:00:00.000Z", "2025-01-01"));
}

TEST(DirectoryNames, PlusBecomesUnderscore) {
  // Every '+' is replaced, not just the first, and a version without one is unchanged.
  EXPECT_EQ(bundle_dir_name("4.12.0+b7"), "4.12.0_b7");
  EXPECT_EQ(bundle_dir_name("1+2+3"), "1_2_3");
  EXPECT_EQ(bundle_dir_name("4.12.0"), "4.12.0");
}

// ---------------------------------------------------------------------------------------------
// Readers

struct ReadCase {
  // Names the case in failure messages.
  std::string name;
  std::string text;
  // The full expected error text; empty means the text must read.
  std::string error;  // empty: reads
};

TEST(StateReader, DefaultsNullsAndUnknownKeys) {
  // An empty object, explicit nulls, and unknown keys of any shape all read as the default State.
  const State defaults{};
  for (const char* text : {"{}", R"({"active":null})", R"({"future":{"x":[1,2]},"active":null})",
                           R"({"active":null,"previous":null,"pending":null,"lastIssuedAt":null})"}) {
    auto s = read_state(text);
    ASSERT_TRUE(s) << text << ": " << s.error();
    EXPECT_EQ(*s, defaults) << text;
  }
}

TEST(StateReader, SlotsPendingAndTheirErrors) {
  auto full = read_state(R"({
    "active": {"version": "4.13.0", "createdAt": "2030-01-01T00:00:00.000Z"},
    "previous": {"version": "4.12.0", "createdAt": "2029-01-01T00:00:00.000Z", "confirmed": true, "boots": 0},
    "pending": {"kind": "embedded", "version": "9.9.9"},
    "blacklist": ["1.0.0", "2.0.0"],
    "lastCheck": 18446744073709551615,
    "lastIssuedAt": "2030-01-01T00:00:00.000Z"})");
  ASSERT_TRUE(full) << full.error();
  // A slot without confirmed or boots reads them as false and 0.
  EXPECT_EQ(full->active, (Slot{"4.13.0", "2030-01-01T00:00:00.000Z", false, 0}));
  EXPECT_EQ(full->previous, (Slot{"4.12.0", "2029-01-01T00:00:00.000Z", true, 0}));
  // The embedded kind carries no slot, so its version member is read over.
  EXPECT_EQ(full->pending, Pending{PendingEmbedded{}});
  EXPECT_EQ(full->blacklist, (std::vector<std::string>{"1.0.0", "2.0.0"}));
  // The largest u64 value reads exactly, without passing through floating point.
  EXPECT_EQ(full->last_check, 18446744073709551615ULL);
  EXPECT_EQ(full->last_issued_at, "2030-01-01T00:00:00.000Z");

  auto bundle =
      read_state(R"({"pending":{"kind":"bundle","version":"5","createdAt":"c","confirmed":true,"boots":3}})");
  ASSERT_TRUE(bundle) << bundle.error();
  // The pending slot's one-character version and creation time read as given, so the reader does
  // not apply the field rules.
  EXPECT_EQ(bundle->pending, Pending{(Slot{"5", "c", true, 3})});

  // Inner faults are prefixed by each enclosing field, as in "field `active`: field `boots`: ...".
  const ReadCase bad[] = {
      {"slot without createdAt", R"({"active":{"version":"1"}})",
       "field `active`: missing field `createdAt`"},
      {"active is a number", R"({"active":5})", "field `active`: invalid type: integer `5`, expected a slot"},
      {"negative boots", R"({"active":{"version":"1","createdAt":"c","boots":-1}})",
       "field `active`: field `boots`: invalid value: integer `-1`, expected u32"},
      {"boots over u32", R"({"active":{"version":"1","createdAt":"c","boots":4294967296}})",
       "field `active`: field `boots`: invalid value: integer `4294967296`, expected u32"},
      {"fractional boots", R"({"active":{"version":"1","createdAt":"c","boots":1.5}})",
       "field `active`: field `boots`: invalid type: floating point `1.5`, expected u32"},
      {"confirmed as text", R"({"previous":{"version":"1","createdAt":"c","confirmed":"yes"}})",
       "field `previous`: field `confirmed`: invalid type: string \"yes\", expected a boolean"},
      {"pending without kind", R"({"pending":{"version":"1","createdAt":"c"}})",
       "field `pending`: missing field `kind`"},
      {"unknown kind", R"({"pending":{"kind":"rollback"}})",
       "field `pending`: unknown variant \"rollback\", expected `bundle` or `embedded`"},
      {"bundle kind without version", R"({"pending":{"kind":"bundle","createdAt":"c"}})",
       "field `pending`: missing field `version`"},
      {"blacklist of numbers", R"({"blacklist":[1]})",
       "field `blacklist`: invalid type: integer `1`, expected a string"},
      {"blacklist not a list", R"({"blacklist":"1.0"})",
       "field `blacklist`: invalid type: string \"1.0\", expected a sequence"},
      {"lastCheck negative", R"({"lastCheck":-5})",
       "field `lastCheck`: invalid value: integer `-5`, expected u64"},
      {"lastCheck null", R"({"lastCheck":null})", "field `lastCheck`: invalid type: null, expected u64"},
      {"duplicate key", R"({"lastCheck":1,"lastCheck":2})", "duplicate field `lastCheck`"},
      {"not an object", "[]", "invalid type: sequence, expected a state"},
  };
  for (const auto& c : bad) {
    auto r = read_state(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // Malformed JSON and empty text fail too; only their failure is checked, not the message.
  EXPECT_FALSE(read_state("{"));
  EXPECT_FALSE(read_state(""));
}

TEST(ManifestReader, ReadsEveryFieldAndRefusesBrokenRecords) {
  // Unknown members are read over, and a null commit reads as no commit.
  auto m = read_manifest(R"({"schema":1,"bundleVersion":"4.12.0+b7","createdAt":"2030-01-02T03:04:05.006Z",
    "commit":null,"appVersion":"1.58.0","nativeApiLevel":2,"maxNativeApiLevel":3,"minNativeVersion":"1.2.0",
    "unknown":{"a":1},"files":[{"path":"index.html","sha256":"ab","size":12,"mode":"0644"}]})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->schema, 1u);
  EXPECT_EQ(m->bundle_version, "4.12.0+b7");
  EXPECT_EQ(m->commit, std::nullopt);
  EXPECT_EQ(m->max_native_api_level, 3u);
  EXPECT_EQ(m->min_native_version, "1.2.0");
  // The reader takes the two-character digest, and the comparison spells out only path, digest and
  // size.
  EXPECT_EQ(m->files, (std::vector<FileEntry>{{"index.html", "ab", 12}}));

  // A manifest head without files, closed or extended by each case.
  const std::string head =
      R"({"schema":1,"bundleVersion":"v","createdAt":"c","appVersion":"a","nativeApiLevel":2)";
  const ReadCase bad[] = {
      {"no files", head + "}", "missing field `files`"},
      {"files not a list", head + R"(,"files":{}})", "field `files`: invalid type: map, expected a sequence"},
      {"entry without sha256", head + R"(,"files":[{"path":"a","size":1}]})",
       "field `files`: entry 0: missing field `sha256`"},
      {"negative size", head + R"(,"files":[{"path":"a","sha256":"x","size":-1}]})",
       "field `files`: entry 0: field `size`: invalid value: integer `-1`, expected u64"},
      {"size beyond u64", head + R"(,"files":[{"path":"a","sha256":"x","size":18446744073709551616}]})",
       "field `files`: entry 0: field `size`: invalid type: floating point `1.8446744073709552e+19`, "
       "expected u64"},
      {"schema as text", R"({"schema":"1"})", "field `schema`: invalid type: string \"1\", expected u32"},
      {"duplicate in entry", head + R"(,"files":[{"path":"a","path":"b"}]})", "duplicate field `path`"},
      {"no appVersion", R"({"schema":1,"bundleVersion":"v","createdAt":"c","nativeApiLevel":2,"files":[]})",
       "missing field `appVersion`"},
      {"level fraction",
       R"({"schema":1,"bundleVersion":"v","createdAt":"c","appVersion":"a","nativeApiLevel":2.0,"files":[]})",
       "field `nativeApiLevel`: invalid type: floating point `2`, expected u32"},
  };
  for (const auto& c : bad) {
    auto r = read_manifest(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(PointerReader, EnvelopeAndPointer) {
  // The signed member must be a string holding JSON text, not an object; extra keys are read over.
  auto env = read_envelope(R"({"signed":"{\"schema\":1}","signature":"c2ln","extra":1})");
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->signed_text, R"({"schema":1})");
  EXPECT_EQ(env->signature, "c2ln");
  EXPECT_EQ(read_envelope(R"({"signed":"x"})").error(), "missing field `signature`");
  EXPECT_EQ(read_envelope(R"({"signed":{},"signature":""})").error(),
            "field `signed`: invalid type: map, expected a string");

  // A pointer without disabled reads it as false, and a null maxNativeApiLevel reads as no limit.
  auto p = read_pointer(R"({"schema":1,"channel":"production-global","issuedAt":"t","rollbackTo":"1.0.0",
    "bundle":{"bundleVersion":"1.0.0","createdAt":"c","url":"b.tar.gz","sha256":"s","size":10,"nativeApiLevel":2,
    "maxNativeApiLevel":null}})");
  ASSERT_TRUE(p) << p.error();
  EXPECT_FALSE(p->disabled);
  EXPECT_EQ(p->rollback_to, "1.0.0");
  ASSERT_TRUE(p->bundle);
  EXPECT_EQ(p->bundle->url, "b.tar.gz");
  EXPECT_EQ(p->bundle->size, 10u);
  EXPECT_EQ(p->bundle->max_native_api_level, std::nullopt);

  // A disabled pointer may carry a null bundle, which reads as no bundle.
  auto off = read_pointer(R"({"schema":1,"channel":"c","issuedAt":"t","disabled":true,"bundle":null})");
  ASSERT_TRUE(off) << off.error();
  EXPECT_TRUE(off->disabled);
  EXPECT_FALSE(off->bundle);

  const ReadCase bad[] = {
      {"disabled as text", R"({"schema":1,"channel":"c","issuedAt":"t","disabled":"no"})",
       "field `disabled`: invalid type: string \"no\", expected a boolean"},
      {"bundle without url",
       R"({"schema":1,"channel":"c","issuedAt":"t","bundle":{"bundleVersion":"1","createdAt":"c","sha256":"s","size":1,"nativeApiLevel":2}})",
       "field `bundle`: missing field `url`"},
      {"no channel", R"({"schema":1,"issuedAt":"t"})", "missing field `channel`"},
      {"schema negative", R"({"schema":-1,"channel":"c","issuedAt":"t"})",
       "field `schema`: invalid value: integer `-1`, expected u32"},
  };
  for (const auto& c : bad) {
    auto r = read_pointer(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// The delta object: every defect is named, and none of them spoils the pointer around it.
TEST(PointerReader, DeltaObject) {
  // Two 64-character lower-case digests that pass the sha256 rule.
  const std::string a(64, 'a'), b(64, 'b');
  // Member list of a good delta, with one member replaced or dropped per case.
  auto delta = [&](std::map<std::string, std::string> change) {
    std::map<std::string, std::string> m = {
        {"manifestUrl", "\"1.60.0/manifest.json\""},
        {"manifestSha256", "\"" + a + "\""},
        {"manifestSize", "1234"},
        {"signatureUrl", "\"1.60.0/manifest.sig\""},
        {"signatureSha256", "\"" + b + "\""},
        {"signatureSize", "89"},
        {"filesUrl", "\"files/\""},
    };
    for (auto& [k, v] : change) {
      if (v.empty()) {
        m.erase(k);
      } else {
        m[k] = v;
      }
    }
    std::string out = "{";
    // A comma goes before every member but the first; size above 1 means something already follows
    // the opening brace. The map writes the keys in sorted order.
    for (auto& [k, v] : m) out += (out.size() > 1 ? "," : "") + ("\"" + k + "\":" + v);
    return out + "}";
  };
  auto good = read_pointer_delta(delta({}));
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(*good, (PointerDelta{.manifest_url = "1.60.0/manifest.json",
                                 .manifest_sha256 = a,
                                 .manifest_size = 1234,
                                 .signature_url = "1.60.0/manifest.sig",
                                 .signature_sha256 = b,
                                 .signature_size = 89,
                                 .files_url = "files/"}));

  // One byte under and one byte over the accepted URL length.
  const std::string url2048 = "\"" + std::string(2048, 'u') + "\"";
  const std::string url2049 = "\"" + std::string(2049, 'u') + "\"";
  struct Case {
    std::string what;
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"extra keys", delta({{"brotli", "true"}}), ""},
      {"sizes at their caps", delta({{"manifestSize", "8388608"}, {"signatureSize", "4096"}}), ""},
      {"URL of 2048 bytes", delta({{"filesUrl", url2048}}), ""},
      {"not an object", "[]", "invalid type: sequence, expected a delta"},
      {"a string", "\"files/\"", "invalid type: string \"files/\", expected a delta"},
      {"no manifestUrl", delta({{"manifestUrl", ""}}), "missing field `manifestUrl`"},
      {"no manifestSha256", delta({{"manifestSha256", ""}}), "missing field `manifestSha256`"},
      {"no manifestSize", delta({{"manifestSize", ""}}), "missing field `manifestSize`"},
      {"no signatureUrl", delta({{"signatureUrl", ""}}), "missing field `signatureUrl`"},
      {"no signatureSha256", delta({{"signatureSha256", ""}}), "missing field `signatureSha256`"},
      {"no signatureSize", delta({{"signatureSize", ""}}), "missing field `signatureSize`"},
      {"no filesUrl", delta({{"filesUrl", ""}}), "missing field `filesUrl`"},
      {"filesUrl null", delta({{"filesUrl", "null"}}),
       "field `filesUrl`: invalid type: null, expected a string"},
      {"size as text", delta({{"manifestSize", "\"12\""}}),
       "field `manifestSize`: invalid type: string \"12\", expected u64"},
      {"negative size", delta({{"signatureSize", "-1"}}),
       "field `signatureSize`: invalid value: integer `-1`, expected u64"},
      {"upper-case digest", delta({{"manifestSha256", "\"" + std::string(64, 'A') + "\""}}),
       "field `manifestSha256`: invalid sha256 \"" + std::string(64, 'A') + "\""},
      {"short digest", delta({{"signatureSha256", "\"abc\""}}),
       "field `signatureSha256`: invalid sha256 \"abc\""},
      {"manifest over 8 MiB", delta({{"manifestSize", "8388609"}}),
       "field `manifestSize`: 8388609 is over the limit of 8388608 bytes"},
      {"signature over 4096", delta({{"signatureSize", "4097"}}),
       "field `signatureSize`: 4097 is over the limit of 4096 bytes"},
      {"URL of 2049 bytes", delta({{"manifestUrl", url2049}}), "field `manifestUrl`: invalid URL"},
      {"empty URL", delta({{"signatureUrl", "\"\""}}), "field `signatureUrl`: invalid URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_pointer_delta(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    // Inside a pointer the same object is taken or left with its reason; the pointer always reads,
    // and the archive's keys are the same either way.
    auto p = read_pointer(R"({"schema":1,"channel":"c","issuedAt":"t","bundle":{"bundleVersion":"1.0.0",
      "createdAt":"c","url":"b.tar.gz","sha256":"s","size":10,"nativeApiLevel":2,"delta":)" +
                          c.text + "}}");
    ASSERT_TRUE(p) << p.error();
    ASSERT_TRUE(p->bundle);
    EXPECT_EQ(p->bundle->url, "b.tar.gz");
    EXPECT_EQ(p->bundle->size, 10u);
    // The delta is kept only when it reads on its own, and delta_ignored then holds that same
    // error text or stays empty.
    EXPECT_EQ(p->bundle->delta.has_value(), c.error.empty());
    EXPECT_EQ(p->bundle->delta_ignored, c.error);
  }

  // Absent and null alike mean no delta, and nothing to report.
  for (std::string tail : {std::string(), std::string(R"(,"delta":null)")}) {
    auto p = read_pointer(R"({"schema":1,"channel":"c","issuedAt":"t","bundle":{"bundleVersion":"1.0.0",
      "createdAt":"c","url":"b.tar.gz","sha256":"s","size":10,"nativeApiLevel":2)" +
                          tail + "}}");
    ASSERT_TRUE(p) << p.error();
    EXPECT_FALSE(p->bundle->delta);
    EXPECT_EQ(p->bundle->delta_ignored, "");
  }
}

TEST(EmbeddedMeta, ReadsTheTwoMembersOrFallsBackSilently) {
  // The fallback for application version 1.58.0.
  const BundleMeta fallback{"1.58.0+embedded", ""};
  struct Case {
    std::optional<std::string> file;
    BundleMeta expected;
  };
  // Also covers unknown extra members, text that is not JSON at all, and a date without a time,
  // all beside the cases that fall back.
  const Case cases[] = {
      // A file with the members start-up ignores.
      {R"({"bundleVersion":"1.58.0+local","appVersion":"1.58.0","commit":null,"createdAt":"2026-10-09T14:45:00.031Z","builtAt":"2026-10-09T14:45:00.048Z","nativeApiLevel":2})",
       {"1.58.0+local", "2026-10-09T14:45:00.031Z"}},
      {R"({"bundleVersion":"9.1.0","createdAt":"2030-01-01T00:00:00.000Z","x":1})",
       {"9.1.0", "2030-01-01T00:00:00.000Z"}},
      // Only the shape of the time counts, not the calendar.
      {R"({"bundleVersion":"x","createdAt":"2025-13-45T99:99:99.999Z"})", {"x", "2025-13-45T99:99:99.999Z"}},
      {std::nullopt, fallback},
      {"", fallback},
      {"not json", fallback},
      {"bundleVersion=1", fallback},
      {R"(["bundleVersion","createdAt"])", fallback},
      {R"({"bundleVersion":1,"createdAt":"2026-10-09T14:45:00.031Z"})", fallback},
      {R"({"createdAt":"2026-10-09T14:45:00.031Z"})", fallback},
      {R"({"bundleVersion":"1.0.0"})", fallback},
      {R"({"bundleVersion":"1.0.0","createdAt":null})", fallback},
      {R"({"bundleVersion":"1.0.0","bundleVersion":"2.0.0","createdAt":"2026-10-09T14:45:00.031Z"})",
       fallback},
      {R"({"bundleVersion":"1.0.0","createdAt":"2026-10-09T14:45:00.031Z"} {})", fallback},
      {R"({"bundleVersion":"1.0.0","createdAt":"2030-01-01"})", fallback},
      {R"({"bundleVersion":"1.0.0","createdAt":"2025-03-09T08:05:00Z"})", fallback},
      {R"({"bundleVersion":"1.0.0","createdAt":"2026-10-09T14:45:00.031"})", fallback},
      {R"({"bundleVersion":"1.0.0","createdAt":"2026-10-09 14:45:00.031Z"})", fallback},
      {R"({"bundleVersion":"1.0.0","createdAt":"2026-10-09T14:45:00.031Z "})", fallback},
      {R"({"bundleVersion":"1.0.0","createdAt":"2026-1a-09T14:45:00.031Z"})", fallback},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(embedded_meta(c.file, "1.58.0"), c.expected) << c.file.value_or("(missing)");
  }
  // The fallback follows the application version.
  EXPECT_EQ(embedded_meta(std::nullopt, "2.3.0"), (BundleMeta{"2.3.0+embedded", ""}));
  // Unparsable text falls back to the version passed in, not a fixed one.
  EXPECT_EQ(embedded_meta("not json", "2.3.0"), (BundleMeta{"2.3.0+embedded", ""}));
}

// ---------------------------------------------------------------------------------------------
// Writer: byte-exact against files written by hand.

TEST(StateWriter, MatchesTheGoldenFilesAndReadsBack) {
  // A default state; the first golden file pins how defaults are written.
  State empty;
  State full;
  // A slot lists version, creation time, confirmed and boots, in that order.
  full.active = Slot{"4.13.0", "2030-02-01T00:00:00.000Z", false, 1};
  full.previous = Slot{"4.12.0+b7", "2030-01-01T00:00:00.000Z", true, 0};
  full.pending = Pending{Slot{"4.14.0", "2030-03-01T00:00:00.000Z", false, 0}};
  full.blacklist = {"4.10.0", "4.11.0"};
  // A large lastCheck value is written and read back as an exact integer.
  full.last_check = 1767225600;
  full.last_issued_at = "2030-03-01T12:00:00.000Z";
  State embedded;
  embedded.pending = Pending{PendingEmbedded{}};
  // A blacklist entry with a quote exercises the writer's string escaping.
  embedded.blacklist = {"a\"b"};

  struct Case {
    const char* golden;
    State state;
  } cases[] = {
      {"state-default.json", empty}, {"state-full.json", full}, {"state-embedded-pending.json", embedded}};
  for (const auto& c : cases) {
    // Golden files are read from the source tree, so the test needs the source directory at run
    // time.
    std::string expected = t::read_file(t::source_dir() / "tests/plugin/ota/golden" / c.golden);
    std::string written = write_state(c.state);
    // The comparison is byte for byte, so key order, spacing and the final newline all matter.
    EXPECT_EQ(written, expected) << c.golden;
    auto back = read_state(written);
    ASSERT_TRUE(back) << back.error();
    // Reading the output back must give the same State, so every field the writer emits the reader
    // takes again.
    EXPECT_EQ(*back, c.state) << c.golden;
  }
}

}  // namespace
}  // namespace trovana::ota
