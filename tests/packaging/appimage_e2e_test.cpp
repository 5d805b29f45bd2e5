// The AppImage of this build (target appimage), checked the way others see it: libappimage reads its
// payload, desktop-file-validate and appstreamcli judge its desktop files, and it is started under
// the test run's X display through FUSE and unpacked, where the page must come up with WebKit's
// helper processes and libraries taken from the AppDir, not from this machine.
#include <appimage/appimage.h>
#include <fnmatch.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using trovana::testing::TempDir;

namespace {

// Both paths come from build-time macros; the payload tests read the image where it lies, while
// the start tests run a copy of it.
const fs::path kAppImage = TROVANA_APPIMAGE_FILE;
const fs::path kSource = TROVANA_SOURCE_DIR_PATH;
// The file stem of the desktop entry, the metainfo and the icons inside the payload, and the value
// the entry's Icon key must hold.
constexpr const char* kAppId = "dev.quillmark.trovana.global";

// Gives an empty string when the file cannot be opened; the registration check relies on this to
// notice that the tool never ran.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Resolves symlinks inside the image before reading, so links such as .DirIcon compare by content.
// The bytes are copied into the string before the buffer is freed, so the result owns them.
std::optional<std::string> payload_file(const std::string& inner) {
  char* buffer = nullptr;
  unsigned long size = 0;
  if (!appimage_read_file_into_buffer_following_symlinks(kAppImage.c_str(), inner.c_str(), &buffer, &size))
    return std::nullopt;
  std::string content(buffer, size);
  free(buffer);
  return content;
}

// Inner paths come back relative, without a leading slash, which is how the membership checks
// below spell them. A null list leaves the set empty.
std::set<std::string> payload_files() {
  std::set<std::string> files;
  char** list = appimage_list_files(kAppImage.c_str());
  for (char** p = list; p && *p; ++p) files.insert(*p);
  appimage_string_list_free(list);
  return files;
}

struct Command {
  // -1 only when popen fails; otherwise the raw wait status from pclose, which is 0 exactly when
  // the command exited with 0.
  int status = -1;
  std::string output;  // stdout and stderr
};

// Runs through the shell with stderr merged into the output; callers wrap paths in single quotes,
// so a path must not contain one.
Command run(const std::string& command) {
  Command c;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return c;
  char buf[4096];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) c.output.append(buf, n);
  c.status = pclose(pipe);
  return c;
}

