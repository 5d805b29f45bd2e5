/*
 * Tests for delta updates, which install a release by copying files already on the device and
 * downloading only the rest. The table test of plan_delta checks which files are copied, fetched
 * or taken from another download, and when the archive is chosen instead. index_local_files is
 * checked against installed bundles and an embedded brotli table. The DeltaInstallTest fixture
 * installs 1.59.0 on disk and publishes 1.60.0 on a loopback HTTPS host, then drives
 * install_bundle and check_for_update through success, fallback to the archive, time limits and
 * logging.
 */
#include "plugin/ota/delta.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/assets/embedded.hpp"
#include "common/crypto.hpp"
#include "plugin/ota/bundle.hpp"
#include "plugin/ota/bundle_test_support.hpp"
#include "plugin/ota/check.hpp"
#include "plugin/ota/plugin_state.hpp"
#include "plugin/ota/store.hpp"
#include "plugin/ota/support.hpp"
#include "publish/publish.hpp"
#include "support/loopback_server.hpp"

namespace trovana::ota {
namespace {

namespace stdfs = std::filesystem;
using trovana::testing::LoopbackServer;
using trovana::testing::Reply;
using trovana::testing::TestCa;
using namespace trovana::ota::testing;

// Lowercase hex SHA-256 of the bytes. This is the form used as local index keys, as store object
// names under files/, and in the pointer's digest fields.
std::string sha_hex(std::string_view bytes) {
  return crypto::hex_lower(crypto::sha256(bytes));
}

// ---------------------------------------------------------------------------------------------
// Planning

TEST(DeltaPlan, WhatIsCopiedWhatIsFetchedAndWhenTheArchiveIsBetter) {
  // Digests are single letters here: the plan only compares them.
  struct File {
    std::string path;
    std::string sha;
    // The listed size. It counts toward fetch_bytes only when the file is fetched.
    std::uint64_t size;
  };
  // One planning case: its inputs, then the expected plan, with paths given in manifest order.
  struct Case {
    std::string what;
    std::vector<File> files;
    std::set<std::string> local;  // digests this device holds
    // The defaults are the sizes most cases use, but each case still lists all three, because
    // aggregate initialisation is positional.
    std::uint64_t manifest = 100, signature = 89, archive = 10000;
    std::vector<std::string> fetch, copy;
    // For a file whose content another fetched file already brings, the pair holds its path and
    // the path of that fetched file.
    std::vector<std::pair<std::string, std::string>> same;  // (path, downloaded path with its content)
    // Expected bytes to download: manifest plus signature plus each fetched file once, for example
    // 100 + 89 + 4000 = 4189 for one changed file.
    std::uint64_t fetch_bytes;
    // Whether the plan prefers the whole archive. The cases show this happens when fetch_bytes is
    // above half the archive, rounded down.
    bool full;
  };
  // Used to check that summing listed sizes saturates instead of wrapping.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Threshold cases with archive 10000: half is 5000, so 189 + 4811 = 5000 stays file by file and
  // 189 + 4812 = 5001 takes the archive. With archive 1001, half is 500, so 311 stays file by file
  // and 312 takes the archive. For overflow, max + 5 saturates at max.
  const std::vector<Case> cases = {
      {"everything here: only manifest and signature",
       {{"index.html", "a", 3000}, {"app.js", "b", 4000}},
       {"a", "b"},
       100,
       89,
       10000,
       {},
       {"index.html", "app.js"},
       {},
       189,
       false},
      {"one changed file",
       {{"index.html", "a", 3000}, {"app.js", "c", 4000}},
       {"a", "b"},
       100,
       89,
       10000,
       {"app.js"},
       {"index.html"},
       {},
       4189,
       false},
      {"two paths, one new content: fetched once",
       {{"a.js", "x", 1000}, {"b.js", "x", 1000}, {"index.html", "a", 10}},
       {"a"},
       100,
       89,
       10000,
       {"a.js"},
       {"index.html"},
       {{"b.js", "a.js"}},
       1189,
       false},
      {"two paths, content here: both copied",
       {{"a.js", "a", 1000}, {"b.js", "a", 1000}},
       {"a"},
       100,
       89,
       10000,
       {},
       {"a.js", "b.js"},
       {},
       189,
       false},
      {"exactly half the archive: still file by file",
       {{"index.html", "n", 4811}},
       {},
       100,
       89,
       10000,
       {"index.html"},
       {},
       {},
       5000,
       false},
      {"one byte over half: the archive",
       {{"index.html", "n", 4812}},
       {},
       100,
       89,
       10000,
       {"index.html"},
       {},
       {},
       5001,
       true},
      {"odd archive size: half is rounded down",
       {{"index.html", "n", 311}},
       {},
       100,
       89,
       1001,
       {"index.html"},
       {},
       {},
       500,
       false},
      {"odd archive size, one more",
       {{"index.html", "n", 312}},
       {},
       100,
       89,
       1001,
       {"index.html"},
       {},
       {},
       501,
       true},
      {"nothing here: a very different release",
       {{"index.html", "n", 3000}, {"app.js", "m", 4000}},
       {},
       100,
       89,
       10000,
       {"index.html", "app.js"},
       {},
       {},
       7189,
       true},
      {"listed sizes that overflow saturate",
       {{"a", "n", max}, {"b", "m", 5}},
       {},
       100,
       89,
       max,
       {"a", "b"},
       {},
       {},
       max,
       true},
      {"empty manifest list", {}, {}, 100, 89, 10000, {}, {}, {}, 189, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FileEntry> files;
    // Built in case order, so the indexes the plan returns point back into this vector.
    for (const auto& f : c.files) files.push_back({f.path, f.sha, f.size});
    LocalIndex local;
    // Each digest held locally gets the path "/local/<digest>", which lets the check at 188
    // confirm that a copy's source carries that file's own digest.
    for (const auto& s : c.local) local[s] = LocalFile{.path = "/local/" + s, .embedded = {}};
    const DeltaPlan plan = plan_delta(files, local, c.manifest, c.signature, c.archive);
    std::vector<std::string> fetch, copy;
    std::vector<std::pair<std::string, std::string>> same;
    // plan.fetch holds indexes into files, not paths.
    for (auto i : plan.fetch) fetch.push_back(files[i].path);
    for (const auto& cp : plan.copy) {
      copy.push_back(files[cp.file].path);
      EXPECT_EQ(cp.from.path, "/local/" + files[cp.file].sha256);
    }
    // In the duplicate case both a.js and b.js have content "x". a.js is fetched once (189 + 1000
    // = 1189) and b.js is recorded as taking a.js's download.
    for (const auto& s : plan.same) same.emplace_back(files[s.file].path, files[s.as].path);
    EXPECT_EQ(fetch, c.fetch);
    EXPECT_EQ(copy, c.copy);
    EXPECT_EQ(same, c.same);
    EXPECT_EQ(plan.fetch_bytes, c.fetch_bytes);
    EXPECT_EQ(plan.full_archive, c.full);
  }
}

// A table of embedded files, as the generator lays them out (only `files` is read here).
struct TestTable {
  // Brotli streams, one per path in map order. This vector and digests are filled completely
  // before any entry of files is made.
  std::vector<std::string> compressed;
  std::vector<std::string> digests;
  // Built in a second pass, once compressed and digests have stopped growing, so no later
  // push_back can move the strings the entries are made from.
  std::vector<assets::EmbeddedFile> files;
  assets::EmbeddedAssetTable table{};

  explicit TestTable(const std::map<std::string, std::string>& by_path) {
    for (const auto& [path, bytes] : by_path) {
      // The buffer is sized for the worst case Brotli reports, plus slack. size goes in as the
      // capacity and comes out as the length written.
      std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
      std::size_t size = out.size();
      EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                                        reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                                        reinterpret_cast<std::uint8_t*>(out.data())));
      // Trims to the stream actually produced, so the stored bytes are exactly one brotli stream.
      out.resize(size);
      compressed.push_back(std::move(out));
      // The digest is taken over the uncompressed bytes, the same form a manifest lists.
      digests.push_back(sha_hex(bytes));
    }
    std::size_t i = 0;
    // Iterates the same ordered map again, so i lines up with the entries pushed in the first
    // loop.
    for (const auto& [path, bytes] : by_path) {
      files.push_back({path, compressed[i], digests[i]});
      ++i;
    }
    table.files = files;
  }
};

// The sources are read in order and the first one that lists a digest wins. "shared" maps to
// 1.0.0's a.js, not 2.0.0's b/c.js. "dee" maps to 2.0.0's d.js, not the embedded /d.js. The
// missing directory and the unparsable manifest add nothing.
TEST(DeltaLocalFiles, IndexedFromInstalledManifestsThenTheEmbeddedTable) {
  TempDir tmp;
  BundleSpec first{.version = "1.0.0", .files = {{"index.html", "one"}, {"a.js", "shared"}}};
  BundleSpec second{.version = "2.0.0",
                    .files = {{"index.html", "two"}, {"b/c.js", "shared"}, {"d.js", "dee"}}};
  make_bundle(tmp.path() / "1.0.0", first, dev_private_key());
  make_bundle(tmp.path() / "2.0.0", second, dev_private_key());
  write_file(tmp.path() / "broken" / "manifest.json", "{not json");
  // Map order puts "/d.js" before "/index.html", so the embedded "/index.html" stream is
  // compressed[1].
  TestTable embedded(std::map<std::string, std::string>{{"/index.html", "embedded"}, {"/d.js", "dee"}});

  auto index = index_local_files(LocalSources{.bundle_dirs = {tmp.path() / "1.0.0", tmp.path() / "missing",
                                                              tmp.path() / "broken", tmp.path() / "2.0.0"},
                                              .embedded = &embedded.table});
  const std::map<std::string, LocalFile> expected = {
      {sha_hex("one"), {tmp.path() / "1.0.0/www/index.html", {}}},
      {sha_hex("shared"), {tmp.path() / "1.0.0/www/a.js", {}}},  // the first source that lists it
      {sha_hex("two"), {tmp.path() / "2.0.0/www/index.html", {}}},
      {sha_hex("dee"), {tmp.path() / "2.0.0/www/d.js", {}}},
      {sha_hex("embedded"), {{}, embedded.compressed[1]}},
  };
  // Copied into an ordered map so the comparison does not depend on the index's own iteration
  // order.
  const std::map<std::string, LocalFile> got(index.begin(), index.end());
  EXPECT_EQ(got, expected);
  // The index holds the embedded file's brotli stream, which decodes to the listed bytes.
  EXPECT_EQ(assets::brotli_decode(index.at(sha_hex("embedded")).embedded), "embedded");
}

// ---------------------------------------------------------------------------------------------
// Installs against a loopback HTTPS bundle host

// Text that gzip cannot shrink much, so the archive is about as large as the files in it.
std::string noise(std::size_t n) {
  // Exactly 64 symbols, so x % 64 picks each one.
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(n, ' ');
  // A fixed seed makes the text depend only on n, so bundles and their digests are the same on
  // every run.
  std::uint64_t x = 88172645463325252ull;
  for (auto& c : out) {
    // Three shift-xor steps of an xorshift generator advance the 64-bit state once per character.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = kAlphabet[x % 64];
  }
  return out;
}

// Every route is served under this prefix. The pointer's URLs are relative ("1.60.0.tar.gz",
// "1.60.0/manifest.json"), and the tests expect them to be requested under it.
constexpr std::string_view kDir = "/trovana-production-catalog/ota/production-global/";

// Fixture for delta installs. lib.js is 20000 bytes of noise, so the archive is large and fetching
// only the changed app.js stays far below half of it.
class DeltaInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ota_ = tmp_.path() / "ota";
    // 1.59.0 is installed; 1.60.0 changes one script.
    old_spec_.version = "1.59.0";
    old_spec_.created_at = "2030-02-01T00:00:00.000Z";
    old_spec_.files = {{"index.html", "<!doctype html><script>window.booted = true;</script>"},
                       {"assets/app.js", "console.log('app 1.59');"},
                       {"assets/lib.js", noise(20000)},
                       {"assets/style.css", "body { color: red }"}};
    make_bundle(ota_ / "1.59.0", old_spec_, dev_private_key());
    // Starts as a copy of the old spec so every file except app.js has the same content and
    // digest, and can be copied from 1.59.0.
    new_spec_ = old_spec_;
    new_spec_.version = "1.60.0";
    new_spec_.created_at = "2030-03-01T00:00:00.000Z";
    new_spec_.files["assets/app.js"] = "console.log('app 1.60');";
    // Sets up the host routes and bundle_ for 1.60.0. Tests that change new_spec_ call publish
    // again.
    publish(new_spec_);
  }

  std::string path_of(std::string_view rest) const { return std::string(kDir) + std::string(rest); }
  std::string pointer_url() const { return server_.url(path_of("latest.json"), "localhost"); }

  // Serves the archive, the manifest and its signature, and every file of the bundle in the store.
  void publish(const BundleSpec& spec) {
    // A separate source directory per version. The manifest and signature written there are the
    // exact bytes the host serves.
    const stdfs::path src = tmp_.path() / ("src-" + spec.version);
    archive_ = make_archive(src, spec);
    manifest_ = read_file(src / "manifest.json");
    signature_ = read_file(src / "manifest.sig");
    server_.serve(path_of(spec.version + ".tar.gz"), archive_);
    server_.serve(path_of(spec.version + "/manifest.json"), manifest_);
    server_.serve(path_of(spec.version + "/manifest.sig"), signature_);
    // Store objects are named by content digest, so two files with equal bytes share one route.
    for (const auto& [path, bytes] : spec.files) server_.serve(path_of("files/" + sha_hex(bytes)), bytes);
    // The pointer's digests and sizes are taken from the bytes actually served. Tests that want a
    // mismatch edit a copy of this or replace a route.
    bundle_ = PointerBundle{.bundle_version = spec.version,
                            .created_at = spec.created_at,
                            .url = spec.version + ".tar.gz",
                            .sha256 = sha_hex(archive_),
                            .size = archive_.size(),
                            .native_api_level = spec.native_api_level,
                            .delta = PointerDelta{.manifest_url = spec.version + "/manifest.json",
                                                  .manifest_sha256 = sha_hex(manifest_),
                                                  .manifest_size = manifest_.size(),
                                                  .signature_url = spec.version + "/manifest.sig",
                                                  .signature_sha256 = sha_hex(signature_),
                                                  .signature_size = signature_.size(),
                                                  .files_url = "files/"}};
  }

  // Each install builds a fresh client that trusts the test CA so the loopback HTTPS host is
  // accepted. timeout is the per-request limit the client is given.
  Status install(const PointerBundle& b, const LocalSources& local,
                 std::chrono::seconds timeout = std::chrono::seconds(20)) {
    http::Client client(http::ClientOptions{.user_agent = "Trovana/1.58.0 (OTA)",
                                            .timeout = timeout,
                                            .connect_timeout = std::chrono::seconds(5),
                                            .extra_ca_file = TestCa::ca_file().string()});
    return install_bundle(client, ota_, pointer_url(), b, dev_public_key_b64(), local);
  }
  // Only 1.59.0 as a source and no embedded table, unless a test adds one.
  LocalSources installed() const {
    return LocalSources{.bundle_dirs = {ota_ / "1.59.0"}, .embedded = nullptr};
  }

  // Paths requested since `from`, in order.
  std::vector<std::string> requested(std::size_t from = 0) const {
    std::vector<std::string> out;
    auto all = server_.requests();
    for (std::size_t i = from; i < all.size(); ++i) out.push_back(all[i].path);
    return out;
  }
  // The store route for a file's content in the new spec. at() throws if the path is not in
  // new_spec_.
  std::string object(const std::string& path) const {
    return path_of("files/" + sha_hex(new_spec_.files.at(path)));
  }

  // Checks that the 1.60.0 bundle verifies, holds the served manifest and signature, and that each
  // file matches byte for byte with nothing left behind in ota_. source_kept is false where the
  // test itself deleted 1.59.0.
  void expect_installed(bool source_kept = true) {
    auto v = verify_bundle(ota_ / "1.60.0", dev_public_key_b64());
    ASSERT_TRUE(v) << v.error();
    EXPECT_EQ(read_file(ota_ / "1.60.0/manifest.json"), manifest_);
    EXPECT_EQ(read_file(ota_ / "1.60.0/manifest.sig"), signature_);
    for (const auto& [path, bytes] : new_spec_.files) EXPECT_EQ(read_file(ota_ / "1.60.0/www" / path), bytes);
    EXPECT_EQ(leftovers(ota_), std::vector<std::string>{});
    // The installed bundle it copied from is as it was.
    if (source_kept) {
      EXPECT_TRUE(verify_bundle(ota_ / "1.59.0", dev_public_key_b64()));
    }
  }

  TempDir tmp_;
  LoopbackServer server_{LoopbackServer::Options{.scheme = LoopbackServer::Scheme::Https}};
  stdfs::path ota_;
  BundleSpec old_spec_, new_spec_;
  std::string archive_, manifest_, signature_;
  PointerBundle bundle_;
};

