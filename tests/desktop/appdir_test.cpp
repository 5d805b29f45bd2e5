// Where a program started from an AppDir must run, and where the programs it starts for the user run.
#include "desktop/appdir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "desktop/user_env.hpp"

namespace {

namespace fs = std::filesystem;
using trovana::desktop::appdir_start;
using trovana::desktop::user_environment;

// Per the cases, appdir_start returns a start only when the library lies directly in usr/lib under
// a directory other than the system root, and the caller is not already in that directory. A start
// from a removed folder (cwd nullopt) gives the AppDir itself as the directory the user's programs
// get back.
TEST(AppDirStart, EntersTheAppDirOfABundledWebKitAndKeepsTheCallersDirectory) {
  const std::string lib = "libwebkit2gtk-4.1.so.0";
  struct Case {
    const char* name;
    fs::path library;
    std::optional<fs::path> cwd;
    // owd is the working directory user_environment must hand back to programs started for the
    // user; nullopt means none is set.
    std::optional<fs::path> enter;  // nothing: nothing to do
    std::optional<fs::path> owd;
  } cases[] = {
      {"system WebKit", "/usr/lib/x86_64-linux-gnu/" + lib, "/home/u", {}, {}},
      {"system WebKit in /usr/lib", "/usr/lib/" + lib, "/home/u", {}, {}},
      {"started by AppRun", "/run/user/1/.mount_x/usr/lib/" + lib, "/run/user/1/.mount_x", {}, {}},
      {"by hand from another folder", "/home/u/squashfs-root/usr/lib/" + lib, "/tmp/shared",
       "/home/u/squashfs-root", "/tmp/shared"},
      {"by hand from inside the AppDir", "/opt/app/usr/lib/" + lib, "/opt/app/usr/lib", "/opt/app",
       "/opt/app/usr/lib"},
      {"from a removed folder", "/opt/app/usr/lib/" + lib, std::nullopt, "/opt/app", "/opt/app"},
      {"a library outside usr/lib", "/opt/app/lib/" + lib, "/tmp", {}, {}},
      {"a library in usr/lib64", "/opt/app/usr/lib64/" + lib, "/tmp", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = appdir_start(c.library, c.cwd);
    // Comparing has_value both ways makes every case without enter fail if appdir_start offers a
    // start at all.
    ASSERT_EQ(start.has_value(), c.enter.has_value());
    if (!start) continue;
    EXPECT_EQ(start->working_dir, *c.enter);

    // What the program's own environment becomes, with stale values inherited from another AppImage.
    std::vector<std::string> env{"APPDIR=/tmp/.mount_old", "OWD=/tmp/.mount_old",
                                 "PATH=/usr/bin:" + c.enter->string() + "/usr/bin", "HOME=/home/u"};
    // Each variable the start sets replaces any inherited one of the same name, as the re-run
    // program would see it. For example, the stale APPDIR=/tmp/.mount_old is erased and the
    // start's own APPDIR is pushed in its place.
    for (const auto& variable : start->env) {
      const std::string prefix = variable.first + "=";
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
      env.push_back(prefix + variable.second);
    }
    // user_environment must drop APPDIR and OWD, cut the AppDir's usr/bin from PATH so exactly
    // "PATH=/usr/bin" remains, and restore OWD as the working directory.
    const auto user = user_environment(env);
    EXPECT_EQ(user.working_dir, c.owd ? std::optional<std::string>(c.owd->string()) : std::nullopt);
    EXPECT_EQ(std::count(user.env.begin(), user.env.end(), "PATH=/usr/bin"), 1);
    for (const auto& e : user.env) {
      EXPECT_FALSE(e.starts_with("APPDIR=") || e.starts_with("OWD=")) << e;
    }
  }
}

}  // namespace