// The deep-link registration at start runs update-desktop-database for the user: this stand-in,
// found first on the PATH given in `options`, writes down where it was started (first line) and
// with which environment. Returns the file it writes.
fs::path record_registration_tool(const fs::path& dir, trovana::e2e::Options& options) {
  const fs::path tools = dir / "tools", record = dir / "tool-record";
  fs::create_directory(tools);
  {
    std::ofstream script(tools / "update-desktop-database");
    // The record is written to a .tmp file and then renamed, so whoever polls for it never reads a
    // half-written environment.
    script << "#!/bin/sh\n{ pwd; env; } > '" << record.string() << ".tmp'\nmv '" << record.string() << ".tmp' '"
           << record.string() << "'\n";
  }
  // Without the execute bit the shell's PATH search would pass over the script and reach the real
  // tool.
  fs::permissions(tools / "update-desktop-database", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // Prepended so the script shadows any system copy; when PATH is unset, /usr/bin:/bin keeps the
  // usual tools reachable.
  options.env.emplace_back("PATH", tools.string() + ":" + (path ? path : "/usr/bin:/bin"));
  return record;
}

TEST(AppImagePayload, IsType2AndCarriesTheDesktopFilesOfTheSourceTree) {
  ASSERT_TRUE(fs::exists(kAppImage)) << kAppImage;
  EXPECT_EQ(appimage_get_type(kAppImage.c_str(), false), 2);

  struct Case {
    std::string inner;
    fs::path source;
  };
  const std::string id = kAppId;
  // The same desktop file must sit both at the AppDir root and under usr/share/applications, and
  // the root icon and .DirIcon both carry the 128x128@2x image.
  const Case cases[] = {
      {"AppRun", kSource / "packaging/appimage/AppRun"},
      {id + ".desktop", kSource / "packaging/linux" / (id + ".desktop")},
      {"usr/share/applications/" + id + ".desktop", kSource / "packaging/linux" / (id + ".desktop")},
      {id + ".png", kSource / "web/dist-native/icons/128x128@2x.png"},
      {".DirIcon", kSource / "web/dist-native/icons/128x128@2x.png"},
      {"usr/share/icons/hicolor/512x512/apps/" + id + ".png", kSource / "web/dist-native/icons/512x512.png"},
  };
  for (const auto& c : cases) {
    auto content = payload_file(c.inner);
    ASSERT_TRUE(content) << c.inner;
    EXPECT_EQ(*content, read_file(c.source)) << c.inner;
  }
  auto metainfo = payload_file("usr/share/metainfo/" + id + ".metainfo.xml");
  ASSERT_TRUE(metainfo);
  // TROVANA_VERSION is joined to the neighbouring literals, so it must expand to a string literal;
  // the metainfo has to list this build's release.
  EXPECT_NE(metainfo->find("<release version=\"" TROVANA_VERSION "\""), std::string::npos);
  // The icon the desktop entry names is the one at the AppDir's root.
  auto entry = payload_file(id + ".desktop");
  ASSERT_TRUE(entry);
  // The surrounding line feeds make this match a whole line, so a longer icon name with the id as
  // prefix does not pass.
  EXPECT_NE(entry->find("\nIcon=" + id + "\n"), std::string::npos);
}

TEST(AppImagePayload, DesktopEntryAndMetainfoPassTheValidators) {
  TempDir dir;
  const std::string id = kAppId;
  for (const std::string& inner : {id + ".desktop", "usr/share/metainfo/" + id + ".metainfo.xml"}) {
    auto content = payload_file(inner);
    ASSERT_TRUE(content) << inner;
    // Only the file name is kept, so both files land side by side in one directory under their own
    // suffixes.
    std::ofstream(dir.path() / fs::path(inner).filename(), std::ios::binary) << *content;
  }
  auto desktop = run("desktop-file-validate '" + (dir.path() / (id + ".desktop")).string() + "'");
  EXPECT_EQ(desktop.status, 0) << desktop.output;
  // Empty output is required as well as status 0, because hints and warnings can be printed even
  // when the exit status is 0.
  EXPECT_EQ(desktop.output, "");
  auto appstream = run("appstreamcli validate --no-net '" + (dir.path() / (id + ".metainfo.xml")).string() + "'");
  EXPECT_EQ(appstream.status, 0) << appstream.output;
  // Only error and warning lines fail the test; info and pedantic notes may still appear.
  EXPECT_EQ(appstream.output.find("E: "), std::string::npos) << appstream.output;
  EXPECT_EQ(appstream.output.find("W: "), std::string::npos) << appstream.output;
}

TEST(AppImagePayload, CarriesWhatTheProgramLoadsAndNothingTheHostMustProvide) {
  const auto files = payload_files();
  ASSERT_FALSE(files.empty());
  // The program's own stack, WebKit's helpers and bundle, and the modules found at run time.
  for (const char* inner : {
           "usr/bin/trovana-global", "usr/lib/libgtk-3.so.0", "usr/lib/libwebkit2gtk-4.1.so.0",
           "usr/lib/libjavascriptcoregtk-4.1.so.0", "usr/lib/libcurl.so.4", "usr/lib/libarchive.so.13",
           "usr/lib/libbrotlidec.so.1", "usr/lib/libssl.so.3", "usr/lib/libcrypto.so.3", "usr/lib/libsoup-3.0.so.0",
           "usr/lib/webkit2gtk-4.1/WebKitWebProcess", "usr/lib/webkit2gtk-4.1/WebKitNetworkProcess",
           "usr/lib/webkit2gtk-4.1/injected-bundle/libwebkit2gtkinjectedbundle.so",
           "usr/lib/gio/modules/libgiognutls.so", "usr/lib/gdk-pixbuf-2.0/2.10.0/loaders.cache",
           "usr/lib/gdk-pixbuf-2.0/2.10.0/loaders/libpixbufloader-svg.so",
           "usr/share/glib-2.0/schemas/gschemas.compiled"}) {
    EXPECT_TRUE(files.count(inner)) << inner << " is missing";
  }
  // ICU's data library carries a version in its name, so only the prefix is fixed.
  EXPECT_TRUE(std::any_of(files.begin(), files.end(),
                          [](const std::string& f) { return f.rfind("usr/lib/libicudata.so.", 0) == 0; }));

  // No library of the exclude list, however it is spelt in the list.
  std::istringstream list(read_file(kSource / "packaging/appimage/exclude-libs.txt"));
  int patterns = 0;
  for (std::string line; std::getline(list, line);) {
    if (line.empty() || line[0] == '#') continue;
    ++patterns;
    for (const auto& f : files) {
      const auto name = fs::path(f).filename().string();
      // Each pattern is matched against the base name alone, so the directory a library sits in
      // does not matter.
      EXPECT_NE(fnmatch(line.c_str(), name.c_str(), 0), 0) << f << " matches the excluded " << line;
    }
  }
  // Guards against a vacuous pass: an unreadable list reads as empty, yields zero patterns and
  // would accept any payload.
  EXPECT_GT(patterns, 10);

  // The loaders cache names the loaders relative to the AppDir, the working directory AppRun sets.
  auto cache = payload_file("usr/lib/gdk-pixbuf-2.0/2.10.0/loaders.cache");
  ASSERT_TRUE(cache);
  EXPECT_NE(cache->find("\n\"usr/lib/gdk-pixbuf-2.0/2.10.0/loaders/libpixbufloader-svg.so\"\n"), std::string::npos);
  std::istringstream lines(*cache);
  for (std::string line; std::getline(lines, line);) {
    // Every quoted line that names a .so file must begin with the relative loaders path; a single
    // absolute entry fails the test.
    if (line.size() > 4 && line.front() == '"' && line.ends_with(".so\"")) {
      EXPECT_EQ(line.rfind("\"usr/lib/gdk-pixbuf-2.0/2.10.0/loaders/", 0), 0u) << line;
    }
  }
  // The bundled WebKit no longer names the system's helper directory.
  auto webkit = payload_file("usr/lib/libwebkit2gtk-4.1.so.0");
  ASSERT_TRUE(webkit);
  // The helper directory has to be named by a "./" relative path, which resolves against the
  // working directory AppRun sets, instead of the host's multiarch path.
  EXPECT_EQ(webkit->find("/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1"), std::string::npos);
  EXPECT_NE(webkit->find("./usr/lib/webkit2gtk-4.1/injected-bundle/"), std::string::npos);
}

// --- Running it ---------------------------------------------------------------------------------

std::string proc_link(pid_t pid, const char* what) {
  std::error_code ec;
  // An empty string when the process is gone or the link cannot be read, because the error_code
  // overload returns an empty path.
  return fs::read_symlink(fs::path("/proc") / std::to_string(pid) / what, ec).string();
}

pid_t parent_of(pid_t pid) {
  std::ifstream stat(fs::path("/proc") / std::to_string(pid) / "stat");
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  // The command name in parentheses may itself contain spaces or ')', so parsing starts after the
  // last ')'. For "42 (a) b) S 7 …" that leaves "S 7 …", so the state is S and the parent is 7.
  // Returns 0 when unreadable.
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  char state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// Processes started (directly or not) by `root`, with the path of their executable.
std::vector<std::pair<pid_t, std::string>> descendants(pid_t root) {
  std::vector<std::pair<pid_t, std::string>> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    // Entries that are not numbers, such as "self", give 0 and are skipped. The root itself is
    // never listed.
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0 || pid == root) continue;
    // The walk stops at init or at an unreadable parent (0), so a process reparented to init no
    // longer counts as a descendant.
    for (pid_t p = parent_of(pid); p > 1; p = parent_of(p)) {
      if (p == root) {
        found.emplace_back(pid, proc_link(pid, "exe"));
        break;
      }
    }
  }
  return found;
}

