// The AppImage's start script, run by /bin/sh in an AppDir whose program only reports what it was
// given: the environment and working directory the real program would get, and what that program
// then hands to the programs it starts for the user (user_environment). Values inherited from
// another AppImage's process (or this AppImage's before an update) must not pass for the user's.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/user_env.hpp"
#include "support/temp_dir.hpp"

namespace trovana {
namespace {

namespace fs = std::filesystem;

fs::path apprun_source() {
  const char* src = std::getenv("TROVANA_SOURCE_DIR");
  return fs::path(src ? src : ".") / "packaging/appimage/AppRun";
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Started {
  std::map<std::string, std::string> env;
  std::vector<std::string> env_lines;
  std::string cwd;
};

// An AppDir laid out like a mount of the runtime, <base>/appimage-mount-XXXXXX, with the real
// AppRun and a program that writes its environment and directory next to the AppDir.
struct FakeAppDir {
  testing::TempDir tmp;
  fs::path root = fs::canonical(tmp.path());  // AppRun resolves links in its own path
  fs::path appdir = root / "appimage-mount-Qw3rty";
  fs::path report = root / "report";
  fs::path caller = root / "caller";

  FakeAppDir() {
    fs::create_directories(appdir / "usr/bin");
    fs::create_directories(caller);
    fs::copy_file(apprun_source(), appdir / "AppRun");
    fs::permissions(appdir / "AppRun", fs::perms::owner_all);
    std::ofstream(appdir / "usr/bin/trovana-global")
        << "#!/bin/sh\nenv > '" << (report / "env").string() << "'\npwd -P > '" << (report / "cwd").string()
        << "'\n";
    fs::permissions(appdir / "usr/bin/trovana-global", fs::perms::owner_all);
    fs::create_directories(report);
  }

  // Runs AppRun from `from` with exactly `env` (plus PATH and HOME), called `argv0` there.
  std::optional<Started> run(const std::vector<std::string>& env, const std::string& argv0_text,
                             const fs::path& from) const {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(from.c_str()) != 0) ::_exit(126);
      std::vector<std::string> all = env;
      all.push_back("PATH=/usr/bin:/bin");
      all.push_back("HOME=" + root.string());
      std::vector<char*> envp;
      for (auto& e : all) envp.push_back(e.data());
      envp.push_back(nullptr);
      std::string argv0 = argv0_text;
      char* argv[] = {argv0.data(), nullptr};
      ::execve(argv0_text.c_str(), argv, envp.data());
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    Started s;
    std::istringstream lines(read(report / "env"));
    for (std::string line; std::getline(lines, line);) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      s.env[line.substr(0, eq)] = line.substr(eq + 1);
      s.env_lines.push_back(line);
    }
    s.cwd = read(report / "cwd");
    if (!s.cwd.empty() && s.cwd.back() == '\n') s.cwd.pop_back();
    return s;
  }
};

std::optional<std::string> get(const std::map<std::string, std::string>& env, const std::string& name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, std::string> as_map(const std::vector<std::string>& lines) {
  std::map<std::string, std::string> m;
  for (const auto& l : lines) {
    const auto eq = l.find('=');
    m[l.substr(0, eq)] = l.substr(eq + 1);
  }
  return m;
}

constexpr const char* kOldMount = "/run/user/1000/appimage-mount-Old123";

TEST(AppRun, ValuesOfAnotherAppImageAreNotTakenForTheUsers) {
  FakeAppDir d;
  const std::string appdir = d.appdir.string();
  const std::string old = kOldMount;
  struct Case {
    const char* name;
    std::vector<std::string> env;  // what AppRun finds
    std::string how;               // its $0 by hand; empty: the full path, as the runtime starts it
    // Expected in the program's environment (nothing: unset).
    std::map<std::string, std::optional<std::string>> program;
    // Expected in the environment of programs it starts.
    std::map<std::string, std::optional<std::string>> child;
    std::string child_dir;  // where those start
  } cases[] = {
      {"a fresh start with the user's own values",
       {"APPDIR=" + appdir, "OWD=/home/u/docs", "GIO_MODULE_DIR=/home/u/gio",
        "XDG_DATA_DIRS=/opt/share:/usr/share"},
       "",
       {{"APPDIR", appdir},
        {"OWD", "/home/u/docs"},
        {"GIO_MODULE_DIR", appdir + "/usr/lib/gio/modules"},
        {"TROVANA_APPRUN_SAVED_GIO_MODULE_DIR", "/home/u/gio"},
        {"TROVANA_APPRUN_SAVED_GSETTINGS_SCHEMA_DIR", std::nullopt},
        {"XDG_DATA_DIRS", appdir + "/usr/share:/opt/share:/usr/share"}},
       {{"GIO_MODULE_DIR", "/home/u/gio"},
        {"GSETTINGS_SCHEMA_DIR", std::nullopt},
        {"GDK_PIXBUF_MODULE_FILE", std::nullopt},
        {"XDG_DATA_DIRS", "/opt/share:/usr/share"}},
       "/home/u/docs"},
      // The runtime sets APPDIR; OWD is where it was started: the old AppDir, the old program's
      // working directory.
      {"restarted with the old mount's environment",
       {"APPDIR=" + appdir, "OWD=" + old, "APPIMAGE=/home/u/Trovana.AppImage",
        "GIO_MODULE_DIR=" + old + "/usr/lib/gio/modules",
        "GSETTINGS_SCHEMA_DIR=" + old + "/usr/share/glib-2.0/schemas",
        "GDK_PIXBUF_MODULE_FILE=" + old + "/usr/lib/gdk-pixbuf-2.0/2.10.0/loaders.cache",
        "TROVANA_APPRUN_SAVED_GIO_MODULE_DIR=" + old + "/usr/lib/gio/modules",
        "XDG_DATA_DIRS=" + old + "/usr/share:/usr/local/share:/usr/share"},
       "",
       {{"APPDIR", appdir},
        {"OWD", d.caller.string()},
        {"GIO_MODULE_DIR", appdir + "/usr/lib/gio/modules"},
        {"TROVANA_APPRUN_SAVED_GIO_MODULE_DIR", std::nullopt},
        {"TROVANA_APPRUN_SAVED_GSETTINGS_SCHEMA_DIR", std::nullopt},
        {"TROVANA_APPRUN_SAVED_GDK_PIXBUF_MODULE_FILE", std::nullopt},
        {"XDG_DATA_DIRS", appdir + "/usr/share:/usr/local/share:/usr/share"}},
       {{"GIO_MODULE_DIR", std::nullopt},
        {"GSETTINGS_SCHEMA_DIR", std::nullopt},
        {"GDK_PIXBUF_MODULE_FILE", std::nullopt},
        {"XDG_DATA_DIRS", "/usr/local/share:/usr/share"}},
       d.caller.string()},
      {"saved values of an earlier start are dropped",
       {"TROVANA_APPRUN_SAVED_GSETTINGS_SCHEMA_DIR=/tmp/.mount_Trova1/schemas",
        "TROVANA_APPRUN_SAVED_PATH=/tmp/planted/bin", "GSETTINGS_SCHEMA_DIR=/home/u/schemas:" + old + "/schemas"},
       "",
       {{"TROVANA_APPRUN_SAVED_PATH", std::nullopt},
        {"TROVANA_APPRUN_SAVED_GSETTINGS_SCHEMA_DIR", "/home/u/schemas"},
        {"GSETTINGS_SCHEMA_DIR", appdir + "/usr/share/glib-2.0/schemas"}},
       {{"PATH", "/usr/bin:/bin"}, {"GSETTINGS_SCHEMA_DIR", "/home/u/schemas"}},
       d.caller.string()},
      {"started by hand from the AppDir with an inherited APPDIR",
       {"APPDIR=" + old, "GIO_MODULE_DIR="},
       "./appimage-mount-Qw3rty/AppRun",
       {{"APPDIR", appdir}, {"OWD", d.root.string()}, {"TROVANA_APPRUN_SAVED_GIO_MODULE_DIR", ""}},
       {{"GIO_MODULE_DIR", ""}},
       d.root.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // By hand, $0 is relative to the caller's directory, the AppDir's parent.
    const bool by_hand = !c.how.empty();
    auto s = by_hand ? d.run(c.env, c.how, d.root) : d.run(c.env, (d.appdir / "AppRun").string(), d.caller);
    if (!s) {
      ADD_FAILURE() << "AppRun did not start the program";
      continue;
    }
    EXPECT_EQ(s->cwd, appdir) << "the program runs in its AppDir";
    for (const auto& [name, value] : c.program) EXPECT_EQ(get(s->env, name), value) << name;
    const desktop::UserEnvironment user = desktop::user_environment(s->env_lines);
    const auto child = as_map(user.env);
    for (const auto& [name, value] : c.child) EXPECT_EQ(get(child, name), value) << "child: " << name;
    EXPECT_EQ(user.working_dir, std::optional<std::string>(c.child_dir));
    // Nothing the child gets points into an AppImage's mount, this one's or the old one's.
    for (const auto& line : user.env) {
      EXPECT_EQ(line.find(appdir), std::string::npos) << line;
      EXPECT_EQ(line.find(old), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace trovana
