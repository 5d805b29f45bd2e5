/*
 * Tests the over-the-air bundle steps from URL to installed directory. They cover the URL rule,
 * how a bundle URL is resolved against latest.json, the manifest check against the pointer entry,
 * and unpack_archive into a staging directory using archives that the system tar builds with one
 * hostile twist each. They also cover create_staged_file and a full install_bundle against a
 * loopback HTTP server. UnpackTest signs a fresh bundle in SetUp and packs it per case.
 * InstallTest packs one archive and fills a PointerBundle with its hash and size. Failure cases
 * check the exact error text and that nothing is left behind.
 */
#include "plugin/ota/bundle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "plugin/ota/bundle_test_support.hpp"
#include "plugin/ota/delta.hpp"
#include "plugin/ota/support.hpp"
#include "support/loopback_server.hpp"

namespace trovana::ota {
namespace {

namespace stdfs = std::filesystem;
using trovana::testing::LoopbackServer;
using trovana::testing::Reply;
using namespace trovana::ota::testing;

TEST(UrlRule, HttpsAnywhereAndPlainHttpOnlyToThisDevice) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://media.example/x.tar.gz", true},
      {"https://media.example:8443/a?b#c", true},
      {"https://h", true},
      {"https://", false},
      {"https:///path", false},
      {"https://user@media.example/x", false},
      {"https://media.example@evil.example/x", false},
      {"https://media.example/path@with-at-in-path", true},  // the at sign is past the authority
      {"http://localhost:8080/x.tar.gz", true},
      {"http://localhost/x", true},
      {"http://127.0.0.1:47443/x", true},
      {"http://127.0.0.1", true},
      {"http://192.168.1.5/x.tar.gz", false},
      {"http://LOCALHOST/x", false},
      {"http://localhost.evil.example/x", false},
      {"http://user@localhost/x", false},
      {"http://[::1]:80/x", false},
      {"http://", false},
      {"ftp://localhost/x", false},
      {"HTTPS://media.example/x", false},
      {"file:///etc/passwd", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Holds a value on acceptance and error text on refusal. Every refusal here, even for ftp,
    // file or an empty string, carries the same "(https only)" text.
    auto st = check_url_allowed(c.url);
    EXPECT_EQ(st.has_value(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(st.error(), "refusing URL " + c.url + " (https only)");
    }
  }
}

// The directory is the pointer up to its last slash once the query and fragment are gone.
// "?v=1/2#frag/x" holds slashes, yet the result is still dir + "/b.tar.gz". Leading "./" segments
// are dropped, and a leading "/" is appended rather than rooted, giving "dir//abs.tar.gz".
// Absolute http and https URLs pass unchanged. A pointer with no slash is used whole, giving
// "latest.json/b.tar.gz".
TEST(ArchiveUrl, RelativeUrlsResolveAgainstTheDirectoryOfLatestJson) {
  const std::string pointer =
      "https://m.example/trovana-production-catalog/ota/production-global/latest.json";
  const std::string dir = "https://m.example/trovana-production-catalog/ota/production-global";
  struct Case {
    std::string pointer_url, bundle_url, expected;
  };
  const std::vector<Case> cases = {
      {pointer, "./bundles/1.4.0.tar.gz", dir + "/bundles/1.4.0.tar.gz"},
      {pointer, "bundles/1.4.0.tar.gz", dir + "/bundles/1.4.0.tar.gz"},
      {pointer, "././x.tar.gz", dir + "/x.tar.gz"},
      {pointer, "/abs.tar.gz", dir + "//abs.tar.gz"},
      {pointer, "https://cdn.example/b.tar.gz", "https://cdn.example/b.tar.gz"},
      {pointer, "http://localhost:1/b.tar.gz", "http://localhost:1/b.tar.gz"},
      {pointer + "?v=1/2#frag/x", "b.tar.gz", dir + "/b.tar.gz"},
      {"latest.json", "b.tar.gz", "latest.json/b.tar.gz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle_url);
    EXPECT_EQ(resolve_archive_url(c.pointer_url, c.bundle_url), c.expected);
  }
}

TEST(ManifestMatch, EveryNamedFieldMustAgreeAndAbsentNeverEqualsPresent) {
  Manifest m;
  m.bundle_version = "1.4.0";
  m.created_at = "2030-01-01T00:00:00.000Z";
  m.native_api_level = 2;
  PointerBundle b;
  b.bundle_version = m.bundle_version;
  b.created_at = m.created_at;
  b.native_api_level = 2;
  // These are set to placeholder text and the match still succeeds, so manifest_matches does not
  // compare url or sha256.
  b.url = "ignored";
  b.sha256 = "ignored";
  ASSERT_TRUE(manifest_matches(m, b));

  struct Case {
    const char* what;
    std::function<void(PointerBundle&)> change;
  };
  // Each case changes one field of a matching copy. The last two set an optional field only on the
  // pointer, which fails because absent never equals present.
  const std::vector<Case> cases = {
      {"version", [](PointerBundle& x) { x.bundle_version = "1.4.1"; }},
      {"createdAt", [](PointerBundle& x) { x.created_at = "2030-01-01T00:00:00.001Z"; }},
      {"nativeApiLevel", [](PointerBundle& x) { x.native_api_level = 1; }},
      {"max present", [](PointerBundle& x) { x.max_native_api_level = 2; }},
      {"min present", [](PointerBundle& x) { x.min_native_version = "1.0.0"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PointerBundle changed = b;
    c.change(changed);
    auto st = manifest_matches(m, changed);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "manifest does not match latest.json");
  }
  // With the same optional values on both sides, the pair matches again.
  m.max_native_api_level = 3;
  m.min_native_version = "1.2.0";
  b.max_native_api_level = 3;
  b.min_native_version = "1.2.0";
  EXPECT_TRUE(manifest_matches(m, b));
}

// Archives made by the tar tool from a signed bundle directory, with one hostile twist each.
class UnpackTest : public ::testing::Test {
 protected:
  // Writes a bundle signed with the development key into tmp/bundle; each test packs its archive
  // from there.
  void SetUp() override {
    bundle_ = tmp_.path() / "bundle";
    make_bundle(bundle_, BundleSpec{}, dev_private_key());
  }
  // `setup` runs inside the bundle directory; `members` are passed to tar as they are.
  stdfs::path tar(const std::string& setup, const std::string& members, const std::string& options = "") {
    auto archive = tmp_.path() / "a.tar.gz";
    std::error_code ec;
    // Removing the old archive first means a tar command that fails cannot leave an earlier case's
    // archive to be unpacked.
    stdfs::remove(archive, ec);
    std::string cmd = "cd '" + bundle_.string() + "' && ";
    if (!setup.empty()) cmd += setup + " && ";
    // Options come before the members so that -P, --sparse and --transform apply to them; tar's
    // stderr is discarded.
    cmd += "tar czf '" + archive.string() + "' " + options + " " + members + " 2>/dev/null";
    (void)run(cmd);
    return archive;
  }
  // Lies under "out", which does not exist until unpack_archive creates it; loops remove "out"
  // between cases.
  stdfs::path staging() const { return tmp_.path() / "out" / ".staging-x"; }
  // Everything below `tmp_` except the bundle sources and the archive: all must lie in staging.
  std::vector<std::string> written_outside_staging() const {
    std::vector<std::string> out;
    for (auto it = stdfs::recursive_directory_iterator(tmp_.path());
         it != stdfs::recursive_directory_iterator(); ++it) {
      auto rel = it->path().lexically_relative(tmp_.path()).generic_string();
      // Skips the archive, the out directory itself, everything whose path starts with "bundle",
      // and everything under staging; any other path was written by the unpack.
      if (rel == "a.tar.gz" || rel == "out" || rel.starts_with("bundle") || rel.starts_with("out/.staging-x"))
        continue;
      out.push_back(rel);
    }
    return out;
  }

  TempDir tmp_;
  stdfs::path bundle_;
};

TEST_F(UnpackTest, AWellFormedArchiveUnpacksAndVerifies) {
  auto archive = tar("", "manifest.json manifest.sig www");
  auto st = unpack_archive(archive, staging());
  ASSERT_TRUE(st) << st.error();
  auto v = verify_bundle(staging(), dev_public_key_b64());
  ASSERT_TRUE(v) << v.error();
  // Each file's bytes come through unchanged.
  EXPECT_EQ(read_file(staging() / "www/assets/app.js"), read_file(bundle_ / "www/assets/app.js"));
  EXPECT_TRUE(written_outside_staging().empty());
  struct stat st_file {};
  ASSERT_EQ(::stat((staging() / "www/index.html").c_str(), &st_file), 0);
  // umask can only be read by setting it, so it is set to 0 and restored on the next line.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // Unpacked files take 0666 less the process umask, e.g. 0644 with umask 022, whatever mode the
  // archive recorded.
  EXPECT_EQ(st_file.st_mode & 0777, 0666 & ~mask);
}

// Only manifest.json, manifest.sig and regular files under www/ are accepted, and the error names
// the first offending entry exactly as it appears in the archive.
TEST_F(UnpackTest, HostileEntriesAreRefusedWithTheirName) {
  const std::string base = "manifest.json manifest.sig www/index.html";
  const std::string abs_src = (tmp_.path() / "bundle" / "www" / "index.html").string();
  // "d/" plus 254 bytes is 256 bytes after "www/", one past the 255 the rule accepts.
  const std::string long_name = "d/" + std::string(254, 'l');  // 256 bytes after "www/"
  struct Case {
    std::string what, setup, members, options, error;
  };
  const std::vector<Case> cases = {
      {"leading ./", "", base + " ./www/assets/app.js", "", "unexpected archive entry ./www/assets/app.js"},
      {"all under ./", "", "./manifest.json ./manifest.sig ./www", "",
       "unexpected archive entry ./manifest.json"},
      {"extra README", "echo read me > README", base + " README", "", "unexpected archive entry README"},
      {"file outside www", "mkdir -p other && echo x > other/a.js", base + " other/a.js", "",
       "unexpected archive entry other/a.js"},
      {"www itself a file", "mkdir -p f && echo x > f/www", "manifest.json -C f www", "",
       "unexpected archive entry www"},
      {"symlink", "ln -s index.html www/link", base + " www/link", "",
       "archive entry www/link is not a file"},
      {"symlink out", "ln -s /etc/passwd www/pw", base + " www/pw", "", "archive entry www/pw is not a file"},
      {"hard link", "ln www/index.html www/hard", base + " www/hard", "",
       "archive entry www/hard is not a file"},
      {"fifo", "mkfifo www/fifo", base + " www/fifo", "", "archive entry www/fifo is not a file"},
      {"dot dot", "echo x > www/y", base + " www/y", "--transform='s,^www/y$,www/../x,'",
       "unexpected archive entry www/../x"},
      {"dot dot out", "echo x > www/y", base + " www/y", "--transform='s,^www/y$,www/../../../x,'",
       "unexpected archive entry www/../../../x"},
      {"dot segment", "echo x > www/y", base + " www/y", "--transform='s,^www/y$,www/./y,'",
       "unexpected archive entry www/./y"},
      {"empty segment", "echo x > www/y", base + " www/y", "--transform='s,^www/y$,www//y,'",
       "unexpected archive entry www//y"},
      {"backslash", "echo x > www/y", base + " www/y", "--transform='s,^www/y$,www/a\\\\b,'",
       "unexpected archive entry www/a\\b"},
      {"absolute", "", base + " " + abs_src, "-P --transform='s,^.*/index.html$,/tmp/evil-trovana,'",
       "unexpected archive entry /tmp/evil-trovana"},
      {"over 255 bytes", "mkdir -p www/d && echo x > www/" + long_name, base + " www/" + long_name, "",
       "unexpected archive entry www/" + long_name},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto archive = tar(c.setup, c.members, c.options);
    std::error_code ec;
    // Each case starts with no staging directory, so a refusal cannot be hidden by files from the
    // case before.
    stdfs::remove_all(tmp_.path() / "out", ec);
    auto st = unpack_archive(archive, staging());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), c.error);
    EXPECT_EQ(written_outside_staging(), std::vector<std::string>{});
    // The absolute and dot-dot cases name these paths; neither may exist after a refusal.
    EXPECT_FALSE(stdfs::exists("/tmp/evil-trovana"));
    EXPECT_FALSE(stdfs::exists(tmp_.path() / "x"));
  }
}

TEST_F(UnpackTest, DeviceNodeIsNotAFile) {
  // Making a device node needs privileges, so without them the test is skipped rather than failed.
  if (::mknod((bundle_ / "www/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
    GTEST_SKIP() << "cannot make a device node here (needs root): " << std::strerror(errno);
  }
  auto archive = tar("", "manifest.json manifest.sig www/index.html www/null");
  auto st = unpack_archive(archive, staging());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), "archive entry www/null is not a file");
}

TEST_F(UnpackTest, LongNamesWithinTheRuleAreAccepted) {
  // Over 100 bytes needs the tar format's long-name extension.
  std::string name = "assets/" + std::string(120, 'n') + "/" + std::string(100, 'm') + ".js";
  auto archive = tar("mkdir -p www/assets/" + std::string(120, 'n') + " && echo long > www/" + name,
                     "manifest.json manifest.sig www");
  auto st = unpack_archive(archive, staging());
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(read_file(staging() / "www" / name), "long\n");
}

TEST_F(UnpackTest, DeclaredSizesAboveTheLimitStopBeforeTheCrossingEntryIsWritten) {
  // Sparse files: the archive stays tiny while the entries declare their full sizes.
  struct Case {
    std::uint64_t first, second;
    bool ok;
  };
  // Two sparse entries split the limit; the bundle's own small files count toward it too.
  const std::uint64_t half = kMaxUnpackedBytes / 2;
  std::uint64_t small = 0;  // the other accepted entries count as well
  for (const char* f : {"manifest.json", "manifest.sig", "www/index.html"})
    small += stdfs::file_size(bundle_ / f);
  // Chosen so that half + rest + small equals the limit exactly. With a limit of 1000 and small
  // files of 10 bytes: 500 + 491 + 10 = 1001 is refused, while 500 + 490 + 10 = 1000 is accepted,
  // so reaching the limit exactly is allowed.
  const std::uint64_t rest = kMaxUnpackedBytes - half - small;
  for (Case c :
       {Case{half, rest + 1, false}, Case{kMaxUnpackedBytes + 1, 0, false}, Case{half, rest, true}}) {
    SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.second));
    // truncate makes holes rather than data, and --sparse keeps them out of the archive.
    auto archive = tar("truncate -s " + std::to_string(c.first) + " www/big1 && truncate -s " +
                           std::to_string(c.second) + " www/big2",
                       "manifest.json manifest.sig www/index.html www/big1 www/big2", "--sparse");
    std::error_code ec;
    stdfs::remove_all(tmp_.path() / "out", ec);
    auto st = unpack_archive(archive, staging());
    if (c.ok) {
      ASSERT_TRUE(st) << st.error();
      EXPECT_EQ(stdfs::file_size(staging() / "www/big1"), c.first);
      EXPECT_EQ(stdfs::file_size(staging() / "www/big2"), c.second);
      // The holes come back as zero bytes over the full declared size.
      EXPECT_EQ(read_file(staging() / "www/big2"), std::string(c.second, '\0'));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), "archive is too large");
      // The check uses the declared size before writing. When big1 alone crosses the limit, big2
      // is never reached either.
      EXPECT_FALSE(stdfs::exists(staging() / "www/big2"));
    }
    stdfs::remove_all(tmp_.path() / "out", ec);
  }
}

