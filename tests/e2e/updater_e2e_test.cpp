// The self-update prompt in the real program: a loopback update host on the test variant's media
// host announces 1.59.0; the program asks in the user's language, and "Later", "Install" and "Open"
// do what they say. Pointer clicks go through the X server like a user's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "e2e/harness.hpp"
#include "updater/fixture.hpp"
#include "support/loopback_server.hpp"
#include "support/x11_input.hpp"

namespace trovana::updater {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackServer;
namespace stdfs = std::filesystem;

constexpr const char* kManifestPath = "/trovana-production-catalog/downloads/linux/global/update.json";
constexpr const char* kReleasePath = "/Trovana_Global_1.59.0_amd64.AppImage";
constexpr std::string_view kOldAppImage = "#!/bin/sh\n# Trovana Global 1.58.0 (stand-in)\nexit 3\n";

stdfs::path screenshot_dir() {
  const char* b = std::getenv("TROVANA_BINARY_DIR");
  stdfs::path dir = stdfs::path(b ? b : ".") / "e2e-screens";
  stdfs::create_directories(dir);
  return dir;
}

// The update host of the test variant (https://localhost:47443) with a signed 1.59.0 release: a
// script that records its own start, standing in for the new AppImage.
struct UpdateHost {
  test::TempDir dir;
  stdfs::path appimage = dir / "Trovana_Global.AppImage";
  stdfs::path restarted = dir / "restarted.txt";
  std::string release;
  // The port is fixed by the test build; another test process on the machine may hold it a while.
  LoopbackServer server{LoopbackServer::Options{
      .scheme = LoopbackServer::Scheme::Https, .port = 47443, .wait_for_port = std::chrono::seconds(300)}};

  UpdateHost() {
    test::write_file(appimage, kOldAppImage);
    ::chmod(appimage.c_str(), 0755);
    release =
        "#!/bin/sh\n# Trovana Global 1.59.0 (stand-in)\necho \"started $#\" > '" + restarted.string() + "'\n";
    test::write_file(dir / "release", release);
    const std::string signature = test::minisign_sign(dir / "release", {.trusted_comment = "version:1.59.0"});
    server.serve(
        kManifestPath,
        testing::Reply{.body = json::Json{{"version", "1.59.0"},
                                          {"notes", "Stand-in release for the tests"},
                                          {"pub_date", "2026-11-02T10:00:00Z"},
                                          {"platforms",
                                           {{"linux-x86_64-appimage",
                                             {{"url", std::string("https://localhost:47443") + kReleasePath},
                                              {"signature", signature}}}}}}
                                   .dump(),
                       .content_type = "application/json"});
    server.serve(kReleasePath, release);
  }
};

e2e::Options language(e2e::Options o, const char* lang) {
  o.env.emplace_back("LANG", lang);
  o.unset_env.insert(o.unset_env.end(), {"LC_ALL", "LC_MESSAGES"});
  return o;
}

std::optional<test::WindowBox> wait_for_box(test::XDisplay& x, const char* title) {
  // The first check comes a few seconds after start (shortened in test builds). The box is
  // clicked only once both its buttons are drawn where click_button aims.
  return x.wait_for_painted(title, 40s, {{0.25, 20}, {0.75, 20}});
}

// The buttons share the bottom row of the box: the first on the left, the second on the right.
void click_button(test::XDisplay& x, const test::WindowBox& box, int index) {
  x.click(box.x + (index == 0 ? box.width / 4 : 3 * box.width / 4), box.y + box.height - 20);
}

class UpdaterE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x.ok()) GTEST_SKIP() << "no X display";
  }
  test::XDisplay x;
};

