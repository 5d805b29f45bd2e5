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
// The application data directory: data_home() joined with the application identifier.
[[nodiscard]] Result<std::filesystem::path> app_data_dir(std::string_view identifier);

}  // namespace trovana::paths
