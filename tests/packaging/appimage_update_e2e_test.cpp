// The self-update from one real AppImage to the next: the test build's 1.58.0 AppImage, started from
// a temporary folder, finds 1.59.0 published with trovana-publish on the loopback update host,
// installs it when the user accepts and restarts into it. libappimage, which no one here wrote,
// reads what ends up at the AppImage's path. A release that fails its checks leaves the old AppImage
// as it was, byte for byte.
#include <appimage/appimage.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.hpp"
#include "support/loopback_server.hpp"
#include "support/x11_input.hpp"
#include "updater/fixture.hpp"

namespace trovana::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;
using testing::LoopbackServer;

const fs::path kOldAppImage = TROVANA_APPIMAGE_FILE;       // 1.58.0
const fs::path kNewAppImage = TROVANA_APPIMAGE_NEXT_FILE;  // 1.59.0
constexpr const char* kOldVersion = TROVANA_VERSION;
constexpr const char* kNewVersion = TROVANA_NEXT_VERSION;
constexpr const char* kHost = "https://localhost:47443";
constexpr const char* kDir = "/trovana-production-catalog/downloads/linux/global/";
constexpr const char* kAppId = "dev.quillmark.trovana.global";

struct Exit {
  int code = -1;
  std::string out;
};
Exit run(const std::string& cmd) {
  Exit e;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return e;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) e.out.append(buf, n);
  const int st = ::pclose(p);
  e.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return e;
}

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

fs::path publish_tool() {
  const char* b = std::getenv("TROVANA_BINARY_DIR");
  return fs::path(b ? b : ".") / "tools/publish/trovana-publish";
}

bool fuse_usable() { return ::access("/dev/fuse", R_OK | W_OK) == 0 && run("command -v fusermount3").code == 0; }

std::optional<std::string> payload_file(const fs::path& appimage, const std::string& inner) {
  char* buffer = nullptr;
  unsigned long size = 0;
  if (!appimage_read_file_into_buffer_following_symlinks(appimage.c_str(), inner.c_str(), &buffer, &size))
    return std::nullopt;
  std::string content(buffer, size);
  std::free(buffer);
  return content;
}

// The names in the AppImage's folder: it and the runtime directory of the test, nothing the
// installation left behind.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}
const std::vector<std::string> kFolder = {"Trovana Global.AppImage", "run"};

// Processes whose program is the file at `path` (the AppImage's runtime, old or new).
std::vector<pid_t> running_from(const fs::path& path) {
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::error_code ec;
    const auto exe = fs::read_symlink(e.path() / "exe", ec).string();
    if (exe == path.string() || exe == path.string() + " (deleted)") found.push_back(pid);
  }
  return found;
}

// The environment of a process, from /proc.
std::map<std::string, std::string> environ_of(pid_t pid) {
  std::map<std::string, std::string> env;
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string entry; std::getline(in, entry, '\0');) {
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// The program (not its runtime) of the AppImage at `image`: started by its AppRun with APPIMAGE.
std::optional<pid_t> program_of(const fs::path& image) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    const pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream comm(e.path() / "comm");
    std::string name;
    if (!std::getline(comm, name) || name != "trovana-global") continue;
    const auto env = environ_of(pid);
    if (auto it = env.find("APPIMAGE"); it != env.end() && it->second == image.string()) return pid;
  }
  return std::nullopt;
}

// A stand-in xdg-open (first in PATH) that records the environment and folder it was started with.
struct RecordingLauncher {
  test::TempDir dir;
  fs::path bin = dir / "bin";
  fs::path env_file = dir / "env";
  fs::path cwd_file = dir / "cwd";
  RecordingLauncher() {
    fs::create_directories(bin);
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\npwd -P > '" << cwd_file.string() << ".part'\nenv > '"
                                     << env_file.string() << ".part'\nmv '" << cwd_file.string() << ".part' '"
                                     << cwd_file.string() << "'\nmv '" << env_file.string() << ".part' '"
                                     << env_file.string() << "'\n";
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  }
  [[nodiscard]] std::string path_value() const { return bin.string() + ":" + std::getenv("PATH"); }
  // Waits for the record of one start.
  [[nodiscard]] std::optional<std::map<std::string, std::string>> wait_env() const {
    for (int i = 0; i < 200 && !fs::exists(env_file); ++i) std::this_thread::sleep_for(50ms);
    if (!fs::exists(env_file)) return std::nullopt;
    std::map<std::string, std::string> env;
    std::istringstream lines(test::read_file(env_file));
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return env;
  }
};

