#pragma once
// Replacing the running AppImage with a verified release file.
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace trovana::updater {

inline constexpr std::string_view kNotSameMount =
    "temp directory is not on the same mount point as the AppImage";
inline constexpr std::string_view kNoBinaryInArchive =
    "binary for the current target not found in the archive";

// Where to look for a private temporary directory on the AppImage's file system, in order: the
// system's temporary directory, the user's cache directory, the AppImage's own directory.
[[nodiscard]] std::vector<std::filesystem::path> default_temp_candidates(const std::filesystem::path& target);

// Installs `release` (a gzip-compressed tar archive holding the AppImage, or the AppImage itself)
// over `target`. The new file gets the old file's permissions and is on disk before the old one is
// replaced; on any failure the old file stays (or is put back) at `target`. The temporary directory
// is removed whatever happens.
[[nodiscard]] Status install_appimage(const std::filesystem::path& target, std::string_view release,
                                      const std::vector<std::filesystem::path>& temp_candidates);

}  // namespace trovana::updater