TEST_F(DeltaInstallTest, OneChangedFileIsAllThatIsDownloaded) {
  LogRecorder log;
  auto st = install(bundle_, installed());
  ASSERT_TRUE(st) << st.error();
  // The exact order: manifest, signature, then the single changed object. No archive request is
  // made.
  EXPECT_EQ(requested(), (std::vector<std::string>{path_of("1.60.0/manifest.json"),
                                                   path_of("1.60.0/manifest.sig"), object("assets/app.js")}));
  expect_installed();
  EXPECT_TRUE(log.lines().empty());  // a successful install says no more than the archive's
  // The unchanged file came from the installed bundle, and the new bundle holds it on its own: it
  // outlives the old bundle's removal (as pruning does) and is a regular file, not a link into it.
  const std::string style = read_file(ota_ / "1.59.0/www/assets/style.css");
  // Deleting the source proves the copied style.css does not depend on it.
  stdfs::remove_all(ota_ / "1.59.0");
  EXPECT_FALSE(stdfs::is_symlink(ota_ / "1.60.0/www/assets/style.css"));
  EXPECT_EQ(read_file(ota_ / "1.60.0/www/assets/style.css"), style);
  EXPECT_TRUE(verify_bundle(ota_ / "1.60.0", dev_public_key_b64()));
}