TEST_F(UnpackTest, DamagedOrForeignArchivesFailWithTheReadersText) {
  // Random bytes do not compress, so the archive stays large and halving it cuts through entry
  // data rather than only the gzip header.
  auto good =
      tar("echo abcdefghijklmnopqrstuvwxyz > www/assets/b.js && head -c 200000 /dev/urandom > www/r.bin",
          "manifest.json manifest.sig www");
  const std::string bytes = read_file(good);
  struct Case {
    std::string what;
    std::string content;
    std::string error_prefix;  // the reader's own text follows
  };
  // The truncated cases have an empty prefix because the failure can surface while an entry is
  // being copied, reported as "www/...", rather than from the archive reader.
  std::vector<Case> cases = {
      {"truncated gzip", bytes.substr(0, bytes.size() / 2), ""},
      {"gzip without its trailer", bytes.substr(0, bytes.size() - 4), ""},
      {"garbage", "this is not an archive at all, not even close", "archive: "},
      {"empty file", "", "archive: "},
  };
  (void)run("cd '" + bundle_.string() + "' && tar cf '" + (tmp_.path() / "plain.tar").string() +
            "' manifest.json");
  // A tar stream without gzip is refused by name rather than read as an uncompressed archive.
  cases.push_back({"plain tar", read_file(tmp_.path() / "plain.tar"), "archive: not gzip-compressed"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto path = tmp_.path() / "damaged.tar.gz";
    write_file(path, c.content);
    std::error_code ec;
    stdfs::remove_all(tmp_.path() / "out", ec);
    auto st = unpack_archive(path, staging());
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().starts_with(c.error_prefix)) << st.error();
    // Either the archive reader or the copy of an entry reports it.
    EXPECT_TRUE(st.error().starts_with("archive: ") || st.error().starts_with("www/")) << st.error();
  }
}

