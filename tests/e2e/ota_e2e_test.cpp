// The real program with a downloaded bundle waiting in its data directory: served at the next start
// with its own script hashes, confirmed by its page, or rolled back when it never confirms.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/harness.hpp"
#include "plugin/ota/model.hpp"
#include "plugin/ota/store.hpp"
#include "plugin/ota/support.hpp"

namespace trovana::e2e {
namespace {

namespace t = trovana::ota::testing;
namespace stdfs = std::filesystem;

// One creation time shared by the scheduled pending slot and the expected slots, so the tests can
// compare whole Slot values.
constexpr const char* kCreated = "2099-01-01T00:00:00.000Z";

// A page whose inline scripts only run when the served policy carries their hashes. One of them
// adds a script of its own, whose hash no policy lists: it must not run.
std::string page(const std::string& version, bool reports_ready) {
  // The first inline script sets otaInline to the version, which shows the bundle's page script
  // ran. The second adds a script and then sets otaInserted, so otaInserted true with otaUnlisted
  // null shows the added script was blocked.
  std::string html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>OTA " + version +
                     "</title>\n" + "<script>window.otaInline = \"" + version + "\";</script>\n" +
                     "<script>const unlisted = document.createElement('script');\n"
                     "  unlisted.textContent = 'window.otaUnlisted = true;';\n"
                     "  document.head.appendChild(unlisted); window.otaInserted = true;</script>\n";
  // Only with reports_ready does the page call bundle_ready; without it the bundle never confirms,
  // which the rollback test relies on.
  if (reports_ready) {
    // When window.trovana is not yet defined, the call waits for load. otaReady becomes true on
    // success or the error's text on failure.
    html +=
        "<script>\n"
        "  const ready = () => window.trovana.invoke('plugin:trovana|bundle_ready', {})\n"
        "    .then(() => { window.otaReady = true; }, (e) => { window.otaReady = String(e); });\n"
        "  if (window.trovana) ready(); else addEventListener('load', ready);\n"
        "</script>\n";
  }
  return html + "</head><body><p>downloaded bundle " + version + "</p></body></html>";
}

// Writes a bundle signed with the development key (the one test builds trust) and schedules it.
void schedule_bundle(const stdfs::path& ota_dir, const std::string& version, bool reports_ready) {
  t::BundleSpec spec;
  spec.version = version;
  spec.created_at = kCreated;
  // The asset beside index.html lets a test fetch a file by path from the served bundle.
  spec.files = {{"index.html", page(version, reports_ready)}, {"assets/app.js", "window.otaFile = true;"}};
  (void)t::make_bundle(ota_dir / ota::bundle_dir_name(version), spec, t::dev_private_key());
  // The state holds only a pending slot, unconfirmed with zero boots; the next start moves it to
  // active and counts a boot, as the rollback test expects with boots 1.
  ota::State state;
  state.pending = ota::Pending{ota::Slot{version, kCreated, false, 0}};
  t::write_file(ota_dir / "state.json", ota::write_state(state));
}

// Polls every 100 ms until the condition holds or the limit passes, then checks once more, so a
// condition that turns true at the deadline still counts; a 15 s limit gives about 150 polls.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

class OtaE2E : public ::testing::Test {
 protected:
  void SetUp() override { home_ = make_temp_dir("trovana-ota-e2e"); }
  void TearDown() override { stdfs::remove_all(home_); }

  // The program's OTA data directory under the temporary HOME, so each test starts with none.
  stdfs::path ota_dir() const { return home_ / ".local/share/dev.quillmark.trovana.global/ota"; }

  // Returns null after a non-fatal failure when the program cannot start or never gets ready, so
  // callers follow with ASSERT_TRUE.
  std::unique_ptr<Program> start() {
    Options options;
    options.home = home_;
    auto p = Program::start(options);
    EXPECT_TRUE(p) << p.error();
    if (!p) return nullptr;
    auto ready = (*p)->wait_ready();
    EXPECT_TRUE(ready) << ready.error();
    return ready ? std::move(*p) : nullptr;
  }
  // An empty Json when the call fails, otherwise the reply's value; the reply's ok is expected to
  // be true.
  static Json status(Program& p) {
    auto r = p.invoke("plugin:trovana|ota_status");
    EXPECT_TRUE(r) << r.error();
    if (!r) return Json();
    EXPECT_EQ((*r)["ok"], true) << r->dump();
    return (*r)["value"];
  }