TEST_F(DeltaInstallTest, ASymbolicLinkInAnInstalledBundleIsNeitherLinkedNorFollowed) {
  // The right bytes, but behind a symbolic link: the new bundle gets a downloaded regular file.
  write_file(tmp_.path() / "elsewhere.css", read_file(ota_ / "1.59.0/www/assets/style.css"));
  stdfs::remove(ota_ / "1.59.0/www/assets/style.css");
  // The old bundle's style.css becomes a link to a file holding the right bytes.
  stdfs::create_symlink(tmp_.path() / "elsewhere.css", ota_ / "1.59.0/www/assets/style.css");
  auto st = install(bundle_, installed());
  ASSERT_TRUE(st) << st.error();
  // Sorted, because the order of object downloads is not part of what is checked.
  auto paths = requested(2);
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> expected = {object("assets/app.js"), object("assets/style.css")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(paths, expected);
  // symlink_status inspects the path itself, so a link in the new bundle would fail here instead
  // of being followed.
  EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(ota_ / "1.60.0/www/assets/style.css")));
  EXPECT_EQ(leftovers(ota_), std::vector<std::string>{});
}

TEST_F(DeltaInstallTest, AHostThatCompressesOnTheWayServesTheSameBytes) {
  // The manifest and the changed file gzip-encoded for a client that offers it, as a host whose
  // server compresses JSON and scripts does; the digests are those of the decoded bytes.
  const std::string app = new_spec_.files.at("assets/app.js");
  for (const auto& [route, served] :
       {std::pair{path_of("1.60.0/manifest.json"), manifest_}, std::pair{object("assets/app.js"), app}}) {
    const std::string bytes = served;  // clang 14 (the sanitizer builds) cannot capture a structured binding
    write_file(tmp_.path() / "plain", bytes);
    // Compresses with the system gzip tool, so the encoded body comes from an independent encoder.
    const std::string packed = run("gzip -9 -c '" + (tmp_.path() / "plain").string() + "'");
    // The handler captures bytes and packed by value because it outlives this loop iteration.
    server_.handle(route, [bytes, packed](const trovana::testing::RecordedRequest& r) {
      auto ae = r.headers.find("accept-encoding");
      // Clients that do not mention gzip get the plain bytes, so the test depends on the client
      // offering it.
      if (ae == r.headers.end() || ae->second.find("gzip") == std::string::npos) return Reply{.body = bytes};
      return Reply{.body = packed, .headers = {{"Content-Encoding", "gzip"}}};
    });
  }
  LogRecorder log;
  auto st = install(bundle_, installed());
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(requested(), (std::vector<std::string>{path_of("1.60.0/manifest.json"),
                                                   path_of("1.60.0/manifest.sig"), object("assets/app.js")}));
  // Every request, not just the two rerouted ones, offered an encoding.
  for (const auto& r : server_.requests())
    EXPECT_NE(r.headers.find("accept-encoding"), r.headers.end()) << r.path;
  expect_installed();
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DeltaInstallTest, FilesComeFromTheEmbeddedTableAndDuplicatesAreFetchedOnce) {
  // copy-a and copy-b share content, so the plan fetches it once. Map order puts copy-a first, and
  // copy-a is the object expected.
  new_spec_.files["assets/copy-a.js"] = "a new shared module";
  new_spec_.files["assets/copy-b.js"] = "a new shared module";
  // The embedded table lists these bytes under another path. Matching is by digest, so the file
  // comes from the program and is never requested.
  new_spec_.files["assets/from-program.js"] = "compiled into the program";
  publish(new_spec_);
  TestTable embedded(
      std::map<std::string, std::string>{{"/assets/whatever.js", "compiled into the program"}});
  auto local = installed();
  local.embedded = &embedded.table;
  auto st = install(bundle_, local);
  ASSERT_TRUE(st) << st.error();
  auto paths = requested();
  // The first two requests stay in place; only the object downloads are sorted.
  std::sort(paths.begin() + 2, paths.end());
  std::vector<std::string> expected = {object("assets/app.js"), object("assets/copy-a.js")};
  std::sort(expected.begin(), expected.end());
  expected.insert(expected.begin(), {path_of("1.60.0/manifest.json"), path_of("1.60.0/manifest.sig")});
  EXPECT_EQ(paths, expected);
  expect_installed();
}