// The update host of the test variant, with a release directory published by trovana-publish. Its
// port is the one compiled into the test build; other test programs on the machine may hold it a
// while.
struct UpdateHost {
  test::TempDir dir;
  fs::path published = dir / "published";
  LoopbackServer server{LoopbackServer::Options{
      .scheme = LoopbackServer::Scheme::Https, .port = 47443, .wait_for_port = std::chrono::seconds(120)}};
  std::string manifest_path = std::string(kDir) + "update.json";
  std::string release_path = std::string(kDir) + "Trovana_Global_" + kNewVersion + "_amd64.AppImage";

  // Publishes `appimage` as `version` into `out` with the development key.
  static Exit release(const fs::path& appimage, const std::string& version, const fs::path& out) {
    return run(q(publish_tool()) + " release --appimage " + q(appimage) + " --version " + version + " --key " +
               q(test::dev_secret_key()) + " --url " + kHost + kDir + " --out " + q(out));
  }

  // Publishes 1.59.0; `change` may alter the manifest and the release file before they are served.
  void publish(const std::function<void(Json& manifest, std::string& release)>& change = {}) {
    auto made = release(kNewAppImage, kNewVersion, published);
    ASSERT_EQ(made.code, 0) << made.out;
    auto checked = run(q(publish_tool()) + " verify-release " + q(published));
    ASSERT_EQ(checked.code, 0) << checked.out;
    auto manifest = json::parse_strict(test::read_file(published / "update.json"));
    ASSERT_TRUE(manifest) << manifest.error();
    std::string bytes = test::read_file(published / ("Trovana_Global_" + std::string(kNewVersion) + "_amd64.AppImage"));
    if (change) change(*manifest, bytes);
    server.serve(manifest_path, testing::Reply{.body = manifest->dump(), .content_type = "application/json"});
    server.serve(release_path, std::move(bytes));
  }
};

// The 1.58.0 AppImage, copied into a temporary folder with a mode of its own and started there as a
// user starts it: through FUSE where that works, unpacked otherwise.
struct Installed {
  test::TempDir dir;
  fs::path image = dir / "Trovana Global.AppImage";
  fs::path runtime_dir = dir / "run";
  // The user's own GIO module folder, which the AppImage's start script sets aside for its own.
  fs::path user_gio = runtime_dir / "gio-modules";
  RecordingLauncher launcher;
  static constexpr fs::perms kMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;

  Installed() {
    fs::copy_file(kOldAppImage, image);
    fs::permissions(image, kMode);
    fs::create_directory(runtime_dir);
    fs::permissions(runtime_dir, fs::perms::owner_all);
    fs::create_directory(user_gio);
  }
  ~Installed() {
    wait_gone();
    for (pid_t pid : running_from(image)) ::kill(pid, SIGKILL);
  }
  // The restarted program is nobody's child here: wait for it (and its runtime's mount) to go.
  void wait_gone() const {
    for (int i = 0; i < 200 && !running_from(image).empty(); ++i) std::this_thread::sleep_for(100ms);
  }

  [[nodiscard]] Result<std::unique_ptr<e2e::Program>> start() const {
    e2e::Options o;
    o.program = image;
    o.env = {{"LANG", "en_US.UTF-8"},
             {"XDG_RUNTIME_DIR", runtime_dir.string()},
             {"GIO_MODULE_DIR", user_gio.string()},
             {"PATH", launcher.path_value()}};
    o.unset_env = {"LC_ALL", "LC_MESSAGES"};
    if (!fuse_usable()) o.env.emplace_back("APPIMAGE_EXTRACT_AND_RUN", "1");
    return e2e::Program::start(o, 60s);
  }
};

// The install dialog's buttons share its bottom row: Install on the left, Later on the right.
// The update dialog once its Install button (left in the bottom row) is drawn where click_install aims.
std::optional<test::WindowBox> wait_for_dialog(test::XDisplay& x) {
  return x.wait_for_painted("Update available", 60s, {{0.25, 20}});
}

void click_install(test::XDisplay& x, const test::WindowBox& box) {
  x.click(box.x + box.width / 4, box.y + box.height - 20);
}

Json value_of(const Result<Json>& r) {
  if (!r) return Json{{"error", r.error()}};
  return (*r)["ok"] == true ? (*r)["value"] : *r;
}

