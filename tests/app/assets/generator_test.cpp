// The build-time generator on a bundle with awkward names and bytes, and the map layout it uses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>

#include <unistd.h>

#include "app/assets/embedded.hpp"
#include "app/assets/phf_build.hpp"
#include "common/fs.hpp"

namespace trovana::assets {

const EmbeddedAssetTable& fixture_asset_table();  // generated from tests/app/assets/fixture-bundle

namespace {

namespace stdfs = std::filesystem;

// The fixture bundle lives under the directory named by the source-directory environment variable,
// or under the working directory when it is unset.
stdfs::path fixture_dir() {
  const char* src = std::getenv("TROVANA_SOURCE_DIR");
  return stdfs::path(src ? src : ".") / "tests" / "app" / "assets" / "fixture-bundle";
}

// The same 'sha256-<base64>' source as in the embedded tests, hashed from a temp file named with
// the process id; when popen fails the output stays empty and the -1 status fails the test.
std::string openssl_source(std::string_view bytes) {
  const stdfs::path tmp =
      stdfs::temp_directory_path() / ("trovana-generator-test-" + std::to_string(::getpid()));
  EXPECT_TRUE(fs::write_file_atomic(tmp, tmp.string() + ".tmp", bytes).has_value());
  std::string out;
  FILE* pipe =
      popen(("openssl dgst -sha256 -binary '" + tmp.string() + "' | openssl base64 -A").c_str(), "r");
  char buf[256];
  std::size_t n;
  while (pipe && (n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  EXPECT_EQ(pipe ? pclose(pipe) : -1, 0);
  stdfs::remove(tmp);
  return "'sha256-" + out + "'";
}

TEST(Generator, AwkwardNamesAndBytesSurvive) {
  std::map<std::string, std::string> disk;
  for (const auto& e : stdfs::recursive_directory_iterator(fixture_dir())) {
    if (e.is_regular_file()) {
      // An unreadable file becomes "?", so it cannot equal its decoded entry and fails below.
      disk["/" + e.path().lexically_relative(fixture_dir()).generic_string()] =
          fs::read_file(e.path()).value_or("?");
    }
  }
  ASSERT_GE(disk.size(), 12u);
  ASSERT_TRUE(disk.contains("/trigraph?\?=.css"));
  ASSERT_TRUE(
      disk.contains("/\xC3\xBCn\xC3\xAF"
                    "c\xC3\xB6"
                    "d\xC3\xA9/\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.js"));
  const auto& table = fixture_asset_table();
  EXPECT_EQ(table.files.size(), disk.size());
  auto provider = make_table_provider(table);
  for (const auto& [path, bytes] : disk) {
    SCOPED_TRACE(path);
    const auto got = provider->get(AssetPath(path));
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(*got == bytes);
  }
  EXPECT_GT(find_file(table, "/noise.bin")->compressed.size(), 4096u);  // decoded in several pieces
  // Provider lookup is exact: "/what" does not fall back to "/what?.html", and "%20" is not
  // decoded.
  EXPECT_EQ(provider->get(AssetPath("/what")), std::nullopt);
  EXPECT_EQ(provider->get(AssetPath("/space%20name.txt")), std::nullopt);
}

TEST(Generator, HashesOfScriptsAndPages) {
  const auto& table = fixture_asset_table();
  // Globals are the two ".js" files in byte order of their paths: "/p" sorts before the non-ASCII
  // first byte of the other path.
  const std::vector<std::string> globals(table.global_script_hashes.begin(),
                                         table.global_script_hashes.end());
  const std::vector<std::string> expected_globals = {
      openssl_source(fs::read_file(fixture_dir() / "plain.js").value()),
      openssl_source(fs::read_file(fixture_dir() /
                                   "\xC3\xBCn\xC3\xAF"
                                   "c\xC3\xB6"
                                   "d\xC3\xA9" /
                                   "\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.js")
                         .value()),
  };
  EXPECT_EQ(globals, expected_globals);
  // The upper-case element with CR LF line ends is hashed as the browser sees it (LF), the one
  // with a src and no content adds nothing, the module script counts.
  const EmbeddedPage* page = find_page(table, "/what?.html");
  ASSERT_NE(page, nullptr);
  const std::vector<std::string> hashes(page->hashes.begin(), page->hashes.end());
  EXPECT_EQ(hashes, (std::vector<std::string>{openssl_source("a();\nb();"),
                                              openssl_source("\nimport \"./plain.js\";\n")}));
  // find_page answers only pages, so a script's path has no entry.
  EXPECT_EQ(find_page(table, "/plain.js"), nullptr);
  EXPECT_EQ(find_page(table, "what?.html"), nullptr);  // keys are AssetPaths
}

// Returns n distinct keys in sorted order, each "/" plus 0 to 40 uniformly random bytes, NUL and
// non-UTF-8 bytes included. The set drops duplicates and the loop draws until n remain, so a
// zero-length draw gives the key "/" at most once.
std::vector<std::string> random_keys(std::size_t n, std::mt19937_64& rng) {
  std::set<std::string> keys;
  std::uniform_int_distribution<int> len(0, 40), byte(0, 255);
  while (keys.size() < n) {
    std::string k(static_cast<std::size_t>(len(rng)), '\0');
    for (auto& c : k) c = static_cast<char>(byte(rng));
    keys.insert("/" + k);
  }
  return {keys.begin(), keys.end()};
}

TEST(PerfectHash, EveryKeyFindsItsOwnSlot) {
  // A fixed seed makes every run build the same keys.
  std::mt19937_64 rng(775);
  for (std::size_t n : {1u, 2u, 3u, 5u, 6u, 11u, 64u, 775u, 3000u}) {
    SCOPED_TRACE(n);
    const auto keys = random_keys(n, rng);
    const auto layout = phf::build(keys);
    ASSERT_TRUE(layout.has_value());
    // The table the program carries stays smaller than the keys it maps.
    EXPECT_GE(layout->displacements.size(), 1u);
    // At most n / 2 displacements and never fewer than one; e.g. n = 775 allows 387, and n = 1, 2
    // or 3 allows 1.
    EXPECT_LE(layout->displacements.size(), std::max<std::size_t>(1, n / 2));
    std::vector<bool> used(n, false);
    // order must be a permutation of 0 to n - 1: every value in range and none repeated.
    for (std::size_t slot = 0; slot < n; ++slot) {
      ASSERT_LT(layout->order[slot], n);
      EXPECT_FALSE(used[layout->order[slot]]);
      used[layout->order[slot]] = true;
    }
    for (std::size_t slot = 0; slot < n; ++slot) {
      const std::string& key = keys[layout->order[slot]];
      // Looking up each key must return the slot the build gave it.
      EXPECT_EQ(phf::find(layout->key, layout->displacements, n, key), slot);
    }
    // Same keys, same layout: the generated source does not change between builds.
    const auto again = phf::build(keys);
    EXPECT_EQ(again->key, layout->key);
    EXPECT_EQ(again->order, layout->order);
  }
}

TEST(PerfectHash, EdgeCases) {
  EXPECT_TRUE(phf::build({})->order.empty());
  EXPECT_FALSE(phf::build({"/a", "/b", "/a"}).has_value());  // duplicates cannot be placed
  // Keys that differ only after an embedded NUL must still get three distinct slots, so lookup
  // must take each key's full length into account.
  const std::vector<std::string> nul_keys = {std::string("/a\0b", 4), std::string("/a\0c", 4), "/a"};
  const auto layout = phf::build(nul_keys);
  ASSERT_TRUE(layout.has_value());
  std::set<std::size_t> slots;
  for (const auto& k : nul_keys) slots.insert(phf::find(layout->key, layout->displacements, 3, k));
  EXPECT_EQ(slots.size(), 3u);
}

}  // namespace
}  // namespace trovana::assets