std::vector<std::string> environ_of(pid_t pid) {
  std::string all = read_file(fs::path("/proc") / std::to_string(pid) / "environ");
  std::vector<std::string> vars;
  std::istringstream in(all);
  // The environment block is separated by NUL bytes, one variable per piece.
  for (std::string v; std::getline(in, v, '\0');) vars.push_back(v);
  return vars;
}

std::optional<std::string> env_value(const std::vector<std::string>& vars, const std::string& name) {
  for (const auto& v : vars)
    if (v.rfind(name + "=", 0) == 0) return v.substr(name.size() + 1);
  return std::nullopt;
}

bool fuse_usable() { return access("/dev/fuse", R_OK | W_OK) == 0 && run("command -v fusermount3").status == 0; }

// name becomes the test's suffix; env is set before the variables every run adds.
struct StartCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> env;
  bool needs_fuse;
};

class AppImageStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(AppImageStart, ShowsThePageWithWebKitFromTheAppDir) {
  const auto& c = GetParam();
  // Only the FUSE way is skipped; the extract-and-run way needs no FUSE and always runs.
  if (c.needs_fuse && !fuse_usable()) GTEST_SKIP() << "no usable FUSE on this machine";
  // Started from a temporary folder, as a user runs a downloaded AppImage.
  TempDir dir;
  // A temporary folder and a name with a space, as a downloaded file might have.
  const fs::path image = dir.path() / "Trovana Global.AppImage";
  fs::copy_file(kAppImage, image);
  fs::permissions(image, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const fs::path runtime_dir = dir.path() / "run";
  fs::create_directory(runtime_dir, dir.path());
  // The XDG base directory rules require the runtime directory to be accessible only by its owner,
  // hence 0700.
  fs::permissions(runtime_dir, fs::perms::owner_all);

  trovana::e2e::Options options;
  options.program = image;
  options.env = c.env;
  options.env.emplace_back("XDG_RUNTIME_DIR", runtime_dir.string());
  // A directory that does not exist, so any occurrence seen later can only be the user's own value
  // passed through.
  options.env.emplace_back("LD_LIBRARY_PATH", "/nonexistent-user-libs");
  const fs::path record = record_registration_tool(dir.path(), options);
  auto p = trovana::e2e::Program::start(options, std::chrono::seconds(60));
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE((*p)->wait_ready("main", std::chrono::seconds(60))) << (*p)->stderr_text();

  // The page's own account: its features mounted and the shell accepted its ready report.
  auto page = (*p)->eval(R"js(
    for (let i = 0; i < 100 && !window.__trovanaMounted; i++) await new Promise(r => setTimeout(r, 100));
    await window.trovana.invoke("plugin:trovana|bundle_ready");
    return {mounted: window.__trovanaMounted === true,
            heading: document.getElementById("collection-title").textContent,
            bundleType: await window.trovana.invoke("plugin:app|bundle_type")};)js");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ((*page)["mounted"], true);
  EXPECT_EQ((*page)["heading"], "Your collection");
  EXPECT_EQ((*page)["bundleType"], "appimage");
  auto info = (*p)->window_info();
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["title"], "Trovana");

