#pragma once
// Replacing the running AppImage with a verified release file.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/fs.hpp"
#include "common/result.hpp"

namespace trovana::updater {

inline constexpr std::string_view kNoBinaryInArchive =
    "binary for the current target not found in the archive";

// A release file while it is downloaded and checked: a private file (mode 0600) beside the AppImage
// it is to replace, so that the install is one rename within that directory. Removed when the
// object goes, unless an install has renamed it over the target. While it exists, the process holds
// an exclusive advisory lock (flock) on it: a file of this kind that nobody holds was left by a
// process that ended mid-download, and remove_abandoned_releases() may take it away.
class StagedRelease {
 public:
  // Creates the file in the directory of `target`.
  [[nodiscard]] static Result<StagedRelease> create_beside(const std::filesystem::path& target);

  StagedRelease(StagedRelease&& other) noexcept;
  StagedRelease& operator=(StagedRelease&& other) noexcept;
  StagedRelease(const StagedRelease&) = delete;
  StagedRelease& operator=(const StagedRelease&) = delete;
  ~StagedRelease();

  // Appends a piece. Error: the file's path and the OS text.
  [[nodiscard]] Status append(std::string_view piece);
  [[nodiscard]] std::uint64_t size() const { return size_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  StagedRelease() = default;
  friend Status install_appimage(const std::filesystem::path& target, StagedRelease release);
  friend Status install_appimage(const std::filesystem::path& target, std::string_view release);
  // Gives the file `mode`, flushes it and renames it over `target`.
  [[nodiscard]] Status commit_over(const std::filesystem::path& target, unsigned mode);
  void discard() noexcept;

  std::filesystem::path path_;
  fs::UniqueFd fd_;
  std::uint64_t size_ = 0;
};

// Removes what an ended process left beside `target`: files named like the staged releases of
// this AppImage (".<name>.update-XXXXXX", or ".trovana-update-XXXXXX" for long names) that are
// regular files of this user and that no process holds locked. Returns how many were removed; a
// file that cannot be examined is left alone.
std::size_t remove_abandoned_releases(const std::filesystem::path& target) noexcept;

// Removes the staged releases this process has not installed yet. For the program's own exit,
// which ends without unwinding the threads that hold them; safe to call from any thread.
void remove_unfinished_releases() noexcept;

// Makes SIGTERM, SIGINT and SIGHUP (where they still end the process) remove those files first; the
// process then ends by the signal as before.
void remove_unfinished_releases_on_signals() noexcept;

// Whether this user can replace `target` where it lies: its folder must be writable (and, in a
// folder with the sticky bit, the file or the folder this user's). The error says why not.
[[nodiscard]] Status check_replaceable(const std::filesystem::path& target);

// Installs a staged release over `target`: a gzip-compressed tar archive holding the AppImage (its
// first member named *.AppImage is unpacked to a second file beside the target), or the AppImage
// itself. The new file gets the old file's permissions, is flushed to disk and renamed over
// `target` in one step: at every moment the path holds the old or the new AppImage. On any failure
// the old file stays and no new file is left in the directory.
[[nodiscard]] Status install_appimage(const std::filesystem::path& target, StagedRelease release);

// The same for a release held in memory: it is written beside the target first.
[[nodiscard]] Status install_appimage(const std::filesystem::path& target, std::string_view release);

}  // namespace trovana::updater