TEST_F(UnpackTest, MissingArchiveNamesItsPath) {
  auto st = unpack_archive(tmp_.path() / "nope.tar.gz", staging());
  ASSERT_FALSE(st);
  // The error names the path and then the OS text with its errno, 2 here.
  EXPECT_EQ(st.error(), (tmp_.path() / "nope.tar.gz").string() + ": No such file or directory (os error 2)");
}

// ---------------------------------------------------------------------------------------------
// install_bundle against a loopback server

class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // make_archive packs a signed bundle built from spec_; the pointer fields below copy the spec
    // so that the manifest check passes.
    archive_ = make_archive(tmp_.path() / "src", spec_);
    bundle_.bundle_version = spec_.version;
    bundle_.created_at = spec_.created_at;
    bundle_.native_api_level = spec_.native_api_level;
    bundle_.url = server_.url("/b/bundle.tar.gz");
    // Lowercase hex of the SHA-256 of the exact archive bytes, plus their count, as the announced
    // size.
    bundle_.sha256 = crypto::hex_lower(crypto::sha256(archive_));
    bundle_.size = archive_.size();
    // Not created here; install_bundle makes it, see the test with a file at "data".
    ota_ = tmp_.path() / "data" / "ota";
  }
  // A new client per call carries the case's timeout. The pointer URL is passed so relative bundle
  // URLs resolve under /ota/production-global/.
  Status install(const PointerBundle& b, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    http::Client client(http::ClientOptions{.user_agent = "Trovana/1.58.0 (OTA)",
                                            .timeout = timeout,
                                            .connect_timeout = std::chrono::seconds(5)});
    return install_bundle(client, ota_, server_.url("/ota/production-global/latest.json"), b,
                          dev_public_key_b64());
  }

  TempDir tmp_;
  LoopbackServer server_;
  BundleSpec spec_ = BundleSpec{.version = "1.4.0+7"};
  std::string archive_;
  PointerBundle bundle_;
  stdfs::path ota_;
};