  // The program, WebKit's helpers and the libraries they mapped all come from the AppDir.
  auto processes = descendants((*p)->pid());
  auto program = std::find_if(processes.begin(), processes.end(),
                              [](const auto& e) { return fs::path(e.second).filename() == "trovana-global"; });
  ASSERT_NE(program, processes.end());
  const auto vars = environ_of(program->first);
  const auto appdir = env_value(vars, "APPDIR");
  ASSERT_TRUE(appdir);
  EXPECT_EQ(program->second, *appdir + "/usr/bin/trovana-global");
  EXPECT_EQ(env_value(vars, "APPIMAGE"), image.string());
  EXPECT_EQ(proc_link(program->first, "cwd"), *appdir);
  // AppRun adds no library path: the user's own value reaches the program untouched.
  EXPECT_EQ(env_value(vars, "LD_LIBRARY_PATH"), "/nonexistent-user-libs");
  EXPECT_EQ(env_value(vars, "GIO_MODULE_DIR"), *appdir + "/usr/lib/gio/modules");
  // The AppDir's share directory must come first and be followed by a colon, so the user's
  // directories are kept after it.
  EXPECT_EQ(env_value(vars, "XDG_DATA_DIRS").value_or("").rfind(*appdir + "/usr/share:", 0), 0u);

