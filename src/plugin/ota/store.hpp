#pragma once
// The OTA directory on disk: state.json, its temporary twin, and one directory per installed
// bundle. Load never fails, save logs its own failure, prune removes whatever is not kept.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/fs.hpp"
#include "common/result.hpp"
#include "plugin/ota/model.hpp"

namespace trovana::ota {

inline constexpr std::string_view kLogTarget = "trovana_plugin::ota";
inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kStateTempFile = "state.json.tmp";
// The "in use" lock of OtaDirLock. Its leading "." keeps it apart from every bundle directory name.
inline constexpr std::string_view kUseLockFile = ".lock";

// <application data directory>/ota
[[nodiscard]] std::filesystem::path ota_dir_of(const std::filesystem::path& app_data_dir);

// Creates the OTA directory and the application data directory that holds it, both for this user
// alone (mode 0700; found with more permission bits, they lose them). Error: the OS text.
[[nodiscard]] Status create_ota_dir(const std::filesystem::path& ota_dir);

// The state in <ota_dir>/state.json; the default state when the file is absent, unreadable or not a
// state record. A lastIssuedAt that is not a timestamp reads as absent. Nothing is logged and the
// file is not touched.
[[nodiscard]] State load_state(const std::filesystem::path& ota_dir);

// Writes the state through state.json.tmp and a rename. The temporary file is flushed to stable
// storage before the rename, so a power cut leaves the old or the new state, never an empty file.
// The error is the operating system's text.
[[nodiscard]] Status try_save_state(const std::filesystem::path& ota_dir, const State& state);
// As try_save_state, logging a failure as "OTA: cannot write state: {}" instead of returning it.
void save_state(const std::filesystem::path& ota_dir, const State& state);

// Removes every entry of the OTA directory except state.json, the "in use" lock file and the
// directories of the kept versions, logging each removal. A link is removed as a link, never what
// it points to.
void prune(const std::filesystem::path& ota_dir, const std::set<std::string>& keep_versions);

// state.json.tmp and the download files and staging directories of installs: entries that only the
// owner of the directory (see OtaDirLock) creates and that no finished operation leaves behind.
[[nodiscard]] bool is_transient_entry(std::string_view name);
// Removes only the transient entries (a stray state.json.tmp would make every later save fail),
// logging as prune does. Bundle directories are left alone.
void prune_transient(const std::filesystem::path& ota_dir);

// Several processes of the program may run at once (every deep link starts one), all on the same
// OTA directory. Advisory locks (flock) keep them apart:
// - The owner holds an exclusive lock on the OTA directory itself for as long as it runs. Only the
//   owner writes state.json, installs bundles and prunes. The first process to start owns the
//   directory; a later one serves what it decided from the files as they are and changes nothing
//   on disk, until the owner has ended and it takes ownership over with try_own().
// - Every process holds a shared lock on the file ".lock" in it for as long as it runs.
// The directory, the application data directory above it and ".lock" (mode 0600) are this user's
// alone (create_ota_dir): another user who could open them could hold a lock for ever. An owner
//   prunes bundle directories only while it holds that lock alone, so no process removes a
//   directory that another running process serves.
// Where a lock cannot be used at all (say a file system without flock), this process counts as
// owner and as alone: it behaves as a lone process would. The locks never reach child processes.
// The locks belong to the process: every user of one directory in a process shares one OtaDirLock.
class OtaDirLock {
 public:
  // The process's lock of `ota_dir` (created if needed), opened, with ownership tried, on first use;
  // released with its last holder.
  [[nodiscard]] static std::shared_ptr<OtaDirLock> of(const std::filesystem::path& ota_dir);

  OtaDirLock() = default;
  OtaDirLock(const OtaDirLock&) = delete;
  OtaDirLock& operator=(const OtaDirLock&) = delete;
  // Whether this process owns the directory.
  [[nodiscard]] bool owner() const { return owner_.load(std::memory_order_acquire); }
  // Owns the directory already, or takes it now that no other process holds it. False while
  // another process owns it, and before open().
  [[nodiscard]] bool try_own();
  // Owner only: whether no other process uses the directory now. While true, no other process can
  // start using it until share().
  [[nodiscard]] bool alone();
  // Marks this process as a user of the directory for the rest of its life. Waits while an owner
  // prunes (alone() until share()).
  void share();

 private:
  void open(const std::filesystem::path& ota_dir);

  std::mutex mutex_;
  fs::UniqueFd dir_;
  fs::UniqueFd use_;
  bool use_usable_ = false;
  std::atomic<bool> owner_{false};
};

// The versions whose directories a state needs: active, previous and a pending bundle.
[[nodiscard]] std::set<std::string> versions_in_use(const State& state);

}  // namespace trovana::ota