// The restarted program starts as the user started the old one: in the user's folder, with the
// user's values, nothing from the old version's mount (which another user could re-create in a
// shared temporary folder); and so do the programs it starts for the user.
std::optional<std::string> lookup(const std::map<std::string, std::string>& env, const std::string& name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

void expect_started_afresh(const Installed& installed, const std::string& old_appdir, e2e::Program& p) {
  const auto program = program_of(installed.image);
  ASSERT_TRUE(program);
  const auto env = environ_of(*program);
  const std::string user_dir = fs::current_path().string();
  const std::string appdir = lookup(env, "APPDIR").value_or("");
  ASSERT_FALSE(appdir.empty());
  EXPECT_NE(appdir, old_appdir);
  EXPECT_EQ(lookup(env, "OWD"), user_dir);
  EXPECT_EQ(lookup(env, "TROVANA_APPRUN_SAVED_GIO_MODULE_DIR"), installed.user_gio.string());
  for (const auto& [name, value] : env) EXPECT_EQ(value.find(old_appdir), std::string::npos) << name << "=" << value;

  ASSERT_EQ(value_of(p.invoke("plugin:opener|open_url", {{"url", "https://www.trovana.invalid/after-update"}})),
            Json());
  const auto child = installed.launcher.wait_env();
  ASSERT_TRUE(child) << "xdg-open was not started";
  EXPECT_EQ(test::read_file(installed.launcher.cwd_file), user_dir + "\n");
  EXPECT_EQ(lookup(*child, "GIO_MODULE_DIR"), installed.user_gio.string());
  for (const auto& [name, value] : *child) {
    EXPECT_EQ(value.find(old_appdir), std::string::npos) << name << "=" << value;
    EXPECT_EQ(value.find(appdir), std::string::npos) << name << "=" << value;
  }
}

class AppImageUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!x.ok()) GTEST_SKIP() << "no X display";
    ASSERT_TRUE(fs::exists(kOldAppImage)) << kOldAppImage;
    ASSERT_TRUE(fs::exists(kNewAppImage)) << kNewAppImage;
  }
  test::XDisplay x;
};