TEST_F(DeltaInstallTest, ALocalFileThatChangedOnDiskIsDownloadedInstead) {
  // The bytes on disk no longer match the old manifest's digest for style.css, so that file must
  // be downloaded rather than copied.
  write_file(ota_ / "1.59.0/www/assets/style.css", "body { color: blue }");
  auto st = install(bundle_, installed());
  ASSERT_TRUE(st) << st.error();
  auto paths = requested(2);
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> expected = {object("assets/app.js"), object("assets/style.css")};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(paths, expected);
  // The new bundle has the published red rule, not the changed local bytes.
  EXPECT_EQ(read_file(ota_ / "1.60.0/www/assets/style.css"), "body { color: red }");
  EXPECT_EQ(leftovers(ota_), std::vector<std::string>{});
}

// Each case breaks one step of the file-by-file way. The install must still succeed through the
// archive, requested once and last, with exactly one warning naming the reason.
TEST_F(DeltaInstallTest, EveryFailureFallsBackToTheArchiveOnceWithOneWarning) {
  const std::string app = new_spec_.files.at("assets/app.js");
  const std::string app_url = server_.url(object("assets/app.js"), "localhost");
  // A manifest that is signed and served faithfully but names another build time than the pointer.
  auto other = new_spec_;
  other.created_at = "2030-03-01T00:00:00.001Z";
  const stdfs::path other_dir = tmp_.path() / "other";
  make_bundle(other_dir, other, dev_private_key());
  const std::string other_manifest = read_file(other_dir / "manifest.json");
  const std::string other_signature = read_file(other_dir / "manifest.sig");
  // One signed by a key the program does not trust.
  const stdfs::path foreign_dir = tmp_.path() / "foreign";
  // The same files signed with a freshly generated key the program is not given.
  make_bundle(foreign_dir, new_spec_, generate_key(tmp_.path(), "foreign").pem);
  const std::string foreign_signature = read_file(foreign_dir / "manifest.sig");
  // One whose files add up to more than the unpacked limit.
  auto huge_manifest = nlohmann::ordered_json::parse(manifest_);
  huge_manifest["files"].push_back(
      {{"path", "big.bin"}, {"sha256", std::string(64, 'b')}, {"size", kMaxUnpackedBytes}});
  const std::string huge = huge_manifest.dump();
  write_file(tmp_.path() / "huge.json", huge);
  const std::string huge_signature = openssl_sign(dev_private_key(), tmp_.path() / "huge.json");

  // serve alters routes, change alters the pointer copy, and reason is the text after the
  // warning's fixed prefix. at_most bounds the whole install's duration.
  struct Case {
    std::string what;
    std::function<void()> serve;
    std::function<void(PointerBundle&)> change;
    std::string reason;
    std::chrono::milliseconds at_most{10000};
  };
  auto serve_manifest = [&](const std::string& m, const std::string& sig) {
    server_.serve(path_of("1.60.0/manifest.json"), m);
    server_.serve(path_of("1.60.0/manifest.sig"), sig);
  };
  // Makes the pointer's digests and sizes match a substitute manifest, so the digest check passes
  // and a later check (signature, build time or size) is what fails.
  auto point_at = [&](const std::string& m, const std::string& sig) {
    return [m, sig](PointerBundle& b) {
      b.delta->manifest_sha256 = sha_hex(m);
      b.delta->manifest_size = m.size();
      b.delta->signature_sha256 = sha_hex(sig);
      b.delta->signature_size = sig.size();
    };
  };
  const std::vector<Case> cases = {
      {"damaged object",
       [&] { server_.serve(object("assets/app.js"), trovana::testing::with_changed_byte(app, 3)); }, nullptr,
       "assets/app.js does not match the manifest"},
      {"object one byte short",
       [&] { server_.serve(object("assets/app.js"), trovana::testing::with_missing_bytes(app)); }, nullptr,
       "assets/app.js does not match the manifest"},
      // The rest of an oversized body is held back for 20 s: only stopping at the listed size is quick.
      {"oversized object stops at its listed size",
       [&] {
         // One byte past the listed size is sent before the stall. Finishing under the 5 s bound
         // shows the client stopped reading there instead of waiting out the 20 s.
         server_.serve(object("assets/app.js"), Reply{.body = app + std::string(100000, 'x'),
                                                      .stall_after = app.size() + 1,
                                                      .stall_for = std::chrono::milliseconds(20000)});
       },
       nullptr, "assets/app.js is larger than the manifest lists", std::chrono::milliseconds(5000)},
      {"host without the store", [&] { server_.remove(object("assets/app.js")); }, nullptr,
       "GET " + app_url + ": HTTP status 404 Not Found"},
      {"manifest other than the pointer's digest",
       [&] { serve_manifest(trovana::testing::with_changed_byte(manifest_, 10), signature_); }, nullptr,
       "manifest.json does not match latest.json"},
      {"manifest larger than announced",
       [&] { serve_manifest(manifest_ + std::string(5000, ' '), signature_); }, nullptr,
       "manifest.json is larger than announced"},
      {"signature other than the pointer's digest",
       [&] { serve_manifest(manifest_, trovana::testing::with_changed_byte(signature_, 5)); }, nullptr,
       "manifest.sig does not match latest.json"},
      {"no manifest on the host", [&] { server_.remove(path_of("1.60.0/manifest.json")); }, nullptr,
       "GET " + server_.url(path_of("1.60.0/manifest.json"), "localhost") + ": HTTP status 404 Not Found"},
      {"manifest signed by another key", [&] { serve_manifest(manifest_, foreign_signature); },
       point_at(manifest_, foreign_signature), "signature does not match a trusted key"},
      {"manifest names another build time", [&] { serve_manifest(other_manifest, other_signature); },
       point_at(other_manifest, other_signature), "manifest does not match latest.json"},
      {"files above the unpacked limit", [&] { serve_manifest(huge, huge_signature); },
       point_at(huge, huge_signature), "bundle is too large"},
      {"manifest URL the rule refuses", nullptr,
       [](PointerBundle& b) { b.delta->manifest_url = "http://192.168.1.5/manifest.json"; },
       "refusing URL http://192.168.1.5/manifest.json (https only)"},
      {"store URL the rule refuses", nullptr,
       [](PointerBundle& b) { b.delta->files_url = "https://u@cdn.example/files"; },
       "GET https://u@cdn.example/files/" + sha_hex(app) + ": refusing URL https://u@cdn.example/files/" +
           sha_hex(app) + " (https only)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Clears the previous case's install. The error_code absorbs a missing directory.
    stdfs::remove_all(ota_ / "1.60.0", ec);
    // Restores every route and bundle_ before this case's changes are applied.
    publish(new_spec_);  // every route as published
    if (c.serve) c.serve();
    auto b = bundle_;
    if (c.change) c.change(b);
    // Requests are counted from here, so only this case's requests are checked.
    const auto before = server_.requests().size();
    LogRecorder log;
    const auto start = std::chrono::steady_clock::now();
    auto st = install(b, installed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.at_most);
    ASSERT_TRUE(st) << st.error();
    expect_installed();
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Warn);
    EXPECT_EQ(lines[0].target, "trovana_plugin::ota");
    EXPECT_EQ(lines[0].message, "delta update failed, downloading the full archive: " + c.reason);
    auto paths = requested(before);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), path_of("1.60.0.tar.gz")), 1);
    // Ensures no object or manifest request is made once the archive has been fetched.
    EXPECT_EQ(paths.back(), path_of("1.60.0.tar.gz"));  // nothing of the file-by-file way after it
  }
}