TEST_F(InstallTest, InstallsIntoTheVersionsDirectory) {
  server_.serve("/b/bundle.tar.gz", archive_);
  auto st = install(bundle_);
  ASSERT_TRUE(st) << st.error();
  // The directory name is the version with "+" written as "_": "1.4.0+7" becomes "1.4.0_7".
  auto v = verify_bundle(ota_ / "1.4.0_7", dev_public_key_b64());
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->manifest.bundle_version, "1.4.0+7");
  // No staging directory is left after success.
  EXPECT_EQ(leftovers(ota_), std::vector<std::string>{});
  EXPECT_EQ(server_.hits("/b/bundle.tar.gz"), 1u);
}

TEST_F(InstallTest, RelativeUrlIsFetchedNextToLatestJson) {
  server_.serve("/ota/production-global/bundles/1.4.0.tar.gz", archive_);
  auto b = bundle_;
  b.url = "./bundles/1.4.0.tar.gz";
  auto st = install(b);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(server_.hits("/ota/production-global/bundles/1.4.0.tar.gz"), 1u);
}

TEST_F(InstallTest, ReplacesAnUnusableCopyOfTheSameVersion) {
  server_.serve("/b/bundle.tar.gz", archive_);
  write_file(ota_ / "1.4.0_7" / "manifest.json", "broken");
  write_file(ota_ / "1.4.0_7" / "stale.txt", "old");
  auto st = install(bundle_);
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(verify_bundle(ota_ / "1.4.0_7", dev_public_key_b64()));
  // The old directory is replaced, not merged: a file that is not in the bundle disappears.
  EXPECT_FALSE(stdfs::exists(ota_ / "1.4.0_7" / "stale.txt"));
}

