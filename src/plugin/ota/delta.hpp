#pragma once
// Installing a bundle file by file: when the pointer names where the bundle's signed manifest and
// its files lie one by one, only the files that are nowhere on this device are downloaded; the
// rest are copied from the bundles already here and from the embedded one. Every byte is checked
// against the signed manifest on its way in, the staging directory is the same as an unpacked
// archive's, and it is verified and promoted by the same code. Anything wrong on this way, and a
// download that would not be much smaller than the archive, leads to the archive instead.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/http.hpp"
#include "common/result.hpp"
#include "plugin/ota/model.hpp"

namespace trovana::assets {
struct EmbeddedAssetTable;
}

namespace trovana::ota {

// At most this many files are downloaded at once.
inline constexpr std::size_t kParallelObjects = 6;

// Where this device holds a file's bytes: a file of an installed bundle, or an embedded file.
struct LocalFile {
  std::filesystem::path path;  // empty for an embedded file
  std::string_view embedded;   // the embedded file's brotli stream
  friend bool operator==(const LocalFile&, const LocalFile&) = default;
};
// By lower-case hex SHA-256: the first source that lists a file with that digest.
using LocalIndex = std::unordered_map<std::string, LocalFile>;

// The bundles whose files an install may reuse, in order of preference.
struct LocalSources {
  std::vector<std::filesystem::path> bundle_dirs;  // installed bundle directories
  const assets::EmbeddedAssetTable* embedded = nullptr;
};

// What each bundle directory's manifest.json and the embedded table say they hold. Nothing is
// trusted here: every copy is hashed while it is made, and one that does not match is downloaded.
// Unreadable manifests and entries that break the path or digest rules are skipped.
[[nodiscard]] LocalIndex index_local_files(const LocalSources& sources);

// Per file of the new manifest: copy it from this device, download it, or (a second path with
// content already downloaded) copy it from the staged file of the first.
struct DeltaPlan {
  struct Copy {
    std::size_t file;  // index into the manifest's files
    LocalFile from;
  };
  struct Same {
    std::size_t file;
    std::size_t as;  // an earlier file with the same digest that is downloaded
  };
  std::vector<Copy> copy;
  std::vector<std::size_t> fetch;  // one file per distinct digest
  std::vector<Same> same;
  // The manifest, its signature and every downloaded file (saturating).
  std::uint64_t fetch_bytes = 0;
  // True when fetch_bytes exceeds half the archive: then the archive is the better download.
  bool full_archive = false;
};

[[nodiscard]] DeltaPlan plan_delta(const std::vector<FileEntry>& files, const LocalIndex& local,
                                   std::uint64_t manifest_size, std::uint64_t signature_size,
                                   std::uint64_t archive_size);

// The bounds of one install attempt, and what it learnt. Every request of the attempt (the
// file-by-file way's and the archive's) stops once `deadline` has passed ("the install took longer
// than N s"). Bytes: the file-by-file way fetches at most half the archive (its plan) besides the
// manifest and its signature, the archive its announced size, so one attempt costs at most one and
// a half archives, and one archive when `archive_only`.
struct InstallAttempt {
  std::optional<std::chrono::steady_clock::time_point> deadline;  // none: each request's own limit only
  std::chrono::milliseconds time_limit{0};                        // for the error text
  bool archive_only = false;  // the file-by-file way failed before for this release: skip it
  bool delta_failed = false;  // set when the file-by-file way was tried and failed
};

// Installs `bundle` as install_archive does, taking the file-by-file way first when the pointer
// offers it. A failure on that way is logged as one warning ("delta update failed, downloading
// the full archive: " + reason) and the archive is installed instead; a plan that would download
// more than half the archive takes the archive at once (one info line). A `delta` the pointer
// reader set aside is logged as one warning. The error is the archive install's.
[[nodiscard]] Status install_bundle(http::Client& client, const std::filesystem::path& ota_dir,
                                    std::string_view pointer_url, const PointerBundle& bundle,
                                    std::string_view trusted_key, const LocalSources& local = {});
[[nodiscard]] Status install_bundle(http::Client& client, const std::filesystem::path& ota_dir,
                                    std::string_view pointer_url, const PointerBundle& bundle,
                                    std::string_view trusted_key, const LocalSources& local,
                                    InstallAttempt& attempt);

// The file-by-file way on its own. Success: installed (true), or the plan chose the archive
// (false; nothing was written). Error: why it failed; nothing it made is left on disk.
[[nodiscard]] Result<bool> install_delta(http::Client& client, const std::filesystem::path& ota_dir,
                                         std::string_view pointer_url, const PointerBundle& bundle,
                                         std::string_view trusted_key, const LocalSources& local,
                                         const std::function<Status()>& keep_going = {});

}  // namespace trovana::ota
