// The environment of programs started for the user, and a real child started under a fake AppDir.
#include "desktop/user_env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "common/fs.hpp"
#include "desktop/opener.hpp"
#include "desktop/spawn.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace trovana::desktop {
namespace {

using Env = std::vector<std::string>;

// Returns a sorted copy so that comparisons ignore the order in which user_environment emits
// variables. The argument is taken by value, so the caller's list is not reordered.
Env sorted(Env e) {
  std::sort(e.begin(), e.end());
  return e;
}

// Each case gives user_environment a raw environment and checks both the variables it keeps and
// the working directory it takes from OWD. Without a non-empty APPDIR the input comes back
// unchanged, OWD included. An empty OWD yields no directory.
TEST(UserEnvironment, TakesTheAppDirOutOfEveryVariable) {
  // The mount point used as APPDIR. Cases build AppDir paths by appending to it, and "A + x" in
  // the prefix case shows that only whole path components match.
  const std::string A = "/tmp/.mount_TrovanXYZ";
  // name labels a failing case, in is the environment given, out holds the expected variables in
  // any order, and dir is the expected working directory.
  struct Case {
    const char* name;
    Env in;
    Env out;
    std::optional<std::string> dir;
  } cases[] = {
      {"outside an AppImage nothing changes",
       {"PATH=/usr/bin:/bin", "LD_LIBRARY_PATH=/opt/lib", "OWD=/home/u", "APPIMAGE=/home/u/T.AppImage"},
       {"PATH=/usr/bin:/bin", "LD_LIBRARY_PATH=/opt/lib", "OWD=/home/u", "APPIMAGE=/home/u/T.AppImage"},
       std::nullopt},
      {"an empty APPDIR is no AppImage", {"APPDIR=", "PATH=/usr/bin"}, {"APPDIR=", "PATH=/usr/bin"}, std::nullopt},
      {"what the start script sets, with the user's XDG_DATA_DIRS",
       {"APPDIR=" + A, "APPIMAGE=/home/u/T.AppImage", "ARGV0=./T.AppImage", "OWD=/home/u/Downloads",
        "GDK_PIXBUF_MODULE_FILE=" + A + "/usr/lib/gdk-pixbuf-2.0/2.10.0/loaders.cache",
        "GIO_MODULE_DIR=" + A + "/usr/lib/gio/modules", "GSETTINGS_SCHEMA_DIR=" + A + "/usr/share/glib-2.0/schemas",
        "XDG_DATA_DIRS=" + A + "/usr/share:/usr/share/gnome:/usr/local/share:/usr/share", "HOME=/home/u"},
       {"XDG_DATA_DIRS=/usr/share/gnome:/usr/local/share:/usr/share", "HOME=/home/u"},
       "/home/u/Downloads"},
      {"the user's own values the start script replaced come back",
       {"APPDIR=" + A, "GIO_MODULE_DIR=" + A + "/usr/lib/gio/modules",
        "TROVANA_APPRUN_SAVED_GIO_MODULE_DIR=/home/u/gio", "GSETTINGS_SCHEMA_DIR=" + A + "/schemas",
        "TROVANA_APPRUN_SAVED_GSETTINGS_SCHEMA_DIR="},
       {"GIO_MODULE_DIR=/home/u/gio", "GSETTINGS_SCHEMA_DIR="},
       std::nullopt},
      {"a saved value comes back even when the program unset the variable",
       {"APPDIR=" + A, "TROVANA_APPRUN_SAVED_GDK_PIXBUF_MODULE_FILE=/home/u/loaders.cache"},
       {"GDK_PIXBUF_MODULE_FILE=/home/u/loaders.cache"},
       std::nullopt},
      {"library, program and module lists keep the user's entries in order",
       {"APPDIR=" + A, "LD_LIBRARY_PATH=" + A + "/usr/lib:/opt/lib:" + A + "/usr/lib/x86_64-linux-gnu",
        "PATH=" + A + "/usr/bin:/home/u/bin::/usr/bin", "GIO_EXTRA_MODULES=/usr/lib/gio/x:" + A + "/gio",
        "GTK_PATH=" + A + "/usr/lib/gtk-3.0", "GTK_IM_MODULE_FILE=" + A + "/immodules.cache",
        "WEBKIT_EXEC_PATH=" + A + "/usr/lib/webkit2gtk-4.1", "WEBKIT_INJECTED_BUNDLE_PATH=" + A + "/inj"},
       {"LD_LIBRARY_PATH=/opt/lib", "PATH=/home/u/bin::/usr/bin", "GIO_EXTRA_MODULES=/usr/lib/gio/x"},
       std::nullopt},
      {"only whole path components count: a sibling with the same prefix stays",
       {"APPDIR=" + A + "/", "PATH=" + A + "x/bin:" + A + ":/usr/bin", "DISPLAY=:0",
        "https_proxy=http://proxy.invalid:3128", "EMPTY="},
       {"PATH=" + A + "x/bin:/usr/bin", "DISPLAY=:0", "https_proxy=http://proxy.invalid:3128", "EMPTY="},
       std::nullopt},
      {"an empty OWD gives no directory", {"APPDIR=" + A, "OWD="}, {}, std::nullopt},
  };
  // Every case runs in one test, so each failure message carries the case name to tell them apart.
  for (const auto& c : cases) {
    const UserEnvironment got = user_environment(c.in);
    EXPECT_EQ(sorted(got.env), sorted(c.out)) << c.name;
    EXPECT_EQ(got.working_dir, c.dir) << c.name;
  }
}

// Writes a shell script, creating its directories first. Setting owner_all replaces the file's
// permissions so the owner can run it.
void write_script(const std::filesystem::path& path, const std::string& body) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary ofstream is flushed and closed at the end of this statement, before the
  // permissions are changed.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// A launcher started through the opener, in a process whose environment looks like an AppImage
// run: the AppDir's own xdg-open (first in PATH) is not the one started, the child sees none of the
// AppDir's paths, and it runs in the directory the AppImage was started from.
TEST(UserEnvironment, ALauncherStartsWithTheUsersEnvironment) {
  // There are two xdg-open scripts. The AppDir one writes only "appdir", while the user's writes
  // pwd and then the whole environment, so the first line of record shows which one ran.
  trovana::testing::TempDir dir;
  const auto appdir = dir / "mount_appdir";
  const auto user_bin = dir / "user-bin";
  const auto caller = dir / "caller dir";
  const auto record = dir / "record";
  std::filesystem::create_directories(caller);
  write_script(appdir / "usr/bin/xdg-open", "echo appdir > '" + record.string() + "'\n");
  // The user's script writes record.tmp and then renames it, so the polling loop below never reads
  // a half-written record.
  write_script(user_bin / "xdg-open", "{ pwd; env; } > '" + record.string() + ".tmp'\nmv '" + record.string() +
                                          ".tmp' '" + record.string() + "'\n");
  // ScopedEnv restores the process environment after the test. The values below mimic an AppImage
  // run, with the AppDir's bin first in PATH.
  trovana::testing::ScopedEnv env;
  env.set("APPDIR", appdir.string());
  env.set("APPIMAGE", (dir / "Trovana.AppImage").string());
  env.set("ARGV0", "./Trovana.AppImage");
  env.set("OWD", caller.string());
  env.set("PATH", (appdir / "usr/bin").string() + ":" + user_bin.string() + ":/usr/bin:/bin");
  env.set("LD_LIBRARY_PATH", (appdir / "usr/lib").string());
  env.set("XDG_DATA_DIRS", (appdir / "usr/share").string() + ":/usr/share");
  env.set("GIO_MODULE_DIR", (appdir / "usr/lib/gio/modules").string());
  // This saved value must replace the AppDir's GIO_MODULE_DIR in the child.
  env.set("TROVANA_APPRUN_SAVED_GIO_MODULE_DIR", "/home/user/gio");

  // open_url does not wait for the launcher, so the loop polls record up to 500 times at 10 ms,
  // about five seconds.
  ASSERT_TRUE(open_url("https://example.invalid/"));
  std::optional<std::string> got;
  for (int i = 0; i < 500 && !got; ++i) {
    if (auto r = fs::read_file(record)) got = *r;
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(got) << "the launcher did not run";
  std::vector<std::string> lines;
  // Splits the record on newlines. When none remains, nl is npos, so substr takes the rest and at
  // jumps to the end. "a\nb" gives "a" and "b", and a trailing newline adds no empty last entry.
  for (std::size_t at = 0; at < got->size();) {
    const std::size_t nl = got->find('\n', at);
    lines.push_back(got->substr(at, nl - at));
    at = nl == std::string::npos ? got->size() : nl + 1;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], caller.string()) << "working directory";
  const auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
  // The AppDir entries are gone from PATH and XDG_DATA_DIRS, and the user's entries keep their
  // order.
  EXPECT_TRUE(has("PATH=" + user_bin.string() + ":/usr/bin:/bin")) << *got;
  EXPECT_TRUE(has("XDG_DATA_DIRS=/usr/share")) << *got;
  EXPECT_TRUE(has("GIO_MODULE_DIR=/home/user/gio")) << *got;
  // No line may mention the AppDir, and neither the AppImage's own variables nor the saved copies
  // may reach the child.
  for (const auto& line : lines) {
    EXPECT_EQ(line.find(appdir.string()), std::string::npos) << line;
    for (const char* gone : {"APPDIR=", "APPIMAGE=", "ARGV0=", "OWD=", "LD_LIBRARY_PATH=", "TROVANA_APPRUN_SAVED_"}) {
      EXPECT_FALSE(line.starts_with(gone)) << line;
    }
  }

  // Waited-for tools get the same: the program's PATH alone would find the AppDir's copy.
  std::filesystem::remove(record);
  // record was removed above, so any record now comes from this run. run_and_wait returns after
  // the tool exits, so the file is read without polling.
  write_script(user_bin / "update-desktop-database", "pwd > '" + record.string() + "'\n");
  write_script(appdir / "usr/bin/update-desktop-database", "echo appdir > '" + record.string() + "'\n");
  ASSERT_TRUE(run_and_wait({"update-desktop-database", "x"}));
  auto waited = fs::read_file(record);
  ASSERT_TRUE(waited);
  // The expected text is pwd's exact output, newline included, from the user's copy running in the
  // caller's directory.
  EXPECT_EQ(*waited, caller.string() + "\n");
}

}  // namespace
}  // namespace trovana::desktop
