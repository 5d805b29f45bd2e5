#pragma once
// Per-user directories as the desktop defines them (XDG base directories).
#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace trovana::paths {

// `XDG_DATA_HOME` when it is an absolute path, else `~/.local/share`.
[[nodiscard]] Result<std::filesystem::path> data_home();
// `XDG_CACHE_HOME` when it is an absolute path, else `~/.cache`.
[[nodiscard]] Result<std::filesystem::path> cache_home();
// The program as the desktop knows it: the AppImage file (`APPIMAGE`) when run from one, else the
// executable (`/proc/self/exe`). Read afresh on every call, so a restart and an install that follow
// each other name the same file.
struct OwnProgram {
  std::filesystem::path path;
  bool appimage = false;
};
[[nodiscard]] Result<OwnProgram> own_program();

// The application data directory: data_home() joined with the application identifier.
[[nodiscard]] Result<std::filesystem::path> app_data_dir(std::string_view identifier);

}  // namespace trovana::paths