TEST_F(InstallTest, EveryFailureHasItsTextAndLeavesNothingBehind) {
  const std::string url = server_.url("/b/bundle.tar.gz");
  // A bundle whose manifest names another build time than the pointer.
  auto other_spec = spec_;
  other_spec.created_at = "2030-01-02T03:04:05.007Z";
  // Same version, different build time. The case below points the hash and size at it, so the
  // download checks pass and the manifest comparison is what fails.
  const std::string other_time = make_archive(tmp_.path() / "other", other_spec);
  // A bundle whose manifest.sig was made with another key.
  const std::string foreign = make_archive(tmp_.path() / "foreign", spec_, /*foreign_key=*/true);

  struct Case {
    std::string what;
    std::function<void(LoopbackServer&)> serve;
    std::function<void(PointerBundle&)> change;
    std::string error;  // exact, or a prefix when it ends with "..."
    std::chrono::seconds timeout{20};
  };
  // A body longer than announced stops with its own text. A shorter or altered body only shows up
  // in the hash comparison.
  const std::vector<Case> cases = {
      {"one byte more",
       [&](auto& s) { s.serve("/b/bundle.tar.gz", trovana::testing::with_extra_bytes(archive_)); }, nullptr,
       "archive is larger than announced"},
      {"many bytes more",
       [&](auto& s) { s.serve("/b/bundle.tar.gz", trovana::testing::with_extra_bytes(archive_, 100000)); },
       nullptr, "archive is larger than announced"},
      {"one byte fewer",
       [&](auto& s) { s.serve("/b/bundle.tar.gz", trovana::testing::with_missing_bytes(archive_)); }, nullptr,
       "archive does not match latest.json"},
      {"one byte changed",
       [&](auto& s) {
         s.serve("/b/bundle.tar.gz", trovana::testing::with_changed_byte(archive_, archive_.size() / 2));
       },
       nullptr, "archive does not match latest.json"},
      {"empty body", [&](auto& s) { s.serve("/b/bundle.tar.gz", std::string()); }, nullptr,
       "archive does not match latest.json"},
      {"404", [&](auto& s) { s.serve("/b/bundle.tar.gz", Reply{.status = 404, .body = "gone"}); }, nullptr,
       "GET " + url + ": HTTP status 404 Not Found"},
      {"500", [&](auto& s) { s.serve("/b/bundle.tar.gz", Reply{.status = 500, .body = "oops"}); }, nullptr,
       "GET " + url + ": HTTP status 500 Internal Server Error"},
      {"redirect to a URL the rule refuses",
       [&](auto& s) {
         s.serve("/real.tar.gz", archive_);
         s.serve(
             "/b/bundle.tar.gz",
             Reply{.status = 302, .headers = {{"Location", server_.url("/real.tar.gz", "user@127.0.0.1")}}});
       },
       nullptr,
       "GET " + url + ": refusing URL " + server_.url("/real.tar.gz", "user@127.0.0.1") + " (https only)"},
      {"stalled body",
       [&](auto& s) {
         s.serve("/b/bundle.tar.gz",
                 Reply{.body = archive_, .stall_after = 100, .stall_for = std::chrono::milliseconds(30000)});
       },
       nullptr, "GET " + url + ": Operation timed out...", std::chrono::seconds(1)},
      {"cut short",
       [&](auto& s) {
         s.serve("/b/bundle.tar.gz",
                 Reply{.body = archive_.substr(0, 100), .declared_length = archive_.size()});
       },
       nullptr, "GET " + url + ": ..."},
      {"manifest names another build time", [&](auto& s) { s.serve("/b/bundle.tar.gz", other_time); },
       [&](PointerBundle& b) {
         b.sha256 = crypto::hex_lower(crypto::sha256(other_time));
         b.size = other_time.size();
       },
       "manifest does not match latest.json"},
      {"pointer names other native needs", [&](auto& s) { s.serve("/b/bundle.tar.gz", archive_); },
       [&](PointerBundle& b) { b.max_native_api_level = 5; }, "manifest does not match latest.json"},
      {"manifest signed by another key", [&](auto& s) { s.serve("/b/bundle.tar.gz", foreign); },
       [&](PointerBundle& b) {
         b.sha256 = crypto::hex_lower(crypto::sha256(foreign));
         b.size = foreign.size();
       },
       "signature does not match a trusted key"},
      {"plain http elsewhere", nullptr, [&](PointerBundle& b) { b.url = "http://192.168.1.5/x.tar.gz"; },
       "refusing URL http://192.168.1.5/x.tar.gz (https only)"},
      {"https with user", nullptr, [&](PointerBundle& b) { b.url = "https://u@cdn.example/x.tar.gz"; },
       "refusing URL https://u@cdn.example/x.tar.gz (https only)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LoopbackServer& s = server_;
    // Clears the previous case's route, so cases without a serve function get nothing at this
    // path.
    s.remove("/b/bundle.tar.gz");
    if (c.serve) c.serve(s);
    auto b = bundle_;
    if (c.change) c.change(b);
    auto before = server_.requests().size();
    auto st = install(b, c.timeout);
    ASSERT_FALSE(st);
    // A trailing "..." means a prefix match plus at least one more byte of reader or OS text.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(st.error().starts_with(c.error.substr(0, c.error.size() - 3))) << st.error();
      EXPECT_GT(st.error().size(), c.error.size() - 3) << st.error();
    } else {
      EXPECT_EQ(st.error(), c.error);
    }
    EXPECT_EQ(leftovers(ota_), std::vector<std::string>{});
    EXPECT_FALSE(stdfs::exists(ota_ / "1.4.0_7"));
    // Bundle URLs the rule refuses fail before any request. A refused redirect is reported under
    // "GET", after the first request was made, so it is left out of this count check.
    if (c.error.starts_with("refusing URL")) {
      EXPECT_EQ(server_.requests().size(), before);
    }
  }
}

