#include "plugin/ota/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <map>
#include <system_error>

#include "common/fs.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace trovana::ota {

namespace stdfs = std::filesystem;

stdfs::path ota_dir_of(const stdfs::path& app_data_dir) {
  return app_data_dir / "ota";
}

State load_state(const stdfs::path& ota_dir) {
  auto bytes = fs::read_file(ota_dir / kStateFile, fs::FileKind::own_data);
  if (!bytes) return State{};
  auto state = read_state(*bytes);
  if (!state) return State{};
  // Anything that can write the file could plant a lastIssuedAt such as "~", which sorts after
  // every real timestamp and so would make every later pointer look old: updates would stop for good.
  if (state->last_issued_at && !check_timestamp(*state->last_issued_at)) state->last_issued_at.reset();
  return std::move(*state);
}

Status create_ota_dir(const stdfs::path& ota_dir) {
  // Anyone who can open the directory or its lock file can hold a lock on it for as long as they
  // like, and so stop updates and pruning: both directories are this user's alone.
  if (const stdfs::path data_dir = ota_dir.parent_path(); !data_dir.empty()) {
    if (auto made = fs::create_private_dir(data_dir); !made) return made;
  }
  return fs::create_private_dir(ota_dir);
}

Status try_save_state(const stdfs::path& ota_dir, const State& state) {
  if (auto made = create_ota_dir(ota_dir); !made) return made;
  return fs::write_file_atomic(ota_dir / kStateFile, ota_dir / kStateTempFile, write_state(state));
}

void save_state(const stdfs::path& ota_dir, const State& state) {
  if (auto saved = try_save_state(ota_dir, state); !saved) {
    log::error(kLogTarget, "OTA: cannot write state: {}", saved.error());
  }
}

std::set<std::string> versions_in_use(const State& state) {
  std::set<std::string> keep;
  if (state.active) keep.insert(state.active->version);
  if (state.previous) keep.insert(state.previous->version);
  if (state.pending) {
    if (const Slot* slot = std::get_if<Slot>(&*state.pending)) keep.insert(slot->version);
  }
  return keep;
}

namespace {

// Removes one entry: a real directory with its contents, anything else (a file, a link, a dangling
// link) on its own.
std::error_code remove_entry(const stdfs::path& path) {
  std::error_code ec;
  auto link_status = stdfs::symlink_status(path, ec);
  if (ec) return ec;
  bool is_link = stdfs::is_symlink(link_status);
  bool is_dir = is_link ? false : stdfs::is_directory(link_status);
  if (is_dir) {
    stdfs::remove_all(path, ec);
  } else {
    stdfs::remove(path, ec);
  }
  return ec;
}

// Removes every entry for which `remove` holds, logging each removal or failure.
void prune_where(const stdfs::path& ota_dir,
                 const std::function<bool(const stdfs::path&, const std::string&)>& remove) {
  std::error_code ec;
  stdfs::directory_iterator it(ota_dir, ec);
  if (ec) return;
  // Collect first: removing entries while iterating a directory stream is unspecified.
  std::vector<stdfs::path> entries;
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const auto& path : entries) {
    std::string name = text::utf8_lossy(path.filename().native());
    if (!remove(path, name)) continue;
    if (auto err = remove_entry(path)) {
      log::warn(kLogTarget, "OTA: cannot remove {}: {}", name, fs::os_error(err.value()));
    } else {
      log::info(kLogTarget, "OTA: removed {}", name);
    }
  }
}

}  // namespace

void prune(const stdfs::path& ota_dir, const std::set<std::string>& keep_versions) {
  std::set<std::string> keep_names;
  for (const auto& v : keep_versions) keep_names.insert(bundle_dir_name(v));
  prune_where(ota_dir, [&](const stdfs::path& path, const std::string& name) {
    if (name == kStateFile || keep_names.contains(name)) return false;
    if (name == kUseLockFile) {
      // Other processes may hold it; anything but a plain file there is a stray that no one can lock.
      std::error_code ec;
      return !stdfs::is_regular_file(stdfs::symlink_status(path, ec));
    }
    return true;
  });
}

bool is_transient_entry(std::string_view name) {
  return name == kStateTempFile || name.starts_with(".download-") || name.starts_with(".staging-");
}

void prune_transient(const stdfs::path& ota_dir) {
  prune_where(ota_dir, [](const stdfs::path&, const std::string& name) { return is_transient_entry(name); });
}

namespace {

// flock, retried when a signal interrupts it: 0 or the errno value.
int flock_retry(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

}  // namespace

std::shared_ptr<OtaDirLock> OtaDirLock::of(const stdfs::path& ota_dir) {
  struct Registry {
    std::mutex mutex;
    std::map<std::string, std::weak_ptr<OtaDirLock>> locks;
  };
  // Never destroyed: plugin threads may still hold locks while the process exits.
  static auto* registry = new Registry;
  std::lock_guard lock(registry->mutex);
  auto& entry = registry->locks[ota_dir.string()];
  if (auto held = entry.lock()) return held;
  auto fresh = std::make_shared<OtaDirLock>();
  fresh->open(ota_dir);
  entry = fresh;
  return fresh;
}

void OtaDirLock::open(const stdfs::path& ota_dir) {
  std::lock_guard lock(mutex_);
  // A directory that cannot be made shows up as the save's error.
  (void)create_ota_dir(ota_dir);
  dir_.reset(::open(ota_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_.get() < 0) {
    // Nothing in it can be read or changed by anyone here: act as a lone process.
    owner_.store(true, std::memory_order_release);
    return;
  }
  fs::UniqueFd use(::openat(dir_.get(), std::string(kUseLockFile).c_str(),
                            O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  struct stat st {};
  if (use.get() >= 0 && ::fstat(use.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    // A read-only descriptor is enough for flock: no one else may open it at all.
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) (void)::fchmod(use.get(), st.st_mode & 07600);
    use_ = std::move(use);
    use_usable_ = true;
  }
  const int err = flock_retry(dir_.get(), LOCK_EX | LOCK_NB);
  if (err != 0 && err != EWOULDBLOCK) {
    log::warn(kLogTarget, "OTA: cannot lock {}: {}", ota_dir.string(), fs::os_error(err));
  }
  if (err != EWOULDBLOCK) owner_.store(true, std::memory_order_release);
}

bool OtaDirLock::try_own() {
  if (owner()) return true;
  std::lock_guard lock(mutex_);
  if (owner()) return true;
  if (dir_.get() < 0 || flock_retry(dir_.get(), LOCK_EX | LOCK_NB) != 0) return false;
  owner_.store(true, std::memory_order_release);
  return true;
}

bool OtaDirLock::alone() {
  std::lock_guard lock(mutex_);
  if (!use_usable_) return true;
  // A failed conversion from this process's own shared lock drops that lock; share() takes it again.
  // Meanwhile nobody else can prune: only the owner asks for the exclusive lock.
  return flock_retry(use_.get(), LOCK_EX | LOCK_NB) == 0;
}

void OtaDirLock::share() {
  std::lock_guard lock(mutex_);
  // Also turns the exclusive lock of alone() into a shared one.
  if (use_usable_) (void)flock_retry(use_.get(), LOCK_SH);
}

}  // namespace trovana::ota