  // The tool got the user's environment: started in the caller's directory (OWD), nothing of the
  // AppDir in any variable, the AppImage's own variables gone, the user's library path kept.
  const auto tool_record = read_file(record);
  ASSERT_FALSE(tool_record.empty()) << "update-desktop-database did not run";
  std::vector<std::string> tool_lines;
  // Splits on line feeds; the first line is the output of pwd, the rest are environment entries.
  for (std::size_t at = 0; at < tool_record.size();) {
    const std::size_t nl = tool_record.find('\n', at);
    tool_lines.push_back(tool_record.substr(at, nl - at));
    at = nl == std::string::npos ? tool_record.size() : nl + 1;
  }
  // The "?" fallback makes a missing OWD fail the comparison instead of matching an empty first
  // line.
  EXPECT_EQ(tool_lines[0], env_value(vars, "OWD").value_or("?"));
  EXPECT_NE(std::find(tool_lines.begin(), tool_lines.end(), "LD_LIBRARY_PATH=/nonexistent-user-libs"),
            tool_lines.end());
  for (const auto& line : tool_lines) {
    // No value anywhere may contain the AppDir path, not just the variables listed by name.
    EXPECT_EQ(line.find(*appdir), std::string::npos) << line;
    for (const char* gone : {"APPDIR=", "APPIMAGE=", "ARGV0=", "OWD=", "GIO_MODULE_DIR=", "GSETTINGS_SCHEMA_DIR="}) {
      EXPECT_FALSE(line.starts_with(gone)) << line;
    }
  }

  for (const char* helper : {"WebKitWebProcess", "WebKitNetworkProcess"}) {
    auto it = std::find_if(processes.begin(), processes.end(),
                           [&](const auto& e) { return fs::path(e.second).filename() == helper; });
    ASSERT_NE(it, processes.end()) << helper << " not running";
    EXPECT_EQ(it->second, *appdir + "/usr/lib/webkit2gtk-4.1/" + helper);
    const auto maps = read_file(fs::path("/proc") / std::to_string(it->first) / "maps");
    EXPECT_NE(maps.find(*appdir + "/usr/lib/libwebkit2gtk-4.1.so.0"), std::string::npos) << helper;
    EXPECT_NE(maps.find(*appdir + "/usr/lib/libgtk-3.so.0"), std::string::npos) << helper;
    // Besides the bundled copies being mapped, the host's multiarch WebKit and GTK must not be
    // mapped at all.
    EXPECT_EQ(maps.find("/usr/lib/x86_64-linux-gnu/libwebkit2gtk"), std::string::npos) << helper;
    EXPECT_EQ(maps.find("/usr/lib/x86_64-linux-gnu/libgtk-3"), std::string::npos) << helper;
  }
  auto web = std::find_if(processes.begin(), processes.end(),
                          [](const auto& e) { return fs::path(e.second).filename() == "WebKitWebProcess"; });
  // web is valid here because the loop above already asserted that WebKitWebProcess is running.
  const auto web_maps = read_file(fs::path("/proc") / std::to_string(web->first) / "maps");
  EXPECT_NE(web_maps.find(*appdir + "/usr/lib/webkit2gtk-4.1/injected-bundle/libwebkit2gtkinjectedbundle.so"),
            std::string::npos);

  // Ending it leaves no mount point or unpacked directory behind.
  (*p)->signal(SIGTERM);
  EXPECT_TRUE((*p)->wait_exit(std::chrono::seconds(30)));
  // Waits up to about 5 s after exit, because unmounting or removing the unpacked directory may
  // finish after the process itself has ended.
  for (int i = 0; i < 50 && fs::exists(*appdir); ++i) usleep(100 * 1000);
  EXPECT_FALSE(fs::exists(*appdir));
  EXPECT_EQ(read_file("/proc/mounts").find(*appdir), std::string::npos);
}