TEST_F(UpdaterE2E, EnglishInstallDialogAndLaterChangesNothing) {
  UpdateHost host;
  e2e::Options o = language({}, "en_US.UTF-8");
  o.env.emplace_back("APPIMAGE", host.appimage.string());
  auto p = e2e::Program::start(o);
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE((*p)->wait_ready());

  auto box = wait_for_box(x, "Update available");
  ASSERT_TRUE(box) << "no update dialog; output:\n" << (*p)->stdout_text() << (*p)->stderr_text();
  ASSERT_TRUE((*p)->screenshot(screenshot_dir() / "updater-install-en.png"));
  EXPECT_EQ(host.server.hits(kManifestPath), 1u);

  click_button(x, *box, 1);  // Later
  EXPECT_TRUE(x.wait_gone("Update available", 10s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(host.server.hits(kReleasePath), 0u) << "downloaded after Later";
  EXPECT_EQ(test::read_file(host.appimage), kOldAppImage);
  EXPECT_FALSE(stdfs::exists(host.restarted));
  EXPECT_TRUE((*p)->running());
  EXPECT_EQ((*p)->stdout_text().find("update check failed"), std::string::npos) << (*p)->stdout_text();
  // The window still answers.
  auto title = (*p)->eval("return document.title;");
  EXPECT_TRUE(title) << title.error();
}

TEST_F(UpdaterE2E, GermanInstallDialogAndInstallReplacesTheAppImageAndRestartsIt) {
  UpdateHost host;
  e2e::Options o = language({}, "de_DE.UTF-8");
  o.env.emplace_back("APPIMAGE", host.appimage.string());
  auto p = e2e::Program::start(o);
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE((*p)->wait_ready());

  auto box = wait_for_box(x, "Update verfügbar");
  ASSERT_TRUE(box) << "no update dialog; output:\n" << (*p)->stdout_text() << (*p)->stderr_text();
  ASSERT_TRUE((*p)->screenshot(screenshot_dir() / "updater-install-de.png"));

  click_button(x, *box, 0);  // Installieren
  auto status = (*p)->wait_exit(30s);
  ASSERT_TRUE(status) << "still running after Install; output:\n" << (*p)->stdout_text();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(host.server.hits(kReleasePath), 1u);
  EXPECT_EQ(test::read_file(host.appimage), host.release);
  struct stat st {};
  ASSERT_EQ(::stat(host.appimage.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The new AppImage was started in place of the old program, with the same (no) arguments.
  for (int i = 0; i < 100 && !stdfs::exists(host.restarted); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(test::read_file(host.restarted), "started 0\n");
  EXPECT_NE((*p)->stdout_text().find("[trovana_lib::updater][INFO] updated to 1.59.0, restarting"),
            std::string::npos)
      << (*p)->stdout_text();
  // No temporary directory left next to the AppImage or in the caches.
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(host.dir.path())) ++n;
  EXPECT_EQ(n, 4u);  // the AppImage, the release and its signature, the start record
}

// Replaces the host's release with a large one of which a third arrives at once and the rest waits.
void serve_slow_release(UpdateHost& host) {
  std::string large(24u << 20, '\0');
  for (std::size_t i = 0; i < large.size(); i += 512) large[i] = static_cast<char>(i / 512);
  test::write_file(host.dir / "release", large);
  const std::string signature = test::minisign_sign(host.dir / "release", {.trusted_comment = "version:1.59.0"});
  host.server.serve(kManifestPath,
                    testing::Reply{.body = json::Json{{"version", "1.59.0"},
                                                      {"platforms",
                                                       {{"linux-x86_64-appimage",
                                                         {{"url", std::string("https://localhost:47443") +
                                                                      kReleasePath},
                                                          {"signature", signature}}}}}}
                                               .dump(),
                                   .content_type = "application/json"});
  host.server.serve(kReleasePath, testing::Reply{.body = large, .stall_after = large.size() / 3,
                                                 .stall_for = std::chrono::seconds(120)});
}

// The names in a folder that are partial downloads of `appimage`.
std::vector<std::string> partial_releases(const stdfs::path& appimage) {
  std::vector<std::string> found;
  const std::string prefix = "." + appimage.filename().string() + ".update-";
  for (const auto& e : stdfs::directory_iterator(appimage.parent_path())) {
    if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path().filename().string());
  }
  return found;
}

// Closing the windows while the release downloads ends the program without leaving the partial
// release beside the AppImage.
TEST_F(UpdaterE2E, ClosingTheWindowsDuringTheDownloadLeavesNoPartialRelease) {
  UpdateHost host;
  serve_slow_release(host);
  e2e::Options o = language({}, "en_US.UTF-8");
  o.env.emplace_back("APPIMAGE", host.appimage.string());
  auto p = e2e::Program::start(o);
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE((*p)->wait_ready());

  auto box = wait_for_box(x, "Update available");
  ASSERT_TRUE(box) << "no update dialog; output:\n" << (*p)->stdout_text() << (*p)->stderr_text();
  click_button(x, *box, 0);  // Install
  ASSERT_TRUE(x.wait_for("Downloading update", 20s)) << "no progress window; output:\n" << (*p)->stdout_text();
  for (int i = 0; i < 100 && partial_releases(host.appimage).empty(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(partial_releases(host.appimage).size(), 1u) << "the download did not begin";

  ASSERT_TRUE((*p)->close_window("second"));
  // With a download running, closing the last window ends the process at once: it may be gone
  // before the control channel answers, so the exit below is what tells.
  (void)(*p)->close_window("main");
  auto status = (*p)->wait_exit(30s);
  ASSERT_TRUE(status) << "still running after its windows closed; output:\n" << (*p)->stdout_text();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(partial_releases(host.appimage), std::vector<std::string>{});
  EXPECT_EQ(test::read_file(host.appimage), kOldAppImage);
}

// A large release that arrives slowly: the progress window shows while it downloads, the main
// window keeps answering, and Cancel stops the download and leaves the old AppImage as it was.
TEST_F(UpdaterE2E, ProgressWindowWhileDownloadingAndCancelKeepsTheOldAppImage) {
  UpdateHost host;
  serve_slow_release(host);
  e2e::Options o = language({}, "en_US.UTF-8");
  o.env.emplace_back("APPIMAGE", host.appimage.string());
  auto p = e2e::Program::start(o);
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE((*p)->wait_ready());

  auto box = wait_for_box(x, "Update available");
  ASSERT_TRUE(box) << "no update dialog; output:\n" << (*p)->stdout_text() << (*p)->stderr_text();
  click_button(x, *box, 0);  // Install
  // Cancel sits at the right end of the window's bottom row.
  auto progress = x.wait_for_painted("Downloading update", 20s, {{1.0, 30}});
  ASSERT_TRUE(progress) << "no progress window; output:\n" << (*p)->stdout_text();
  ASSERT_TRUE((*p)->screenshot(screenshot_dir() / "updater-progress-en.png"));
  // The main window is not blocked by the download.
  auto title = (*p)->eval("return document.title;");
  EXPECT_TRUE(title) << title.error();

  x.click(progress->x + progress->width - 40, progress->y + progress->height - 30);
  EXPECT_TRUE(x.wait_gone("Downloading update", 10s)) << "the progress window stayed after Cancel";
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE((*p)->running());
  EXPECT_EQ(test::read_file(host.appimage), kOldAppImage);
  EXPECT_FALSE(stdfs::exists(host.restarted));
  EXPECT_NE((*p)->stdout_text().find("[trovana_lib::updater][WARN] update check failed: the download was cancelled"),
            std::string::npos)
      << (*p)->stdout_text();
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(host.dir.path())) ++n;
  EXPECT_EQ(n, 3u);  // the AppImage, the release and its signature: no partial download
}

TEST_F(UpdaterE2E, WithoutAppImageTheDownloadPageIsOffered) {
  UpdateHost host;
  // A stand-in for the desktop's launcher records what it is asked to open.
  const stdfs::path bin = host.dir / "bin";
  stdfs::create_directories(bin);
  const stdfs::path opened = host.dir / "opened.txt";
  test::write_file(bin / "xdg-open", "#!/bin/sh\necho \"$@\" > '" + opened.string() + "'\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  e2e::Options o = language({}, "en_GB.UTF-8");
  o.env.emplace_back("PATH", bin.string() + ":" + std::getenv("PATH"));
  auto p = e2e::Program::start(o);
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE((*p)->wait_ready());

  auto box = wait_for_box(x, "New version");
  ASSERT_TRUE(box) << "no update dialog; output:\n" << (*p)->stdout_text() << (*p)->stderr_text();
  ASSERT_TRUE((*p)->screenshot(screenshot_dir() / "updater-download-page-en.png"));
  click_button(x, *box, 0);  // Open
  for (int i = 0; i < 100 && !stdfs::exists(opened); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(test::read_file(opened), "https://localhost:47443/#linux\n");
  EXPECT_EQ(host.server.hits(kReleasePath), 0u);
  EXPECT_TRUE((*p)->running());
}

TEST_F(UpdaterE2E, UnreachableHostOrNoNewerBuildShowsNoDialog) {
  struct Case {
    const char* name;
    std::optional<int> status;       // the update host's answer; nothing: no host at all
    std::vector<std::string> lines;  // expected log lines of the updater, in order
  } cases[] = {
      {"no host",
       std::nullopt,
       {"[trovana_lib::updater::release][ERROR] failed to check for updates: ",
        "[trovana_lib::updater][WARN] update check failed: "}},
      {"204", 204, {}},
      {"500",
       500,
       {"[trovana_lib::updater::release][ERROR] update endpoint did not respond with a successful status code\n",
        "[trovana_lib::updater][WARN] update check failed: Could not fetch a valid release JSON from the "
        "remote\n"}},
  };
  for (const auto& c : cases) {
    std::optional<LoopbackServer> host;
    if (c.status) {
      host.emplace(LoopbackServer::Options{.scheme = LoopbackServer::Scheme::Https, .port = 47443});
      host->serve(kManifestPath, testing::Reply{.status = *c.status});
    }
    test::TempDir dir;
    e2e::Options o = language({}, "en_US.UTF-8");
    o.env.emplace_back("APPIMAGE", (dir / "Trovana.AppImage").string());
    auto p = e2e::Program::start(o);
    ASSERT_TRUE(p) << p.error();
    ASSERT_TRUE((*p)->wait_ready());
    if (host) {
      for (int i = 0; i < 150 && host->hits(kManifestPath) == 0; ++i) std::this_thread::sleep_for(100ms);
      ASSERT_EQ(host->hits(kManifestPath), 1u) << c.name;
    }
    if (!c.lines.empty()) {
      EXPECT_TRUE((*p)->wait_output(c.lines.back(), 20s)) << c.name << ":\n" << (*p)->stdout_text();
    }
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(x.find("Update available")) << c.name;
    // Exactly these lines of the updater, in this order.
    const std::string out = (*p)->stdout_text();
    std::vector<std::string> got;
    for (std::size_t at = 0; at < out.size();) {
      const std::size_t nl = out.find('\n', at);
      const std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at + 1);
      if (line.find("[trovana_lib::updater::release]") != std::string::npos ||
          line.find("[trovana_lib::updater]") != std::string::npos) {
        got.push_back(line);
      }
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    ASSERT_EQ(got.size(), c.lines.size()) << c.name << ":\n" << out;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Each line: "[date][time]" then the expected target, level and message.
      const std::size_t start = got[i].find("][", got[i].find("][") + 2) + 1;
      EXPECT_TRUE(got[i].substr(start).starts_with(c.lines[i])) << c.name << ": " << got[i];
    }
  }
}

}  // namespace
}  // namespace trovana::updater