TEST_F(DeltaInstallTest, AFailureOfTheArchiveAfterTheDeltaIsTheArchivesError) {
  server_.remove(object("assets/app.js"));
  // The delta already fails on the missing object, and the archive then fails too.
  server_.serve(path_of("1.60.0.tar.gz"), Reply{.status = 500});
  LogRecorder log;
  auto st = install(bundle_, installed());
  ASSERT_FALSE(st);
  // The returned error is the archive's. The delta's reason shows only in the single log message.
  EXPECT_EQ(st.error(), "GET " + server_.url(path_of("1.60.0.tar.gz"), "localhost") +
                            ": HTTP status 500 Internal Server Error");
  EXPECT_EQ(log.messages().size(), 1u);
  // Neither the target directory nor any temporary leftovers survive the failure.
  EXPECT_FALSE(stdfs::exists(ota_ / "1.60.0"));
  EXPECT_EQ(leftovers(ota_), std::vector<std::string>{});
}

// One attempt has one time limit for all its requests, however many files stall; and an attempt
// told that the file-by-file way failed before for this release asks for the archive alone.
TEST_F(DeltaInstallTest, AnAttemptIsBoundInTimeAndAfterADeltaFailureTakesTheArchiveAlone) {
  // A 60 s request timeout, far above the attempt's 2 s, so only the attempt's limit can end the
  // stalled downloads.
  http::Client client(http::ClientOptions{.user_agent = "Trovana/1.58.0 (OTA)",
                                          .timeout = std::chrono::seconds(60),
                                          .connect_timeout = std::chrono::seconds(5),
                                          .extra_ca_file = TestCa::ca_file().string()});
  // Every file of the store and the archive send a few bytes, then nothing for a minute.
  const auto stall = [&](const std::string& path, const std::string& bytes) {
    // Four bytes, then a 60 s stall, so each download would block without the attempt's limit.
    server_.serve(path, Reply{.body = bytes, .stall_after = 4, .stall_for = std::chrono::milliseconds(60000)});
  };
  for (const auto& [path, bytes] : new_spec_.files) stall(path_of("files/" + sha_hex(bytes)), bytes);
  stall(path_of("1.60.0.tar.gz"), archive_);
  // deadline and time_limit together cover every request of this attempt, delta and archive alike.
  InstallAttempt attempt{.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2),
                         .time_limit = std::chrono::seconds(2)};
  const auto start = std::chrono::steady_clock::now();
  auto st = install_bundle(client, ota_, pointer_url(), bundle_, dev_public_key_b64(), installed(), attempt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("the install took longer than 2 s"), std::string::npos) << st.error();
  // delta_failed is set on the attempt so the next one can skip the file-by-file way.
  EXPECT_TRUE(attempt.delta_failed);
  EXPECT_FALSE(stdfs::exists(ota_ / "1.60.0"));
  EXPECT_EQ(leftovers(ota_), std::vector<std::string>{});

  // The next attempt: the archive only, served well now.
  server_.serve(path_of("1.60.0.tar.gz"), archive_);
  const auto before = server_.requests().size();
  // archive_only leads straight to the archive: only it is requested, and delta_failed stays
  // false.
  InstallAttempt archive_only{.archive_only = true};
  auto again = install_bundle(client, ota_, pointer_url(), bundle_, dev_public_key_b64(), installed(), archive_only);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(requested(before), std::vector<std::string>{path_of("1.60.0.tar.gz")});
  EXPECT_FALSE(archive_only.delta_failed);
  expect_installed();
}

