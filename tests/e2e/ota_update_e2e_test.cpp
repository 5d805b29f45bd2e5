// Over-the-air web bundle updates as a user gets them: the test variant's bundle host is a loopback
// HTTPS server (localhost:47443, test CA) that serves what trovana-publish made; the running program
// installs a bundle for the next start, serves it then, rolls back on a rollback pointer and returns
// to the embedded bundle when the channel is disabled.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "e2e/bundle_host.hpp"
#include "e2e/harness.hpp"

namespace trovana::e2e {
namespace {

namespace fs = std::filesystem;
using trovana::testing::Reply;

class OtaUpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = make_temp_dir("trovana-ota-e2e");
    home_ = work_ / "home";
    fs::create_directories(home_);
    try {
      server_ = std::make_unique<BundleHost>(work_);
    } catch (const std::exception& e) {
      GTEST_FAIL() << "cannot serve the bundle host on port " << kBundleHostPort << ": " << e.what();
    }
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  void publish_bundle(const std::string& version, const std::string& created_at) {
    server_->publish_bundle(version, created_at);
  }
  void publish_pointer(const std::string& version, const std::string& issued_at, const std::string& extra = "") {
    server_->publish_pointer(version, issued_at, extra);
  }

  // Starts the program on the test's HOME and waits until its worker's first check has ended, so
  // that what a test publishes afterwards reaches the program only through its own checks.
  std::unique_ptr<Program> start() {
    auto p = Program::start(Options{.home = home_});
    EXPECT_TRUE(p) << p.error();
    if (!p) return nullptr;
    auto ready = (*p)->wait_ready();
    EXPECT_TRUE(ready) << ready.error();
    bool first_pass = (*p)->wait_output("OTA check", 30s);
    EXPECT_TRUE(first_pass) << (*p)->stdout_text();
    return ready ? std::move(*p) : nullptr;
  }

  static Json status(Program& p) {
    auto r = p.invoke("plugin:trovana|ota_status");
    EXPECT_TRUE(r) << r.error();
    return r && (*r)["ok"] == true ? (*r)["value"] : Json();
  }

  static std::string ota_check(Program& p) {
    auto r = p.invoke("plugin:trovana|ota_check");
    EXPECT_TRUE(r) << r.error();
    if (!r) return "";
    if ((*r)["ok"] != true) return "rejected: " + (*r)["error"].dump();
    return (*r)["value"].get<std::string>();
  }

  // What the page shows of the served bundle: the inline script's mark and the marker file.
  static Json served_marks(Program& p) {
    auto r = p.eval(R"(
        const marker = await fetch('/ota-marker.txt').then(r => r.ok ? r.text() : null, () => null);
        return { inline: window.__otaMarker ?? null, marker, mounted: window.__trovanaMounted === true };)");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }

  static Json state_json(Program& p) {
    auto text = slurp(p.app_data_dir() / "ota" / "state.json");
    auto j = Json::parse(text, nullptr, false);
    return j.is_discarded() ? Json() : j;
  }

  fs::path work_, home_;
  std::unique_ptr<BundleHost> server_;
};

TEST_F(OtaUpdateE2E, InstallServeConfirmRollBackAndDisable) {
  // Run 1: nothing published yet, then the page's "Check for updates" button installs 1.59.0.
  server_->serve(kChannelPath + "latest.json", Reply{.status = 404, .body = "not yet"});
  std::string embedded;
  {
    auto p = start();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->wait_output("OTA check failed: GET https://localhost:47443" + kChannelPath +
                               "latest.json: HTTP status 404 Not Found"))
        << p->stdout_text();
    auto s = status(*p);
    embedded = s["embeddedVersion"].get<std::string>();
    EXPECT_EQ(s["ota"], false);
    EXPECT_EQ(s["bundleVersion"], embedded);

    publish_bundle("1.59.0", "2030-01-01T00:00:00.000Z");
    publish_pointer("1.59.0", "2030-01-02T00:00:00.000Z");
    auto clicked = p->eval(R"(
        const button = document.querySelector('#check-updates');
        const result = document.querySelector('#check-result');
        button.click();
        for (let i = 0; i < 600 && (result.textContent === '' || result.textContent.startsWith('Checking')); ++i)
          await new Promise(r => setTimeout(r, 100));
        return result.textContent;)",
                           "main", 90s);
    ASSERT_TRUE(clicked) << clicked.error();
    EXPECT_EQ(*clicked, "bundle 1.59.0 runs from the next start");
    EXPECT_EQ(status(*p)["pending"], "1.59.0");
    EXPECT_EQ(status(*p)["bundleVersion"], embedded);  // the running page does not change
    EXPECT_TRUE(p->wait_output("OTA check: bundle 1.59.0 runs from the next start")) << p->stdout_text();
  }

