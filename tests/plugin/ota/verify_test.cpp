/*
 * Tests signature and bundle verification and version compatibility, mostly as tables of cases run
 * through one loop each. verify_signature is fed RFC 8032 vectors, mutations of them and
 * signatures made with the openssl tool. The VerifyBundle fixture builds a fresh signed bundle for
 * each case with make_bundle, lets the case damage it, then runs verify_bundle and compares the
 * exact error text. check_compatibility is driven by native API levels and version strings, and
 * its first failing rule gives the expected message.
 */
#include "plugin/ota/verify.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "common/crypto.hpp"
#include "plugin/ota/support.hpp"

namespace trovana::ota {
namespace {

namespace t = trovana::ota::testing;
namespace stdfs = std::filesystem;

// RFC 8032, section 7.1, TEST 1 (empty message) and TEST 2 (one byte 0x72).
constexpr const char* kRfcKey1 = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
constexpr const char* kRfcSig1 =
    "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw==";
// Used only as a valid key of the wrong signer, so a good signature must fail under it.
constexpr const char* kRfcKey2 = "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=";

TEST(Signature, RfcVectorAndItsMutations) {
  // One row of the table. An empty error means the signature must verify; otherwise the exact
  // message is expected.
  struct Case {
    const char* name;
    std::string message;
    std::string signature;
    std::string key;
    std::string error;  // empty: verifies
  } cases[] = {
      {"RFC 8032 test 1", "", kRfcSig1, kRfcKey1, ""},
      {"trailing newline", "", std::string(kRfcSig1) + "\n", kRfcKey1, ""},
      {"ASCII white space around", "", std::string(" \t\r\n") + kRfcSig1 + "\r\n\t ", kRfcKey1, ""},
      // U+00A0, U+2003, U+3000 and U+205F are Unicode white space; U+FEFF is not.
      {"Unicode white space around", "",
       "\xC2\xA0\xE2\x80\x83" + std::string(kRfcSig1) + "\xE3\x80\x80\xE2\x81\x9F", kRfcKey1, ""},
      {"zero width no-break space is not white space", "", "\xEF\xBB\xBF" + std::string(kRfcSig1), kRfcKey1,
       "signature is not base64"},
      {"other message", "x", kRfcSig1, kRfcKey1, "signature does not match a trusted key"},
      {"other key", "", kRfcSig1, kRfcKey2, "signature does not match a trusted key"},
      {"key not base64", "", kRfcSig1, "not a key", "signature does not match a trusted key"},
      {"key too short", "", kRfcSig1, "AAAA", "signature does not match a trusted key"},
      {"missing pad", "", std::string(kRfcSig1).substr(0, 86) + "=", kRfcKey1, "signature is not base64"},
      {"no pad at all", "", std::string(kRfcSig1).substr(0, 86), kRfcKey1, "signature is not base64"},
      {"url alphabet", "",
       "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc-bRr0lv18FlbviRlUUFDjnoQCw==", kRfcKey1,
       "signature is not base64"},
      {"non-zero trailing bits", "",
       "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCx==", kRfcKey1,
       "signature is not base64"},
      {"inner space", "", std::string(kRfcSig1).insert(40, " "), kRfcKey1, "signature is not base64"},
      {"empty", "", "", kRfcKey1, "signature has the wrong length"},
      {"63 bytes", "", crypto::base64_encode(std::string(63, 'a')), kRfcKey1,
       "signature has the wrong length"},
      {"65 bytes", "", crypto::base64_encode(std::string(65, 'a')), kRfcKey1,
       "signature has the wrong length"},
  };
  // A signature of 64 bytes is 88 base64 characters ending in "==" (64 = 21·3 + 1), which is why
  // the pad cases cut at 86 characters.
  for (const auto& c : cases) {
    auto r = verify_signature(c.message, c.signature, c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    } else {
      // ASSERT rather than EXPECT stops the test before error() is read on a result that
      // unexpectedly succeeded.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

// Signatures come from the openssl command line over a file, so they show that verification works
// on the exact bytes signed, with no JSON normalisation.
TEST(Signature, SignaturesMadeByOpensslVerifyByteExactly) {
  t::TempDir tmp;
  const auto own = t::generate_key(tmp.path(), "own");
  // The space after the comma matters: the first variant below removes only that space and must
  // already fail.
  const std::string message = R"({"schema":1, "channel":"production-global"})";
  t::write_file(tmp.path() / "message", message);

  struct Signer {
    const char* name;
    stdfs::path pem;
    std::string public_b64;
  } signers[] = {{"development key", t::dev_private_key(), t::dev_public_key_b64()},
                 {"generated key", own.pem, own.public_b64}};
  for (const auto& s : signers) {
    const std::string sig = t::openssl_sign(s.pem, tmp.path() / "message");
    // Both the development key and a key generated for this test must verify their own signatures.
    EXPECT_TRUE(verify_signature(message, sig, s.public_b64)) << s.name;
    // Same meaning, other bytes: white space, key order, one byte changed.
    for (const std::string& other :
         {std::string(R"({"schema":1,"channel":"production-global"})"),
          std::string(R"({"channel":"production-global", "schema":1})"),
          std::string(R"({"schema":2, "channel":"production-global"})"), message + "\n"}) {
      // Each variant differs from the signed bytes by white space, key order, one digit or a
      // trailing newline. None may pass.
      auto r = verify_signature(other, sig, s.public_b64);
      ASSERT_FALSE(r) << s.name << ": " << other;
      EXPECT_EQ(r.error(), "signature does not match a trusted key");
    }
  }
  // A signature by one key does not pass under the other.
  const std::string by_own = t::openssl_sign(own.pem, tmp.path() / "message");
  // Expects the wrong-key message directly, so the result must be a failure.
  EXPECT_EQ(verify_signature(message, by_own, t::dev_public_key_b64()).error(),
            "signature does not match a trusted key");
}

// ---------------------------------------------------------------------------------------------
// verify_bundle: one small bundle per failure, in the order the checks run.

class VerifyBundle : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory and its own freshly generated signing key.
  void SetUp() override { key_ = t::generate_key(tmp_.path(), "signer"); }

  // Builds a bundle, lets `change` damage it, and returns what verification says.
  Result<VerifiedBundle> verify_with(const t::BundleSpec& spec,
                                     const std::function<void(const stdfs::path&)>& change = {}) {
    // The counter gives every bundle its own directory, so one case's damage never leaks into the
    // next.
    const auto dir = tmp_.path() / fmt::format("bundle-{}", counter_++);
    (void)t::make_bundle(dir, spec, key_.pem);
    // Without a change the bundle is left as make_bundle wrote it and is expected to verify.
    if (change) change(dir);
    return verify_bundle(dir, key_.public_b64);
  }
  // Replaces the manifest with `text` and signs it properly.
  void resign(const stdfs::path& dir, const std::string& text) {
    t::write_file(dir / "manifest.json", text);
    t::write_file(dir / "manifest.sig", t::openssl_sign(key_.pem, dir / "manifest.json"));
  }
  // The defaults form a valid manifest header, and each case overrides only the field it tests.
  // The doubled braces are fmt escapes for literal JSON braces.
  static std::string manifest_with_files(const std::string& files_json, const std::string& schema = "1",
                                         const std::string& version = "\"4.12.0+b7\"",
                                         const std::string& created = "\"2030-01-02T03:04:05.006Z\"") {
    return fmt::format(
        R"({{"schema":{},"bundleVersion":{},"createdAt":{},"appVersion":"1.58.0","nativeApiLevel":2,"files":{}}})",
        schema, version, created, files_json);
  }

  // tmp_ is declared before key_ and is therefore built first, so SetUp can place the key under
  // it.
  t::TempDir tmp_;
  t::KeyPair key_;
  int counter_ = 0;
};

// Besides the default index.html and assets/app.js, the bundle lists three pages and carries one
// unlisted file under www/ and one file outside it. Both extras must be left out of the result.
TEST_F(VerifyBundle, AcceptsAGoodBundleWithItsFileSetAndPagePolicy) {
  t::BundleSpec spec;
  spec.files["about.html"] = "<p>no scripts</p>";
  spec.files["LOUD.HTML"] = "<script>alert('Hello, world.');</script>";
  spec.files["frame.html"] =
      "<script>alert('Hello, world.');</script>\r\n<SCRIPT>alert('Hello, world.');</SCRIPT>";
  // Unknown manifest keys, including a nested array, must be accepted, and commit is read into the
  // manifest.
  spec.extra_manifest_keys = R"(,"commit":"abc123","maxNativeApiLevel":4,"future":[1])";
  auto r = verify_with(spec, [](const stdfs::path& dir) {
    t::write_file(dir / "www" / "unlisted.js", "never served");
    t::write_file(dir / "notes.txt", "ignored");
  });
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->manifest.bundle_version, "4.12.0+b7");
  EXPECT_EQ(r->manifest.commit, "abc123");
  EXPECT_EQ(r->www_dir.filename(), "www");
  // Only listed paths count, with their case kept; unlisted.js is absent even though it lies under
  // www/.
  EXPECT_EQ(r->files, (std::unordered_set<std::string>{"index.html", "assets/app.js", "about.html",
                                                       "LOUD.HTML", "frame.html"}));
  // The CSP standard's example hash for alert('Hello, world.');
  const std::string hello = "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='";
  // LOUD.HTML is a listed file but gets no policy entry, so a page is recognised only by a
  // lower-case .html ending.
  ASSERT_EQ(r->page_policy.size(), 3u) << ".HTML is not a page for the policy table";
  // A page with no inline script gets an empty hash list rather than no entry.
  EXPECT_EQ(r->page_policy.at("about.html"), std::vector<std::string>{});
  // frame.html has two identical scripts, one with an upper-case tag and a CRLF between them. Both
  // are hashed and the duplicate is kept, giving two equal entries.
  EXPECT_EQ(r->page_policy.at("frame.html"), (std::vector<std::string>{hello, hello}));
  ASSERT_EQ(r->page_policy.at("index.html").size(), 1u);
  // window.booted = true; hashed by openssl, the way the web view hashes the inline script.
  t::write_file(tmp_.path() / "inline.js", "window.booted = true;");
  // The expected hash is recomputed with openssl and base64 over the raw script text, independent
  // of the code under test.
  const std::string expected =
      "'sha256-" +
      t::run("openssl dgst -sha256 -binary " + (tmp_.path() / "inline.js").string() + " | base64 -w0") + "'";
  EXPECT_EQ(r->page_policy.at("index.html")[0], expected);
}

// Each case damages one freshly built bundle. The expected message shows which check fired first,
// so reordering the checks changes these messages.
TEST_F(VerifyBundle, ReportsTheFirstProblemInCheckOrder) {
  const t::BundleSpec base;
  // The second entry always has an all-zero digest and size 1, so any case that got as far as
  // reading file contents would fail there instead. Each case must therefore stop at an earlier
  // rule.
  auto files_of = [](const std::string& path_a, const std::string& sha_a,
                     const std::string& path_b = "assets/app.js") {
    return fmt::format(R"([{{"path":"{}","sha256":"{}","size":1}},{{"path":"{}","sha256":"{}","size":1}}])",
                       path_a, sha_a, path_b, std::string(64, '0'));
  };
  // Sixty-four lower-case hex digits: the right shape for a sha256 entry, but matching no file
  // here.
  const std::string zeros(64, '0');
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> change;
    std::string error;
  } cases[] = {
      {"no manifest.json", [](const stdfs::path& d) { stdfs::remove(d / "manifest.json"); },
       "manifest: No such file or directory (os error 2)"},
      {"no manifest.sig", [](const stdfs::path& d) { stdfs::remove(d / "manifest.sig"); },
       "manifest.sig: No such file or directory (os error 2)"},
      {"manifest.sig not UTF-8", [](const stdfs::path& d) { t::write_file(d / "manifest.sig", "\xff\xfe"); },
       "manifest.sig: not valid UTF-8"},
      {"signature not base64", [](const stdfs::path& d) { t::write_file(d / "manifest.sig", "***"); },
       "signature is not base64"},
      {"signature 63 bytes",
       [](const stdfs::path& d) { t::write_file(d / "manifest.sig", std::string(84, 'A')); },
       "signature has the wrong length"},
      // A bad signature is reported before the manifest is even parsed.
      {"signature over other bytes, manifest broken",
       [](const stdfs::path& d) { t::write_file(d / "manifest.json", "{not json"); },
       "signature does not match a trusted key"},
      {"one byte of white space added",
       [](const stdfs::path& d) {
         // One appended space changes the signed bytes, so even an equivalent JSON document no
         // longer matches the signature.
         t::write_file(d / "manifest.json", t::read_file(d / "manifest.json") + " ");
       },
       "signature does not match a trusted key"},
      {"signed, not JSON", [this](const stdfs::path& d) { resign(d, "{not json"); }, "manifest: "},
      {"signed, no files",
       [this](const stdfs::path& d) {
         resign(
             d,
             R"({"schema":1,"bundleVersion":"1","createdAt":"2030-01-02T03:04:05.006Z","appVersion":"a","nativeApiLevel":2})");
       },
       "manifest: missing field `files`"},
      {"schema 2", [this](const stdfs::path& d) { resign(d, manifest_with_files("[]", "2")); },
       "unsupported manifest schema 2"},
      {"bad version",
       [this](const stdfs::path& d) { resign(d, manifest_with_files("[]", "1", "\".hidden\"")); },
       "invalid bundle version \".hidden\""},
      {"bad createdAt",
       [this](const stdfs::path& d) { resign(d, manifest_with_files("[]", "1", "\"1\"", "\"2030-01-02\"")); },
       "invalid timestamp \"2030-01-02\""},
      {"empty file list", [this](const stdfs::path& d) { resign(d, manifest_with_files("[]")); },
       "manifest lists no files"},
      {"empty segment",
       [&](const stdfs::path& d) { resign(d, manifest_with_files(files_of("a//b.js", zeros))); },
       "invalid file path \"a//b.js\""},
      {"dot-dot segment",
       [&](const stdfs::path& d) { resign(d, manifest_with_files(files_of("../x.js", zeros))); },
       "invalid file path \"../x.js\""},
      {"leading slash",
       [&](const stdfs::path& d) { resign(d, manifest_with_files(files_of("/index.html", zeros))); },
       "invalid file path \"/index.html\""},
      {"upper-case digest",
       [&](const stdfs::path& d) {
         // Sixty-three zeros and an upper-case A: right length, wrong case, so only lower-case hex
         // is accepted.
         resign(d, manifest_with_files(files_of("index.html", std::string(63, '0') + "A")));
       },
       "invalid sha256 \"" + std::string(63, '0') + "A\""},
      // Listed twice is found before any file is read (none of these exist with these sizes).
      {"listed twice",
       [&](const stdfs::path& d) {
         // Both entries are index.html. The duplicate is reported before any file's size or digest
         // is checked.
         resign(d, manifest_with_files(files_of("index.html", zeros, "index.html")));
       },
       "index.html is listed twice"},
      {"rule order within an entry",
       [&](const stdfs::path& d) { resign(d, manifest_with_files(files_of("index.html", zeros, "b//c"))); },
       "invalid file path \"b//c\""},
      {"start page under www/",
       [&](const stdfs::path& d) { resign(d, manifest_with_files(files_of("www/index.html", zeros))); },
       "manifest has no index.html"},
      {"start page in other case",
       [&](const stdfs::path& d) { resign(d, manifest_with_files(files_of("Index.html", zeros))); },
       "manifest has no index.html"},
      {"listed file missing", [](const stdfs::path& d) { stdfs::remove(d / "www" / "assets" / "app.js"); },
       "assets/app.js: No such file or directory (os error 2)"},
      {"listed path is a directory",
       [](const stdfs::path& d) {
         // Replacing the file with a directory of the same name checks that an unreadable kind of
         // entry is reported with its OS error.
         stdfs::remove(d / "www" / "assets" / "app.js");
         // The expected errno 21 comes from trying to read this directory as a file.
         stdfs::create_directory(d / "www" / "assets" / "app.js");
       },
       "assets/app.js: Is a directory (os error 21)"},
      // Unpacking never makes links, so a link in an installed bundle was put there by someone else.
      {"manifest.json is a link to a signed manifest",
       [](const stdfs::path& d) {
         // The link points at a manifest whose bytes carry a valid signature, so the only reason
         // to fail is the link itself.
         stdfs::rename(d / "manifest.json", d / "real-manifest.json");
         // Expected errno 40 shows the final symbolic link is refused instead of followed.
         stdfs::create_symlink("real-manifest.json", d / "manifest.json");
       },
       "manifest: Too many levels of symbolic links (os error 40)"},
      {"listed file is a link to the same bytes",
       [](const stdfs::path& d) {
         // Moving the real page out of www/ and linking back to it keeps the listed bytes the
         // same.
         stdfs::rename(d / "www" / "index.html", d / "index-copy.html");
         // The relative target resolves from www/, hence the leading "../".
         stdfs::create_symlink("../index-copy.html", d / "www" / "index.html");
       },
       "index.html: Too many levels of symbolic links (os error 40)"},
      {"file changed, same size",
       [](const stdfs::path& d) {
         // Flipping the lowest bit of the first byte keeps the size, so only the digest check can
         // catch it.
         std::string s = t::read_file(d / "www" / "index.html");
         s[0] ^= 1;
         t::write_file(d / "www" / "index.html", s);
       },
       "index.html does not match the manifest"},
      {"file grew",
       [](const stdfs::path& d) {
         // One added byte makes the size differ from the manifest. The report is the same mismatch
         // message as a digest failure.
         t::write_file(d / "www" / "assets" / "app.js", t::read_file(d / "www" / "assets" / "app.js") + "\n");
       },
       "assets/app.js does not match the manifest"},
      {"file shrank", [](const stdfs::path& d) { t::write_file(d / "www" / "assets" / "app.js", "console"); },
       "assets/app.js does not match the manifest"},
  };
  // verify_with makes a new bundle for every case, so the damage in one row never affects another.
  for (const auto& c : cases) {
    auto r = verify_with(base, c.change);
    ASSERT_FALSE(r) << c.name;
    // A JSON parse error's wording comes from the parser, so this case checks only the prefix and
    // that some detail follows it.
    if (c.error == "manifest: ") {
      EXPECT_TRUE(r.error().starts_with("manifest: ")) << c.name << ": " << r.error();
      EXPECT_GT(r.error().size(), c.error.size()) << c.name;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

// Verification runs before the window shows: a FIFO planted in a bundle directory must be refused at
// once, not wait for a writer.
TEST_F(VerifyBundle, SpecialFilesAreRefusedWithoutWaiting) {
  // One row per entry that verification opens: the signature, the manifest and a listed page.
  struct Case {
    const char* entry;
    std::string error;
  } cases[] = {{"manifest.sig", "manifest.sig: not a regular file"},
               {"manifest.json", "manifest: not a regular file"},
               {"www/index.html", "index.html: not a regular file"}};
  for (const auto& c : cases) {
    const auto dir = tmp_.path() / fmt::format("fifo-{}", counter_++);
    (void)t::make_bundle(dir, t::BundleSpec{}, key_.pem);
    const auto fifo = dir / c.entry;
    stdfs::remove(fifo);
    // The regular file is replaced with a FIFO. Opening it for reading would block until a writer
    // appears.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The call runs on its own thread so that a blocking open shows up as a timeout instead of
    // hanging the test. It captures by reference, which is fine because get() returns before the
    // loop moves on.
    auto result = std::async(std::launch::async, [&] { return verify_bundle(dir, key_.public_b64); });
    // Ten seconds is far more than a non-blocking refusal needs, so reaching the timeout means
    // verification waited.
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << c.entry << ": verification waits for a writer";
      // A writer that comes and goes ends the wait, so the test can go on.
      ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));
    }
    // get() also joins the async thread, which must finish before dir and the FIFO go out of
    // scope.
    auto r = result.get();
    ASSERT_FALSE(r) << c.entry;
    EXPECT_EQ(r.error(), c.error);
  }
}

// The bundle is signed with the development private key. It verifies only under the development
// public key, not under the fixture's own key.
TEST_F(VerifyBundle, SignatureByTheDevelopmentKeyNeedsThatKey) {
  const auto dir = tmp_.path() / "dev";
  (void)t::make_bundle(dir, t::BundleSpec{}, t::dev_private_key());
  EXPECT_TRUE(verify_bundle(dir, t::dev_public_key_b64()));
  EXPECT_EQ(verify_bundle(dir, key_.public_b64).error(), "signature does not match a trusted key");
}

// ---------------------------------------------------------------------------------------------
// Compatibility

TEST(Compatibility, LevelsAndVersionTriples) {
  // The expected messages show that the app's native API level is 2. max and min_version are
  // optional; an empty error means compatible.
  struct Case {
    std::uint32_t level;
    std::optional<std::uint32_t> max;
    std::optional<std::string> min_version;
    std::string app;
    std::string error;  // empty: compatible
  } cases[] = {
      {2, std::nullopt, std::nullopt, "1.58.0", ""},
      {0, 2, std::nullopt, "1.58.0", ""},
      {3, std::nullopt, std::nullopt, "1.58.0", "needs native API level 3, this app has 2"},
      {3, 1, "9.9.9", "1.58.0", "needs native API level 3, this app has 2"},
      {1, 1, std::nullopt, "1.58.0", "supports native API level up to 1, this app has 2"},
      {2, 1, "bogus", "1.58.0", "supports native API level up to 1, this app has 2"},
      {2, std::nullopt, "1.2.0-beta", "1.10.0", ""},
      {2, std::nullopt, "1.10.0", "1.10.0+build.5", ""},
      {2, std::nullopt, "1.2", "1.10.0", "cannot compare app version 1.10.0 with 1.2"},
      {2, std::nullopt, "1.2.0", "1.10", "cannot compare app version 1.10 with 1.2.0"},
      {2, std::nullopt, "1.2.0.0", "1.10.0", "cannot compare app version 1.10.0 with 1.2.0.0"},
      {2, std::nullopt, "1.x.0", "1.10.0", "cannot compare app version 1.10.0 with 1.x.0"},
      {2, std::nullopt, "1..0", "1.10.0", "cannot compare app version 1.10.0 with 1..0"},
      {2, std::nullopt, "1.2.18446744073709551616", "1.10.0",
       "cannot compare app version 1.10.0 with 1.2.18446744073709551616"},
      {2, std::nullopt, "1.59.0", "1.58.0", "needs app version 1.59.0, this is 1.58.0"},
      {2, std::nullopt, "2.0.0", "1.58.0", "needs app version 2.0.0, this is 1.58.0"},
      {2, std::nullopt, "1.58.1-rc.1", "1.58.0", "needs app version 1.58.1-rc.1, this is 1.58.0"},
      {2, std::nullopt, "1.58.0", "1.58.0", ""},
      {2, std::nullopt, "1.57.18446744073709551615", "1.58.0", ""},
  };
  // The rows also fix the order of rules: a level failure is reported even when min_version is
  // malformed, as in "bogus" and "9.9.9".
  for (const auto& c : cases) {
    auto r = check_compatibility(c.level, c.max, c.min_version, c.app);
    // The label prints "-" for a missing minimum version so every failure message names its row.
    const std::string label =
        fmt::format("level {} min {} app {}", c.level, c.min_version.value_or("-"), c.app);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << label << ": " << r.error();
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error(), c.error) << label;
    }
  }
}

}  // namespace
}  // namespace trovana::ota