TEST_F(DeltaInstallTest, TheArchiveIsChosenUpFrontWhenTooLittleIsHere) {
  // Nothing on this device to copy from: every file would be downloaded, more than half the archive.
  std::error_code ec;
  // With no installed bundle, every file must be fetched. manifest + signature + all file sizes
  // (including 20000 of noise) exceeds half an archive of about that size, so the plan picks the
  // archive after reading the manifest.
  stdfs::remove_all(ota_ / "1.59.0", ec);
  LogRecorder log;
  auto st = install(bundle_, installed());
  ASSERT_TRUE(st) << st.error();
  expect_installed(false);
  EXPECT_EQ(requested(),
            (std::vector<std::string>{path_of("1.60.0/manifest.json"), path_of("1.60.0/manifest.sig"),
                                      path_of("1.60.0.tar.gz")}));
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Info);
  std::uint64_t files = 0;
  for (const auto& [path, bytes] : new_spec_.files) files += bytes.size();
  // The logged numbers are manifest plus signature plus the summed file sizes, against the
  // archive's size.
  EXPECT_EQ(lines[0].message, "OTA: " + std::to_string(manifest_.size() + signature_.size() + files) +
                                  " of " + std::to_string(archive_.size()) +
                                  " bytes would be downloaded file by file, downloading the full archive");
}