// One run mounts the image through FUSE; the other sets APPIMAGE_EXTRACT_AND_RUN so the image
// unpacks instead. Each name becomes the test's suffix.
INSTANTIATE_TEST_SUITE_P(Ways, AppImageStart,
                         ::testing::Values(StartCase{"fuse", {}, true},
                                           StartCase{"extract_and_run", {{"APPIMAGE_EXTRACT_AND_RUN", "1"}}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Run by hand from an unpacked AppDir, in a folder that holds a planted copy of WebKit's helper
// directory under the relative path the bundled WebKit names: the program runs the AppDir's helpers
// anyway, and the programs it starts for the user still start in that folder.
TEST(AppDirStart, ByHandFromAForeignFolderRunsOnlyTheAppDirsHelpers) {
  TempDir dir;
  // --appimage-extract unpacks into squashfs-root in the current directory, hence the cd.
  auto extract =
      run("cd '" + dir.path().string() + "' && '" + kAppImage.string() + "' --appimage-extract >/dev/null");
  ASSERT_EQ(extract.status, 0) << extract.output;
  // Canonical so that it compares equal to the resolved paths that /proc links report.
  const fs::path appdir = fs::canonical(dir.path() / "squashfs-root");

  const fs::path foreign = dir.path() / "foreign", planted_record = dir.path() / "planted-ran";
  const fs::path helpers = foreign / "usr/lib/webkit2gtk-4.1";
  fs::create_directories(helpers / "injected-bundle");
  // Each planted helper appends its name to planted-ran, so that file existing means one of them
  // was run; the GPU helper is planted too.
  for (const char* helper : {"WebKitWebProcess", "WebKitNetworkProcess", "WebKitGPUProcess"}) {
    std::ofstream(helpers / helper) << "#!/bin/sh\necho " << helper << " >> '" << planted_record.string()
                                    << "'\n";
    fs::permissions(helpers / helper, fs::perms::owner_all);
  }
  std::ofstream(helpers / "injected-bundle/libwebkit2gtkinjectedbundle.so") << "not a library";

  trovana::e2e::Options options;
  options.program = appdir / "usr/bin/trovana-global";
  // From this folder the "./usr/lib/webkit2gtk-4.1/" path would reach the planted copies unless
  // the program first moves to the AppDir.
  options.cwd = foreign;
  const fs::path record = record_registration_tool(dir.path(), options);
  auto p = trovana::e2e::Program::start(options, std::chrono::seconds(60));
  ASSERT_TRUE(p) << p.error();
  const auto ready = (*p)->wait_ready("main", std::chrono::seconds(60));
  // Checked before asserting readiness, so a planted run is reported even when startup fails.
  EXPECT_FALSE(fs::exists(planted_record)) << "ran the planted " << read_file(planted_record);
  ASSERT_TRUE(ready) << (*p)->stderr_text();
  auto page = (*p)->eval(R"js(
    for (let i = 0; i < 100 && !window.__trovanaMounted; i++) await new Promise(r => setTimeout(r, 100));
    return {mounted: window.__trovanaMounted === true};)js");
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ((*page)["mounted"], true);

  auto processes = descendants((*p)->pid());
  for (const char* helper : {"WebKitWebProcess", "WebKitNetworkProcess"}) {
    auto it = std::find_if(processes.begin(), processes.end(),
                           [&](const auto& e) { return fs::path(e.second).filename() == helper; });
    ASSERT_NE(it, processes.end()) << helper << " not running";
    EXPECT_EQ(it->second, (appdir / "usr/lib/webkit2gtk-4.1" / helper).string());
  }
  // The program itself changes into the AppDir, which is what keeps the relative helper path
  // pointing at the real helpers.
  EXPECT_EQ(proc_link((*p)->pid(), "cwd"), appdir.string());
  // The tool runs apart from startup, so the test polls up to about 10 s; the rename in the script
  // means the file only appears once complete.
  for (int i = 0; i < 100 && !fs::exists(record); ++i) usleep(100 * 1000);
  const std::string tool_record = read_file(record);
  EXPECT_EQ(tool_record.substr(0, tool_record.find('\n')), fs::canonical(foreign).string())
      << "the user's program did not start in the caller's folder";
}

}  // namespace
