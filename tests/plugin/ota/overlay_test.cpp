/*
 * Tests AssetOverlay, which wraps an inner asset provider and, once setup has run on an app,
 * serves either that inner (embedded) bundle or a downloaded bundle from the OTA directory. The
 * fixture builds a MapProvider with two files and one CSP hash, and a PluginState that trusts a
 * freshly generated key, then hands both to the overlay. install_bundle writes a bundle signed
 * with that key and a state.json naming it. Each test calls setup with a FakeApp, which fills
 * state_->served, then checks get, csp_hashes and list_files against the choice; one test shows
 * what requests made before setup get.
 */
#include "plugin/ota/overlay.hpp"

#include <gtest/gtest.h>

#include "support/map_provider.hpp"
#include "plugin/ota/decide.hpp"
#include "plugin/ota/store.hpp"
#include "plugin/ota/support.hpp"
#include "support/fake_app.hpp"

namespace trovana::ota {
namespace {

namespace t = trovana::ota::testing;
namespace pt = trovana::testing;
namespace stdfs = std::filesystem;
using assets::AssetPath;

constexpr const char* kHello = "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='";

class Overlay : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new key for every test; its public half becomes trusted_key, so bundles signed with
    // key_.pem are the ones the plugin accepts.
    key_ = t::generate_key(tmp_.path(), "signer");
    auto inner = std::make_unique<pt::MapProvider>();
    inner->files = {{"/index.html", "embedded index"}, {"/only-embedded.js", "e"}};
    inner->hashes = {{"/index.html", {"'sha256-embedded'"}}};
    // Raw pointer taken before ownership moves into the overlay; it stays valid as long as
    // overlay_ lives and lets tests read setups.
    inner_ = inner.get();
    PluginSettings s;
    // The embedded bundle's version and creation time, the bundle served when nothing downloaded
    // is chosen.
    s.embedded = {"4.0.0", "2030-01-01T00:00:00.000Z"};
    s.app_version = "1.58.0";
    s.trusted_key = key_.public_b64;
    state_ = std::make_shared<PluginState>(std::move(s));
    overlay_ = std::make_unique<AssetOverlay>(std::move(inner), state_);
  }

  // Installs bundle 4.13.0 as the confirmed active bundle in <tmp>/data/ota.
  void install_bundle() {
    t::BundleSpec spec;
    spec.version = "4.13.0";
    spec.created_at = "2030-02-01T00:00:00.000Z";
    spec.files = {{"index.html", "<script>alert('Hello, world.');</script>"},
                  {"assets/app.js", "app()"},
                  {"deep/page.html", "<p>no scripts</p>"}};
    (void)t::make_bundle(ota() / "4.13.0", spec, key_.pem);
    // Written after make_bundle has signed the manifest, so this file is on disk under www but not
    // listed; the serving test expects it to be refused.
    t::write_file(ota() / "4.13.0" / "www" / "unlisted.js", "not in the manifest");
    State st;
    st.active = Slot{"4.13.0", "2030-02-01T00:00:00.000Z", true, 0};
    // Serialised with write_state so the start decision reads it exactly as a state the plugin
    // saved itself.
    t::write_file(ota() / "state.json", write_state(st));
  }
  stdfs::path data() const { return tmp_.path() / "data"; }
  stdfs::path ota() const { return data() / "ota"; }

  // Declared first so it is destroyed last, after the overlay and state that refer to files inside
  // it.
  t::TempDir tmp_;
  t::KeyPair key_;
  pt::MapProvider* inner_ = nullptr;
  std::shared_ptr<PluginState> state_;
  std::unique_ptr<AssetOverlay> overlay_;
};

