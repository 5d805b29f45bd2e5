#pragma once
// The working directory of a program started from an AppDir.
//
// The AppImage's copy of WebKit names its helper directory (helper programs and injected bundle) by
// the relative path usr/lib/webkit2gtk-4.1, so it resolves against the working directory: only with
// the AppDir as working directory are the helpers the AppDir's own. AppRun starts the program there;
// started any other way (an unpacked AppDir's usr/bin/trovana-global run by hand from some folder),
// WebKit would run whatever that folder holds under that path. The program therefore enters its
// AppDir itself, before WebKit starts anything, and keeps the caller's directory for the programs it
// starts for the user.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace trovana::desktop {

struct AppDirStart {
  std::filesystem::path working_dir;  // the AppDir: where the program must run
  // Set so that user_environment() starts the user's programs in the caller's directory: OWD names
  // that directory and APPDIR the AppDir (values inherited from elsewhere described another run).
  std::vector<std::pair<std::string, std::string>> env;
};

// What starting from `cwd` with WebKit's library at `webkit_library` (both with links resolved)
// requires: nothing when the library is not an AppDir's (the system's WebKit names its helpers by
// an absolute path), or when the program already runs in the AppDir; else the AppDir to enter, <X>
// for a library in <X>/usr/lib. With `cwd` unknown (removed, or unreadable) the user's programs start
// in the AppDir.
[[nodiscard]] std::optional<AppDirStart> appdir_start(const std::filesystem::path& webkit_library,
                                                      const std::optional<std::filesystem::path>& cwd);

// The same for this process, carried out: changes the working directory and sets the variables.
// Call it before WebKit starts and before any other thread runs. Fails, with the AppDir named, when
// it cannot be entered; the program must not go on then.
[[nodiscard]] Status enter_own_appdir();

}  // namespace trovana::desktop
