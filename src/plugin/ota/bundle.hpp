#pragma once
// Download and unpacking of a bundle archive named by latest.json: the archive is streamed to
// ".download-N-XXXXXX.tar.gz" while its SHA-256 is computed, proved against the pointer, unpacked
// under strict entry rules into ".staging-N-XXXXXX", verified, and only then renamed to the bundle
// directory N. Each install makes its own names (XXXXXX) exclusively.
// Nothing half-done ever takes the place of an installed bundle, and the temporary names are
// removed on every way out.
#include <locale.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fs.hpp"
#include "common/http.hpp"
#include "common/result.hpp"
#include "plugin/ota/model.hpp"
#include "plugin/ota/verify.hpp"

struct archive_entry;

namespace trovana::ota {

// Largest sum of the declared sizes of the files of one archive.
inline constexpr std::uint64_t kMaxUnpackedBytes = 128ull * 1024 * 1024;

// HTTPS with a non-empty authority free of "@", or plain HTTP to localhost / 127.0.0.1 only.
// Error: "refusing URL " + url + " (https only)". The pointer and archive requests apply it to
// every redirect target as well, so a redirect leads nowhere the first URL could not.
[[nodiscard]] Status check_url_allowed(std::string_view url);

// The archive's address: `bundle_url` itself when absolute, else relative to the directory of
// `pointer_url` (its query and fragment dropped, leading "./" pairs of `bundle_url` removed).
[[nodiscard]] std::string resolve_archive_url(std::string_view pointer_url, std::string_view bundle_url);

// Whether an installed bundle is the one the pointer names (version, build time and native needs).
// Error: "manifest does not match latest.json".
[[nodiscard]] Status manifest_matches(const Manifest& manifest, const PointerBundle& bundle);
[[nodiscard]] inline Status manifest_matches(const VerifiedBundle& verified, const PointerBundle& bundle) {
  return manifest_matches(verified.manifest, bundle);
}

// libarchive converts entry names through the calling thread's locale: the user's in the program,
// "C" (ASCII only) in a process that never chose one. While one of these lives, the thread's
// character set is UTF-8 instead, so an archive's names read and write alike under every locale.
// Where no UTF-8 locale is installed the thread keeps its own.
class Utf8ArchiveNames {
 public:
  Utf8ArchiveNames();
  ~Utf8ArchiveNames();
  Utf8ArchiveNames(const Utf8ArchiveNames&) = delete;
  Utf8ArchiveNames& operator=(const Utf8ArchiveNames&) = delete;

 private:
  locale_t utf8_ = nullptr;
  locale_t previous_ = nullptr;
};

// An entry's name as UTF-8 text (what the archive stores as UTF-8, else its bytes with invalid
// sequences replaced by U+FFFD), never the locale's rendering of it.
[[nodiscard]] std::string archive_entry_name(archive_entry* entry);

// Unpacks a gzip-compressed tar archive into `staging_dir` (empty or not there yet), accepting
// only regular files named manifest.json, manifest.sig or www/<valid file path> and directories, up
// to kMaxUnpackedBytes of declared file sizes in total. Nothing is written outside `staging_dir`.
[[nodiscard]] Status unpack_archive(const std::filesystem::path& archive,
                                    const std::filesystem::path& staging_dir);

// Downloads, proves, unpacks, verifies and installs `bundle` from its archive as
// <ota_dir>/<bundle_dir_name>. The client is the running check's; `trusted_key` the bundle-signing
// key (44 characters of base64).
// `keep_going`, when set, is asked while the archive downloads; its error stops the install.
[[nodiscard]] Status install_archive(http::Client& client, const std::filesystem::path& ota_dir,
                                     std::string_view pointer_url, const PointerBundle& bundle,
                                     std::string_view trusted_key,
                                     const std::function<Status()>& keep_going = {});

// ---------------------------------------------------------------------------------------------
// Shared by every way a bundle is installed: the staging directory is built up in private, and
// only promote_staged makes it a bundle directory.

// Removes the given files and directories (with their contents) when it goes; errors are ignored.
class RemoveOnExit {
 public:
  explicit RemoveOnExit(std::vector<std::filesystem::path> paths) : paths_(std::move(paths)) {}
  ~RemoveOnExit();
  RemoveOnExit(const RemoveOnExit&) = delete;
  RemoveOnExit& operator=(const RemoveOnExit&) = delete;

 private:
  std::vector<std::filesystem::path> paths_;
};

// Creates a new file below a staging directory, making its parent directories. A name that exists
// already (a file, a hard link into an installed bundle, a link) is never opened: "File exists".
// Errors: the directory or file path, ": " and the OS text.
[[nodiscard]] Result<fs::UniqueFd> create_staged_file(const std::filesystem::path& path);

// Flushes the staged names to disk, verifies the staging directory and its match with the pointer,
// and renames it to <ota_dir>/<bundle_dir_name>, replacing an unusable directory of that name.
[[nodiscard]] Status promote_staged(const std::filesystem::path& ota_dir,
                                    const std::filesystem::path& staging, const PointerBundle& bundle,
                                    std::string_view trusted_key);

// The prefix of the staging directories of a bundle directory name N: ".staging-N".
[[nodiscard]] std::string staging_dir_name(std::string_view dir_name);
// One install's own staging directory, ".staging-N-XXXXXX" (mode 0700), made exclusively.
// Error: its path, ": " and the OS text.
[[nodiscard]] Result<std::filesystem::path> make_staging_dir(const std::filesystem::path& ota_dir,
                                                             std::string_view dir_name);
// One install's own download file, ".download-N-XXXXXX.tar.gz" (mode 0600), made exclusively and
// open for writing. Error: its path, ": " and the OS text.
[[nodiscard]] Result<std::pair<std::filesystem::path, fs::UniqueFd>> make_download_file(
    const std::filesystem::path& ota_dir, std::string_view dir_name);

}  // namespace trovana::ota