TEST_F(DeltaInstallTest, AnIgnoredDeltaIsNamedOnceAndTheArchiveUsed) {
  auto b = bundle_;
  // A pointer whose delta was dropped while parsing carries only the reason, and no manifest or
  // signature is requested.
  b.delta.reset();
  b.delta_ignored = "missing field `filesUrl`";
  LogRecorder log;
  auto st = install(b, installed());
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(requested(), std::vector<std::string>{path_of("1.60.0.tar.gz")});
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].message, "OTA: the delta of latest.json is ignored: missing field `filesUrl`");
}

// A whole check: the pointer's delta travels inside the signed text, the bundles to copy from come
// from the state, and what the check reports, saves and logs is what an archive install gives.
TEST_F(DeltaInstallTest, ACheckInstallsFileByFileWithTheArchivesOutcome) {
  // pointer_json's text is parsed, and the delta is added under the camelCase keys before signing,
  // so it is covered by the signature.
  auto pointer = nlohmann::ordered_json::parse(
      publish::pointer_json({.issued_at = "2030-03-02T00:00:00.000Z", .bundle = bundle_}));
  pointer["bundle"]["delta"] = {{"manifestUrl", bundle_.delta->manifest_url},
                                {"manifestSha256", bundle_.delta->manifest_sha256},
                                {"manifestSize", bundle_.delta->manifest_size},
                                {"signatureUrl", bundle_.delta->signature_url},
                                {"signatureSha256", bundle_.delta->signature_sha256},
                                {"signatureSize", bundle_.delta->signature_size},
                                {"filesUrl", bundle_.delta->files_url}};
  const std::string text = pointer.dump();
  auto sig = publish::sign(read_file(dev_private_key()), text);
  ASSERT_TRUE(sig) << sig.error();
  // The host serves the signed text and its signature together as latest.json.
  server_.serve(path_of("latest.json"), publish::envelope_json(text, *sig));

  auto plugin = std::make_shared<PluginState>(PluginSettings{});
  // A confirmed active 1.59.0 slot, matching the bundle on disk under ota_.
  plugin->state.active =
      Slot{.version = "1.59.0", .created_at = old_spec_.created_at, .confirmed = true, .boots = 0};
  CheckContext c;
  c.ota_dir = [this] { return std::optional<stdfs::path>(ota_); };
  c.pointer_url = pointer_url();
  c.channel = "production-global";
  c.app_version = "1.58.0";
  c.embedded = BundleMeta{"1.58.0", "2030-01-01T00:00:00.000Z"};
  c.trusted_key = dev_public_key_b64();
  c.http = check_http_options("1.58.0", 20, 5, TestCa::ca_file().string());
  c.plugin = plugin;
  // A fixed clock keeps the saved state reproducible.
  c.now = [] { return std::uint64_t{1'900'000'000}; };

  LogRecorder log;
  auto r = check_for_update(c, true);
  ASSERT_TRUE(r) << r.error();
  // The outcome text is the one an archive install reports.
  EXPECT_EQ(*r, "bundle 1.60.0 runs from the next start");
  EXPECT_EQ(requested(), (std::vector<std::string>{path_of("latest.json"), path_of("1.60.0/manifest.json"),
                                                   path_of("1.60.0/manifest.sig"), object("assets/app.js")}));
  expect_installed();
  ASSERT_TRUE(plugin->state.pending);
  // The new release waits as an unconfirmed pending slot with no boots yet.
  EXPECT_EQ(std::get<Slot>(*plugin->state.pending),
            (Slot{.version = "1.60.0", .created_at = new_spec_.created_at, .confirmed = false, .boots = 0}));
  // The state saved under ota_ equals the state in memory.
  EXPECT_EQ(load_state(ota_), plugin->state);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Info);
  EXPECT_EQ(lines[0].message, "OTA check: bundle 1.60.0 runs from the next start");
}

}  // namespace
}  // namespace trovana::ota