  // Run 2: 1.59.0 is served, its own inline script ran under the policy, and the page confirms it.
  {
    auto p = start();
    ASSERT_TRUE(p);
    auto s = status(*p);
    EXPECT_EQ(s["bundleVersion"], "1.59.0");
    EXPECT_EQ(s["ota"], true);
    EXPECT_EQ(s["pending"], nullptr);
    auto marks = served_marks(*p);
    EXPECT_EQ(marks["inline"], "1.59.0");
    EXPECT_EQ(marks["marker"], "1.59.0");
    EXPECT_EQ(marks["mounted"], true);
    Json st;
    for (int i = 0; i < 100; ++i) {
      st = state_json(*p);
      if (st.is_object() && st["active"].is_object() && st["active"]["confirmed"] == true) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(st.is_object());
    EXPECT_EQ(st["active"]["version"], "1.59.0");
    EXPECT_EQ(st["active"]["confirmed"], true);  // bundle_ready from the page

    publish_bundle("1.60.0", "2030-02-01T00:00:00.000Z");
    publish_pointer("1.60.0", "2030-02-02T00:00:00.000Z");
    EXPECT_EQ(ota_check(*p), "bundle 1.60.0 runs from the next start");
  }

  // Run 3: 1.60.0 is served; a rollback pointer brings back 1.59.0 and blacklists 1.60.0.
  {
    auto p = start();
    ASSERT_TRUE(p);
    EXPECT_EQ(status(*p)["bundleVersion"], "1.60.0");
    EXPECT_EQ(served_marks(*p)["inline"], "1.60.0");
    publish_pointer("1.59.0", "2030-03-01T00:00:00.000Z", "--rollback-to 1.59.0");
    EXPECT_EQ(ota_check(*p), "bundle 1.59.0 runs from the next start");
    auto st = state_json(*p);
    EXPECT_EQ(st["blacklist"], Json::array({"1.60.0"}));
    EXPECT_EQ(st["pending"]["version"], "1.59.0");
  }

  // Run 4: 1.59.0 again; then the channel is disabled.
  {
    auto p = start();
    ASSERT_TRUE(p);
    EXPECT_EQ(status(*p)["bundleVersion"], "1.59.0");
    EXPECT_EQ(served_marks(*p)["inline"], "1.59.0");
    publish_pointer("", "2030-04-01T00:00:00.000Z", "--disabled");
    EXPECT_EQ(ota_check(*p), "the embedded bundle " + embedded + " runs from the next start");
    EXPECT_EQ(status(*p)["pending"], embedded);
  }

  // Run 5: the embedded bundle is back.
  {
    auto p = start();
    ASSERT_TRUE(p);
    auto s = status(*p);
    EXPECT_EQ(s["ota"], false);
    EXPECT_EQ(s["bundleVersion"], embedded);
    auto marks = served_marks(*p);
    EXPECT_EQ(marks["inline"], nullptr);
    // The embedded bundle has no marker file (unknown paths fall back to its start page).
    EXPECT_NE(marks["marker"], "1.59.0");
    EXPECT_EQ(marks["mounted"], true);
    EXPECT_EQ(ota_check(*p), "OTA disabled");
  }
}

}  // namespace
}  // namespace trovana::e2e