  stdfs::path home_;
};

TEST_F(OtaE2E, ScheduledBundleIsServedWithItsOwnHashesAndConfirmsItself) {
  schedule_bundle(ota_dir(), "9.0.0+e2e", true);
  auto p = start();
  ASSERT_TRUE(p);

  auto inline_ran = p->eval("return window.otaInline ?? null;");
  ASSERT_TRUE(inline_ran) << inline_ran.error();
  EXPECT_EQ(*inline_ran, "9.0.0+e2e") << "the inline script runs only under the bundle's own hash";
  auto unlisted = p->eval("return [window.otaInserted ?? null, window.otaUnlisted ?? null];");
  ASSERT_TRUE(unlisted) << unlisted.error();
  EXPECT_EQ(*unlisted, Json::array({true, nullptr})) << "an inline script whose hash is not listed ran";
  auto title = p->eval("return document.title;");
  ASSERT_TRUE(title) << title.error();
  EXPECT_EQ(*title, "OTA 9.0.0+e2e");
  auto file = p->eval("const r = await fetch('/assets/app.js'); return await r.text();");
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(*file, "window.otaFile = true;");

  Json s = status(*p);
  EXPECT_EQ(s["ota"], true);
  EXPECT_EQ(s["bundleVersion"], "9.0.0+e2e");
  EXPECT_EQ(s["createdAt"], kCreated);
  // No pending slot remains, because the start moved it into active.
  EXPECT_EQ(s["pending"], nullptr);
  EXPECT_EQ(s["embeddedVersion"], "1.58.0+local");

  // Confirmation comes after the page loads. value_or(Slot{}) makes a missing active slot read as
  // unconfirmed until it appears.
  ASSERT_TRUE(
      eventually([&] { return ota::load_state(ota_dir()).active.value_or(ota::Slot{}).confirmed; }, 15s))
      << "bundle_ready confirms the bundle in state.json";
  // Confirming sets confirmed and resets the boot count from 1 to 0.
  EXPECT_EQ(ota::load_state(ota_dir()).active, (ota::Slot{"9.0.0+e2e", kCreated, true, 0}));
  auto reported = p->eval("return window.otaReady ?? null;");
  ASSERT_TRUE(reported) << reported.error();
  EXPECT_EQ(*reported, true);
}

TEST_F(OtaE2E, BundleThatNeverReportsReadyIsRolledBackAndBlacklisted) {
  schedule_bundle(ota_dir(), "9.1.0", false);
  {
    auto p = start();
    ASSERT_TRUE(p);
    auto inline_ran = p->eval("return window.otaInline ?? null;");
    ASSERT_TRUE(inline_ran) << inline_ran.error();
    EXPECT_EQ(*inline_ran, "9.1.0");
    // The start counted one boot on the still unconfirmed active slot.
    EXPECT_EQ(ota::load_state(ota_dir()).active, (ota::Slot{"9.1.0", kCreated, false, 1}));
    // The watchdog (15 s in this build as in releases) marks it failed.
    ASSERT_TRUE(
        eventually([&] { return ota::load_state(ota_dir()).active.value_or(ota::Slot{}).boots == 2; }, 40s));
    // The boot count reaching 2 is how the watchdog's mark shows on disk; the log line confirms
    // that the rollback waits for the next start.
    EXPECT_TRUE(
        p->wait_output("OTA: the bundle did not report ready within 15s; rolling back on the next start", 5s))
        << p->stdout_text();
  }
  auto p = start();
  ASSERT_TRUE(p);
  Json s = status(*p);
  EXPECT_EQ(s["ota"], false);
  EXPECT_EQ(s["bundleVersion"], "1.58.0+local");
  auto state = ota::load_state(ota_dir());
  // The second start dropped the unconfirmed slot rather than keep it active, and serves the
  // embedded bundle.
  EXPECT_EQ(state.active, std::nullopt);
  EXPECT_EQ(state.blacklist, std::vector<std::string>{"9.1.0"});
  EXPECT_FALSE(stdfs::exists(ota_dir() / "9.1.0")) << "the failed bundle's directory is pruned";
  auto inline_ran = p->eval("return window.otaInline ?? null;");
  ASSERT_TRUE(inline_ran) << inline_ran.error();
  EXPECT_EQ(*inline_ran, nullptr) << "the embedded page is served";
}

}  // namespace
}  // namespace trovana::e2e
