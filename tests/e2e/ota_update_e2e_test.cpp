// Over-the-air web bundle updates as a user gets them: the test variant's bundle host is a loopback
// HTTPS server (localhost:47443, test CA) that serves what trovana-publish made; the running program
// installs a bundle for the next start, serves it then, rolls back on a rollback pointer and returns
// to the embedded bundle when the channel is disabled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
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

  void publish_bundle(const std::string& version, const std::string& created_at, bool marker_file = true) {
    server_->publish_bundle(version, created_at, marker_file);
  }
  void publish_pointer(const std::string& version, const std::string& issued_at, const std::string& extra = "") {
    server_->publish_pointer(version, issued_at, extra);
  }
  void serve_delta_files(const std::string& version) { server_->serve_delta_files(version); }
  std::string object_of(const std::string& version, const std::string& path) {
    return server_->object_of(version, path);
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

  // What the page shows of the served bundle: the inline script's mark, the marker file, and
  // whether a script whose hash the policy does not list was added and ran.
  static Json served_marks(Program& p) {
    auto r = p.eval(R"(
        const marker = await fetch('/ota-marker.txt').then(r => r.ok ? r.text() : null, () => null);
        return { inline: window.__otaMarker ?? null, marker, mounted: window.__trovanaMounted === true,
                 inserted: window.__otaInserted ?? null, unlisted: window.__otaUnlisted ?? null };)");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }

  // The bundle plugin's WARN lines so far (other services warn too, e.g. the native update check).
  static std::vector<std::string> plugin_warnings(const Program& p) {
    std::vector<std::string> out;
    std::istringstream lines(p.stdout_text());
    for (std::string line; std::getline(lines, line);)
      if (line.find("[trovana_plugin") != std::string::npos && line.find("[WARN]") != std::string::npos)
        out.push_back(line);
    return out;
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
    EXPECT_EQ(marks["inserted"], true);
    EXPECT_EQ(marks["unlisted"], nullptr) << "a script whose hash the policy does not list ran";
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

// Releases that change one file reach the program as that file alone: the host's request log shows
// latest.json, the manifest, its signature and one object. The installed bundle is served at the
// next start under its own page hashes. A damaged object, and a host that has only the archive
// although the pointer names the delta files (as for a program that knows only the archive), each
// end in the archive's install.
TEST_F(OtaUpdateE2E, DeltaUpdatesFetchOnlyTheChangedFileAndFallBackToTheArchive) {
  // Run 1: 1.59.0 by its archive, its pointer naming no delta files.
  publish_bundle("1.59.0", "2030-01-01T00:00:00.000Z", false);
  publish_pointer("1.59.0", "2030-01-02T00:00:00.000Z");
  {
    auto mark = server_->mark();
    auto p = start();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->wait_output("OTA check: bundle 1.59.0 runs from the next start")) << p->stdout_text();
    EXPECT_EQ(server_->requested_since(mark), (std::vector<std::string>{"1.59.0.tar.gz", "latest.json"}));
  }

  // Run 2: 1.59.0 is served; 1.60.0 changes the inline script of index.html and nothing else.
  {
    auto p = start();
    ASSERT_TRUE(p);
    EXPECT_EQ(status(*p)["bundleVersion"], "1.59.0");
    EXPECT_EQ(served_marks(*p)["inline"], "1.59.0");
    publish_bundle("1.60.0", "2030-02-01T00:00:00.000Z", false);
    serve_delta_files("1.60.0");
    publish_pointer("1.60.0", "2030-02-02T00:00:00.000Z", "--delta");
    auto mark = server_->mark();
    EXPECT_EQ(ota_check(*p), "bundle 1.60.0 runs from the next start");
    EXPECT_EQ(server_->requested_since(mark),
              (std::vector<std::string>{"1.60.0/manifest.json", "1.60.0/manifest.sig",
                                        "files/" + object_of("1.60.0", "index.html"), "latest.json"}));
    // The manifest and the object came as their gzip variants.
    ASSERT_TRUE(fs::exists(work_ / "pub/1.60.0/manifest.json.gz"));
    EXPECT_TRUE(server_->offered_gzip(kChannelPath + "1.60.0/manifest.json"));
    EXPECT_TRUE(server_->offered_gzip(kChannelPath + "files/" + object_of("1.60.0", "index.html")));
    EXPECT_TRUE(p->wait_output("OTA check: bundle 1.60.0 runs from the next start")) << p->stdout_text();
    EXPECT_EQ(plugin_warnings(*p), std::vector<std::string>{});
  }

  // Run 3: 1.60.0 runs its own inline script, so its page got its own hashes. Then 1.61.0's one
  // object is damaged on the host.
  {
    auto p = start();
    ASSERT_TRUE(p);
    EXPECT_EQ(status(*p)["bundleVersion"], "1.60.0");
    auto marks = served_marks(*p);
    EXPECT_EQ(marks["inline"], "1.60.0");
    EXPECT_EQ(marks["mounted"], true);
    EXPECT_EQ(marks["inserted"], true);
    EXPECT_EQ(marks["unlisted"], nullptr) << "a script whose hash the policy does not list ran";
    publish_bundle("1.61.0", "2030-03-01T00:00:00.000Z", false);
    serve_delta_files("1.61.0");
    const std::string object = "files/" + object_of("1.61.0", "index.html");
    auto bytes = slurp(work_ / "pub" / object);
    bytes[bytes.size() / 2] ^= 0x20;
    server_->serve(kChannelPath + object, bytes);
    publish_pointer("1.61.0", "2030-03-02T00:00:00.000Z", "--delta");
    auto mark = server_->mark();
    EXPECT_EQ(ota_check(*p), "bundle 1.61.0 runs from the next start");
    auto requested = server_->requested_since(mark);
    EXPECT_EQ(std::count(requested.begin(), requested.end(), object), 1) << ::testing::PrintToString(requested);
    EXPECT_EQ(std::count(requested.begin(), requested.end(), "1.61.0.tar.gz"), 1)
        << ::testing::PrintToString(requested);
    EXPECT_TRUE(p->wait_output("OTA check: bundle 1.61.0 runs from the next start")) << p->stdout_text();
    auto warnings = plugin_warnings(*p);
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_TRUE(warnings[0].ends_with(
        "delta update failed, downloading the full archive: index.html does not match the manifest"))
        << warnings[0];
  }

  // Run 4: 1.61.0 is served. 1.62.0's pointer names delta files the host does not have.
  {
    auto p = start();
    ASSERT_TRUE(p);
    EXPECT_EQ(status(*p)["bundleVersion"], "1.61.0");
    EXPECT_EQ(served_marks(*p)["inline"], "1.61.0");
    for (const auto& e : fs::directory_iterator(work_ / "pub" / "files"))
      server_->remove(kChannelPath + "files/" + e.path().filename().string());
    publish_bundle("1.62.0", "2030-04-01T00:00:00.000Z", false);
    publish_pointer("1.62.0", "2030-04-02T00:00:00.000Z", "--delta");
    auto mark = server_->mark();
    EXPECT_EQ(ota_check(*p), "bundle 1.62.0 runs from the next start");
    auto requested = server_->requested_since(mark);
    EXPECT_EQ(std::count(requested.begin(), requested.end(), "1.62.0.tar.gz"), 1)
        << ::testing::PrintToString(requested);
    auto warnings = plugin_warnings(*p);
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_NE(warnings[0].find("delta update failed, downloading the full archive: GET https://localhost:47443" +
                               kChannelPath + "1.62.0/manifest.json: HTTP status 404"),
              std::string::npos)
        << warnings[0];
  }

  // Run 5: 1.62.0 is served.
  {
    auto p = start();
    ASSERT_TRUE(p);
    EXPECT_EQ(status(*p)["bundleVersion"], "1.62.0");
    auto marks = served_marks(*p);
    EXPECT_EQ(marks["inline"], "1.62.0");
    EXPECT_EQ(marks["mounted"], true);
  }
}

}  // namespace
}  // namespace trovana::e2e
