#pragma once
// Replacing the running AppImage with a verified release file.
#include <filesystem>
#include <string_view>

#include "common/result.hpp"

namespace trovana::updater {

inline constexpr std::string_view kNoBinaryInArchive =
    "binary for the current target not found in the archive";

// Installs `release` (a gzip-compressed tar archive holding the AppImage, or the AppImage itself)
// over `target`. The new file is written to a temporary file in the target's directory with the
// old file's permissions, flushed to disk, and renamed over `target` in one step: at every moment
// the path holds the old or the new AppImage. On any failure the old file stays and the temporary
// file is removed. The directory must let this user create files in it.
[[nodiscard]] Status install_appimage(const std::filesystem::path& target, std::string_view release);

}  // namespace trovana::updater