TEST_F(AppImageUpdate, InstallReplacesTheAppImageAndRestartsIntoTheNewVersion) {
  UpdateHost host;
  host.publish();
  Installed installed;
  auto p = installed.start();
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE((*p)->wait_ready("main", 60s)) << (*p)->stderr_text();
  EXPECT_EQ(value_of((*p)->invoke("plugin:app|version")), kOldVersion);

  // A setting written by the old version, saved at once by releasing its handle.
  auto rid = value_of((*p)->invoke("plugin:store|load", {{"path", "settings.json"}}));
  ASSERT_TRUE(rid.is_number()) << rid;
  EXPECT_EQ(value_of((*p)->invoke("plugin:store|set", {{"rid", rid}, {"key", "binder"}, {"value", "Holo rares"}})),
            Json());
  EXPECT_EQ(value_of((*p)->invoke("plugin:resources|close", {{"rid", rid}})), Json());
  ASSERT_TRUE(fs::exists((*p)->app_data_dir() / "settings.json"));

  // The mount the old version runs from, gone after the restart.
  const auto old_program = program_of(installed.image);
  ASSERT_TRUE(old_program);
  const std::string old_appdir = environ_of(*old_program)["APPDIR"];
  ASSERT_FALSE(old_appdir.empty());

  auto box = wait_for_dialog(x);
  ASSERT_TRUE(box) << "no update dialog; output:\n" << (*p)->stdout_text() << (*p)->stderr_text();
  click_install(x, *box);
  auto status = (*p)->wait_exit(120s);
  ASSERT_TRUE(status) << "still running after Install; output:\n" << (*p)->stdout_text();
  EXPECT_EQ(*status, 0) << (*p)->stderr_text();
  EXPECT_EQ(host.server.hits(host.release_path), 1u);
  EXPECT_NE((*p)->stdout_text().find(std::string("[trovana_lib::updater][INFO] updated to ") + kNewVersion +
                                     ", restarting"),
            std::string::npos)
      << (*p)->stdout_text();

  // The file at the same path is the published 1.59.0 AppImage, as another reader sees it, with
  // the mode the old one had.
  EXPECT_EQ(appimage_get_type(installed.image.c_str(), false), 2);
  auto metainfo = payload_file(installed.image, std::string("usr/share/metainfo/") + kAppId + ".metainfo.xml");
  ASSERT_TRUE(metainfo);
  EXPECT_NE(metainfo->find(std::string("<release version=\"") + kNewVersion + "\""), std::string::npos);
  EXPECT_TRUE(test::read_file(installed.image) == test::read_file(kNewAppImage)) << "not the published release";
  EXPECT_EQ(fs::status(installed.image).permissions(), Installed::kMode);
  EXPECT_EQ(names_in(installed.dir.path()), kFolder);

  // The restarted program is the new version and finds the old one's settings.
  auto again = (*p)->reconnect(60s);
  ASSERT_TRUE(again) << again.error() << (*p)->stderr_text();
  ASSERT_TRUE((*p)->wait_ready("main", 60s)) << (*p)->stderr_text();
  EXPECT_EQ(value_of((*p)->invoke("plugin:app|version")), kNewVersion);
  auto rid2 = value_of((*p)->invoke("plugin:store|load", {{"path", "settings.json"}}));
  ASSERT_TRUE(rid2.is_number()) << rid2;
  EXPECT_EQ(value_of((*p)->invoke("plugin:store|get", {{"rid", rid2}, {"key", "binder"}})),
            Json::array({"Holo rares", true}));
  expect_started_afresh(installed, old_appdir, **p);

  // Its own first check finds nothing newer: no dialog, no failure, nothing downloaded.
  for (int i = 0; i < 300 && host.server.hits(host.manifest_path) < 2; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(host.server.hits(host.manifest_path), 2u);
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(x.find("Update available"));
  EXPECT_EQ(host.server.hits(host.release_path), 1u);
  const std::string out = (*p)->stdout_text();
  EXPECT_EQ(out.find("update check failed"), std::string::npos) << out;

  ASSERT_TRUE((*p)->close_window("second"));
  ASSERT_TRUE((*p)->close_window("main"));
  // Its runtime unmounts before the harness ends the process group.
  installed.wait_gone();
}

TEST_F(AppImageUpdate, AReleaseThatFailsItsChecksLeavesTheAppImageAsItWas) {
  const std::string old_bytes = test::read_file(kOldAppImage);
  struct Case {
    const char* name;
    std::function<void(Json& manifest, const fs::path& scratch)> change;
    bool truncated;     // the host announces the whole file and closes the connection half way
    std::string error;  // the failure's text in the log
    // Requests for the release file: a signature whose comment names another version is refused
    // before anything is downloaded; the others are found out by the download itself.
    unsigned downloads;
  } cases[] = {
      {"wrong signature",
       [](Json& m, const fs::path& scratch) {
         // minisign's signature with the trusted key and the right version, but of the old AppImage.
         const fs::path copy = scratch / "old.AppImage";
         fs::copy_file(kOldAppImage, copy);
         const std::string sig = test::minisign_sign(copy, {.trusted_comment = std::string("version:") + kNewVersion});
         for (auto& [key, entry] : m["platforms"].items()) entry["signature"] = sig;
       },
       false, "The signature verification failed", 1},
      {"signature for another version",
       [](Json& m, const fs::path& scratch) {
         // The same file published as 1.60.0: a signature the host could replay under 1.59.0.
         auto made = UpdateHost::release(kNewAppImage, "1.60.0", scratch / "other");
         ASSERT_EQ(made.code, 0) << made.out;
         auto other = json::parse_strict(test::read_file(scratch / "other/update.json"));
         ASSERT_TRUE(other);
         for (auto& [key, entry] : m["platforms"].items())
           entry["signature"] = (*other)["platforms"]["linux-x86_64-appimage"]["signature"];
       },
       false,
       std::string("The update was signed for version 1.60.0 but the update endpoint announced version ") +
           kNewVersion,
       0},
      {"truncated download", nullptr, true, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateHost host;
    test::TempDir scratch;
    host.publish([&](Json& m, std::string&) {
      if (c.change) c.change(m, scratch.path());
    });
    if (c.truncated) {
      const std::string whole = test::read_file(kNewAppImage);
      host.server.serve(host.release_path,
                        testing::Reply{.body = whole.substr(0, whole.size() / 2), .declared_length = whole.size()});
    }
    Installed installed;
    auto p = installed.start();
    ASSERT_TRUE(p) << p.error();
    ASSERT_TRUE((*p)->wait_ready("main", 60s)) << (*p)->stderr_text();
    auto box = wait_for_dialog(x);
    ASSERT_TRUE(box) << "no update dialog; output:\n" << (*p)->stdout_text();
    click_install(x, *box);
    const std::string line = "[trovana_lib::updater][WARN] update check failed: " + c.error;
    EXPECT_TRUE((*p)->wait_output(line, 60s)) << (*p)->stdout_text();
    EXPECT_EQ(host.server.hits(host.release_path), c.downloads);
    EXPECT_TRUE((*p)->running());
    EXPECT_EQ(value_of((*p)->invoke("plugin:app|version")), kOldVersion);
    EXPECT_TRUE(test::read_file(installed.image) == old_bytes) << "the AppImage was changed";
    EXPECT_EQ(fs::status(installed.image).permissions(), Installed::kMode);
    EXPECT_EQ(names_in(installed.dir.path()), kFolder);
  }
}

}  // namespace
}  // namespace trovana::updater
