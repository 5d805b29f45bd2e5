#pragma once
// The environment of programs started for the user (launchers, the browser, desktop database
// tools). Inside an AppImage the program runs with the AppDir's libraries, modules, schemas and data
// first in its search paths; a program of the user's desktop started with those would load the
// wrong libraries or plug-ins, so it gets the user's own environment back.
#include <optional>
#include <string>
#include <vector>

namespace trovana::desktop {

struct UserEnvironment {
  std::vector<std::string> env;            // "NAME=value", in the order of the input
  std::optional<std::string> working_dir;  // where to start the child; nothing: inherit ours
};

// Outside an AppImage (APPDIR unset or empty) the environment is passed on unchanged. Inside one:
// - a variable the AppImage's start script replaced gets the user's value back, which the script
//   saved as TROVANA_APPRUN_SAVED_<NAME>; the saved copies themselves are not passed on;
// - every other variable loses the entries of its colon-separated list that are the AppDir or lie
//   under it, and is unset when nothing is left: this covers LD_LIBRARY_PATH, PATH, XDG_DATA_DIRS,
//   GIO_MODULE_DIR, GSETTINGS_SCHEMA_DIR, GDK_PIXBUF_MODULE_FILE, GTK_* and WEBKIT_* paths alike,
//   and whatever a later start script adds, without a list to keep in step;
// - APPDIR, APPIMAGE, ARGV0 and OWD are unset, and the child starts in OWD, the directory the
//   AppImage was started from (the program itself runs in the AppDir).
[[nodiscard]] UserEnvironment user_environment(const std::vector<std::string>& own);

// The same for this process's environment.
[[nodiscard]] UserEnvironment user_environment();

}  // namespace trovana::desktop