TEST_F(Overlay, ServesTheDownloadedBundleOnlyForListedPaths) {
  install_bundle();
  pt::FakeApp app(data());
  overlay_->setup(app);
  // The inner provider is still set up exactly once even though the downloaded bundle is served.
  EXPECT_EQ(inner_->setups, 1);
  ASSERT_TRUE(std::holds_alternative<DownloadedBundle>(*state_->served.get()));

  struct Case {
    const char* path;
    std::optional<std::string> bytes;
  } cases[] = {
      {"/index.html", "<script>alert('Hello, world.');</script>"},
      {"index.html", "<script>alert('Hello, world.');</script>"},
      {"//assets/app.js", "app()"},
      {"/deep/page.html", "<p>no scripts</p>"},
      {"/only-embedded.js", std::nullopt},  // no fallback to the embedded bundle per file
      {"/unlisted.js", std::nullopt},       // on disk but not in the manifest
      {"/assets/../index.html", std::nullopt},
      {"/manifest.json", std::nullopt},
      {"/../manifest.json", std::nullopt},
      {"/", std::nullopt},
      {"/INDEX.html", std::nullopt},
  };
  // The cases show the path rules: a missing or doubled leading slash still resolves, ".."
  // segments, "/", manifest.json outside www and other letter case all give nothing.
  for (const auto& c : cases) EXPECT_EQ(overlay_->get(AssetPath(c.path)), c.bytes) << c.path;

  // The hash comes from the downloaded index.html, never from the embedded hashes; a page without
  // inline scripts and a script file both give an empty list.
  EXPECT_EQ(overlay_->csp_hashes(AssetPath("/index.html")), std::vector<std::string>{kHello});
  EXPECT_EQ(overlay_->csp_hashes(AssetPath("//index.html")), std::vector<std::string>{kHello});
  EXPECT_EQ(overlay_->csp_hashes(AssetPath("/deep/page.html")), std::vector<std::string>{});
  EXPECT_EQ(overlay_->csp_hashes(AssetPath("/INDEX.html")), std::vector<std::string>{});
  EXPECT_EQ(overlay_->csp_hashes(AssetPath("/assets/app.js")), std::vector<std::string>{});

  std::map<std::string, std::string> listed;
  // Only manifest entries are listed, so unlisted.js is absent although it sits on disk.
  for (auto& [p, b] : overlay_->list_files()) listed[p.str()] = b;
  EXPECT_EQ(listed,
            (std::map<std::string, std::string>{{"/index.html", "<script>alert('Hello, world.');</script>"},
                                                {"/assets/app.js", "app()"},
                                                {"/deep/page.html", "<p>no scripts</p>"}}));
}

TEST_F(Overlay, FilesAreReadFromDiskOnEveryRequest) {
  install_bundle();
  pt::FakeApp app(data());
  overlay_->setup(app);
  // Started after setup, so only what later requests log is recorded.
  t::LogRecorder logs;
  stdfs::remove(ota() / "4.13.0" / "www" / "assets" / "app.js");
  EXPECT_EQ(overlay_->get(AssetPath("/assets/app.js")), std::nullopt);
  auto listed = overlay_->list_files();
  // Three files are listed in the manifest; the one removed from disk is left out and the other
  // two remain.
  EXPECT_EQ(listed.size(), 2u) << "an unreadable file is skipped";
  // Served as it is now on disk: nothing is cached (verification happened at start).
  t::write_file(ota() / "4.13.0" / "www" / "index.html", "changed");
  EXPECT_EQ(overlay_->get(AssetPath("/index.html")), "changed");
  // Neither the missing file nor the changed one produces a log line.
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(Overlay, EmbeddedServingPassesEverythingThrough) {
  // Without state.json the decision picks the embedded bundle, and every call goes to the inner
  // provider unchanged.
  pt::FakeApp app(data());  // fresh install: nothing downloaded
  overlay_->setup(app);
  ASSERT_TRUE(std::holds_alternative<EmbeddedBundle>(*state_->served.get()));
  EXPECT_EQ(overlay_->get(AssetPath("/index.html")), "embedded index");
  EXPECT_EQ(overlay_->get(AssetPath("/only-embedded.js")), "e");
  EXPECT_EQ(overlay_->csp_hashes(AssetPath("/index.html")), std::vector<std::string>{"'sha256-embedded'"});
  EXPECT_EQ(overlay_->list_files().size(), 2u);
}

TEST_F(Overlay, RequestBeforeTheDecisionWarnsOnceAndKeepsEmbedded) {
  install_bundle();
  // Snapshot used to prove that an early request writes nothing to the state file.
  const std::string before = t::read_file(ota() / "state.json");
  t::LogRecorder logs;
  EXPECT_EQ(overlay_->get(AssetPath("/index.html")), "embedded index");
  EXPECT_EQ(overlay_->csp_hashes(AssetPath("/index.html")), std::vector<std::string>{"'sha256-embedded'"});
  pt::FakeApp app(data());
  overlay_->setup(app);  // the decision finds the cell filled
  // Still embedded after setup although a confirmed bundle is installed, and the two early calls
  // together yield a single warning.
  EXPECT_EQ(overlay_->get(AssetPath("/index.html")), "embedded index");
  EXPECT_EQ(logs.messages(), std::vector<std::string>{
                                 "OTA: asset request before the start decision; using the embedded bundle"});
  EXPECT_EQ(t::read_file(ota() / "state.json"), before);
}

TEST_F(Overlay, NoDataDirectoryServesEmbeddedSilently) {
  t::LogRecorder logs;
  // The FakeApp gets a failure instead of a data directory path.
  pt::FakeApp app(fail("no home"));
  overlay_->setup(app);
  EXPECT_TRUE(std::holds_alternative<EmbeddedBundle>(*state_->served.get()));
  EXPECT_EQ(overlay_->get(AssetPath("/index.html")), "embedded index");
  EXPECT_TRUE(logs.lines().empty())
      << "the plugin's setup hook reports a missing data directory, not the overlay";
}

}  // namespace
}  // namespace trovana::ota