// The archive comes through the check's HTTP client, redirects and their limit included (the
// client's own tests hold the limit).
TEST_F(InstallTest, RedirectsAreFollowed) {
  server_.redirect_chain("/r2", 2, "/real.tar.gz");
  server_.serve("/real.tar.gz", archive_);
  auto b = bundle_;
  // The pointer names the chain's first hop; only the final target's hit count is checked.
  b.url = server_.url("/r2/1");
  auto st = install(b);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(server_.hits("/real.tar.gz"), 1u);
  EXPECT_EQ(leftovers(ota_), std::vector<std::string>{});
}

// A staged file is always a new file: whatever exists at its name, such as a hard link into an
// installed bundle that a file-by-file install put there, is neither truncated nor written.
TEST(StagedFile, ANameThatExistsIsRefusedAndLeftAsItWas) {
  TempDir tmp;
  const auto installed = tmp.path() / "ota" / "4.12.0" / "www" / "index.html";
  write_file(installed, "served");
  const auto staging = tmp.path() / "ota" / ".staging-4.13.0-abcdef";
  struct Case {
    std::string what;
    std::function<void(const stdfs::path&)> place;
  };
  const std::vector<Case> cases = {
      {"a hard link into an installed bundle",
       [&](const stdfs::path& p) { stdfs::create_hard_link(installed, p); }},
      {"a symbolic link to an installed file",
       [&](const stdfs::path& p) { stdfs::create_symlink(installed, p); }},
      {"a file of another install", [&](const stdfs::path& p) { write_file(p, "other"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto target = staging / "www" / "index.html";
    // Rebuilds staging per case so each placement meets a clean directory.
    stdfs::remove_all(staging);
    stdfs::create_directories(target.parent_path());
    c.place(target);
    const std::string before = read_file(target);
    // Each placement, a symbolic link included, gives error 17 and leaves the bytes alone, so the
    // name is created exclusively, never opened or followed.
    auto made = create_staged_file(target);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), target.string() + ": File exists (os error 17)");
    EXPECT_EQ(read_file(target), before);
    EXPECT_EQ(read_file(installed), "served");
  }
  // The parent "www/new" does not exist yet; the call succeeds, so it creates missing directories.
  auto fresh = create_staged_file(staging / "www" / "new" / "a.js");
  ASSERT_TRUE(fresh) << fresh.error();
}

// Two installs of one version never share a name: the staging directory of another installer
// (which may hold hard links into installed bundles) is neither removed nor written into.
TEST_F(InstallTest, AnotherInstallersStagingIsLeftAlone) {
  server_.serve("/b/bundle.tar.gz", archive_);
  const auto installed = ota_ / "1.3.0" / "www" / "index.html";
  write_file(installed, "served by 1.3.0");
  // Exactly the name a staging directory for 1.4.0_7 would have without a suffix. The install
  // succeeds beside it, so it picks a different name.
  const auto theirs = ota_ / ".staging-1.4.0_7";
  stdfs::create_directories(theirs / "www");
  stdfs::create_hard_link(installed, theirs / "www" / "index.html");

  auto st = install(bundle_);
  ASSERT_TRUE(st) << st.error();
  EXPECT_TRUE(verify_bundle(ota_ / "1.4.0_7", dev_public_key_b64()));
  EXPECT_EQ(read_file(installed), "served by 1.3.0");
  EXPECT_EQ(read_file(theirs / "www" / "index.html"), "served by 1.3.0");
  // The other installer's directory is the only thing left.
  EXPECT_EQ(leftovers(ota_), std::vector<std::string>{".staging-1.4.0_7"});
}

TEST_F(InstallTest, UncreatableOtaDirectoryIsReported) {
  // A file at "data" makes creating data/ota fail with error 20, reported against the ota path.
  write_file(tmp_.path() / "data", "a file where a directory should be");
  server_.serve("/b/bundle.tar.gz", archive_);
  auto st = install(bundle_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), ota_.string() + ": Not a directory (os error 20)");
}

}  // namespace
}  // namespace trovana::ota
