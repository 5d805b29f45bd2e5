#include "updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "common/fs.hpp"

namespace trovana::updater {

namespace stdfs = std::filesystem;

namespace {

bool starts_gzip(std::string_view head) {
  return head.size() >= 3 && static_cast<unsigned char>(head[0]) == 0x1F &&
         static_cast<unsigned char>(head[1]) == 0x8B && static_cast<unsigned char>(head[2]) == 0x08;
}

using ArchivePtr = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::string archive_error(archive* a) {
  const char* e = archive_error_string(a);
  return fmt::format("cannot read the release archive: {}", e ? e : "unknown error");
}

// Copies the first *.AppImage member of an opened gzip tar archive into `out`.
Status unpack_appimage(archive* a, StagedRelease& out) {
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(archive_error(a));
    const char* name = archive_entry_pathname(entry);
    if (archive_entry_filetype(entry) != AE_IFREG || name == nullptr ||
        stdfs::path(name).extension() != ".AppImage") {
      continue;
    }
    char buffer[64 * 1024];
    for (;;) {
      const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
      if (n < 0) return fail(archive_error(a));
      if (n == 0) return {};
      if (auto ok = out.append(std::string_view(buffer, static_cast<std::size_t>(n))); !ok) return ok;
    }
  }
  return fail(std::string(kNoBinaryInArchive));
}

ArchivePtr gzip_tar_reader() {
  ArchivePtr a(archive_read_new(), &archive_read_free);
  if (a) {
    archive_read_support_filter_gzip(a.get());
    archive_read_support_format_tar(a.get());
  }
  return a;
}

Status unpack_from_memory(std::string_view release, StagedRelease& out) {
  ArchivePtr a = gzip_tar_reader();
  if (!a) return fail("cannot read the release archive: out of memory");
  if (archive_read_open_memory(a.get(), release.data(), release.size()) != ARCHIVE_OK) {
    return fail(archive_error(a.get()));
  }
  return unpack_appimage(a.get(), out);
}

Status unpack_from_file(const StagedRelease& archive_file, StagedRelease& out) {
  ArchivePtr a = gzip_tar_reader();
  if (!a) return fail("cannot read the release archive: out of memory");
  if (::lseek(archive_file.fd(), 0, SEEK_SET) != 0) {
    return fail("{}: {}", archive_file.path().string(), fs::os_error(errno));
  }
  if (archive_read_open_fd(a.get(), archive_file.fd(), 64 * 1024) != ARCHIVE_OK) {
    return fail(archive_error(a.get()));
  }
  return unpack_appimage(a.get(), out);
}

// The staged files of this process, for remove_unfinished_releases(), which also runs in a signal
// handler: a fixed table of paths, claimed and released with atomics, nothing allocated. More
// downloads at once than slots go untracked (the next check still tidies after them).
struct Slot {
  // 0: free; 1: being written; 2: holds a path.
  std::atomic<int> state{0};
  char path[PATH_MAX];
};
constexpr std::size_t kSlots = 8;
Slot g_slots[kSlots];

void track(const std::string& path) {
  if (path.size() >= PATH_MAX) return;
  for (auto& slot : g_slots) {
    int expected = 0;
    if (!slot.state.compare_exchange_strong(expected, 1)) continue;
    std::memcpy(slot.path, path.c_str(), path.size() + 1);
    slot.state.store(2);
    return;
  }
}

void untrack(const std::string& path) {
  for (auto& slot : g_slots) {
    if (slot.state.load() != 2 || path != slot.path) continue;
    int expected = 2;
    if (slot.state.compare_exchange_strong(expected, 1)) slot.state.store(0);
    return;
  }
}

void unlink_tracked() noexcept {
  for (auto& slot : g_slots) {
    int expected = 2;
    if (!slot.state.compare_exchange_strong(expected, 1)) continue;
    ::unlink(slot.path);
    slot.state.store(0);
  }
}

constexpr int kEndingSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void remove_and_end(int sig) {
  const int saved = errno;
  unlink_tracked();
  errno = saved;
  // Ends the process as the signal would have.
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

std::string staged_prefix(const std::string& target_name) {
  return target_name.size() <= 200 ? "." + target_name + ".update-" : std::string(".trovana-update-");
}

// What mkostemp puts in place of XXXXXX.
bool is_temp_suffix(std::string_view s) {
  if (s.size() != 6) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

Result<struct stat> target_metadata(const stdfs::path& target) {
  struct stat old {};
  if (::stat(target.c_str(), &old) != 0) return fail("{}: {}", target.string(), fs::os_error(errno));
  return old;
}

}  // namespace

Result<StagedRelease> StagedRelease::create_beside(const stdfs::path& target) {
  const stdfs::path dir = target.parent_path().empty() ? stdfs::path(".") : target.parent_path();
  // Hidden, so a file manager showing the directory meanwhile does not offer a half-written program;
  // named after the AppImage unless that would pass the file system's 255-byte name limit.
  const std::string pattern = (dir / (staged_prefix(target.filename().string()) + "XXXXXX")).string();
  // Another process tidying the directory may take a new file away between its creation and the
  // lock (it is not locked yet, so it looks abandoned): then the locked file has no name any more,
  // and a new one is made.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string tmpl = pattern;
    // mkostemp creates the file with mode 0600: nobody else can open it while it is incomplete.
    fs::UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (fd.get() < 0) {
      return fail("cannot create a temporary file in {}: {}", dir.string(), fs::os_error(errno));
    }
    while (::flock(fd.get(), LOCK_EX) != 0) {
      // A file system without locks: nothing to coordinate with, and nothing tidies unlocked files
      // away on it either (the tidier's own lock fails the same way).
      if (errno != EINTR) break;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail("{}: {}", tmpl, fs::os_error(errno));
    if (st.st_nlink == 0) continue;
    StagedRelease out;
    out.path_ = tmpl;
    out.fd_ = std::move(fd);
    track(out.path_.string());
    return out;
  }
  return fail("cannot create a temporary file in {}: it was removed while being created", dir.string());
}

StagedRelease::StagedRelease(StagedRelease&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)), size_(other.size_) {}

StagedRelease& StagedRelease::operator=(StagedRelease&& other) noexcept {
  if (this != &other) {
    discard();
    path_ = std::exchange(other.path_, {});
    fd_ = std::move(other.fd_);
    size_ = other.size_;
  }
  return *this;
}

StagedRelease::~StagedRelease() { discard(); }

void StagedRelease::discard() noexcept {
  // Unlinked before the lock goes with the descriptor: no other process can mistake it for an
  // abandoned file in between.
  if (!path_.empty()) {
    ::unlink(path_.c_str());
    untrack(path_.string());
  }
  path_.clear();
  fd_.reset(-1);
}

std::size_t remove_abandoned_releases(const stdfs::path& target) noexcept {
  const stdfs::path dir = target.parent_path().empty() ? stdfs::path(".") : target.parent_path();
  const std::string prefix = staged_prefix(target.filename().string());
  std::size_t removed = 0;
  fs::UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() < 0) return 0;
  DIR* listing = ::fdopendir(::dup(dir_fd.get()));
  if (!listing) return 0;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(listing)) {
    const std::string_view name = e->d_name;
    if (name.starts_with(prefix) && is_temp_suffix(name.substr(prefix.size()))) names.emplace_back(name);
  }
  ::closedir(listing);
  for (const auto& name : names) {
    // Not following a link, not blocking on a FIFO: only this user's regular files are touched.
    fs::UniqueFd fd(::openat(dir_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Held: a download or an install of a running process.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Still the file that was examined under that name.
    struct stat now {};
    if (::fstatat(dir_fd.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
        now.st_ino != st.st_ino) {
      continue;
    }
    if (::unlinkat(dir_fd.get(), name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

void remove_unfinished_releases() noexcept { unlink_tracked(); }

void remove_unfinished_releases_on_signals() noexcept {
  for (int sig : kEndingSignals) {
    struct sigaction current {};
    // One the user set aside (nohup's SIGHUP) stays so.
    if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action {};
    action.sa_handler = remove_and_end;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(sig, &action, nullptr);
  }
}

Status check_replaceable(const stdfs::path& target) {
  const stdfs::path dir = target.parent_path().empty() ? stdfs::path(".") : target.parent_path();
  struct stat d {};
  if (::stat(dir.c_str(), &d) != 0) return fail("{}: {}", dir.string(), fs::os_error(errno));
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return fail("cannot write to {}: {}", dir.string(), fs::os_error(errno));
  }
  struct stat t {};
  if (::stat(target.c_str(), &t) != 0) return fail("{}: {}", target.string(), fs::os_error(errno));
  const uid_t me = ::geteuid();
  if ((d.st_mode & S_ISVTX) && me != 0 && t.st_uid != me && d.st_uid != me) {
    return fail("{}: only its owner may replace it in {}", target.string(), dir.string());
  }
  return {};
}

Status StagedRelease::append(std::string_view piece) {
  if (auto ok = fs::write_all(fd_.get(), piece); !ok) return fail("{}: {}", path_.string(), ok.error());
  size_ += piece.size();
  return {};
}

Status install_appimage(const stdfs::path& target, StagedRelease release) {
  auto old = target_metadata(target);
  if (!old) return fail(old.error());

  char head[3] = {};
  const ssize_t got = ::pread(release.fd(), head, sizeof head, 0);
  if (got < 0) return fail("{}: {}", release.path().string(), fs::os_error(errno));
  if (starts_gzip(std::string_view(head, static_cast<std::size_t>(got)))) {
    auto unpacked = StagedRelease::create_beside(target);
    if (!unpacked) return fail(unpacked.error());
    if (auto ok = unpack_from_file(release, *unpacked); !ok) return ok;
    // The archive is not needed any more; gone before the rename, so a crash after it leaves only
    // the new AppImage.
    release.discard();
    return unpacked->commit_over(target, old->st_mode & 07777);
  }

  return release.commit_over(target, old->st_mode & 07777);
}

Status StagedRelease::commit_over(const stdfs::path& target, unsigned mode) {
  // The new file is written complete beside the old one and then renamed over it. A directory
  // holds both names on one file system, so the rename cannot fail for crossing devices, and it
  // swaps the whole file at once: a crash or a power cut at any moment leaves the old or the new
  // AppImage at the path, never nothing. A failure before the rename leaves the old file untouched.
  if (::fchmod(fd_.get(), mode) != 0) return fail("{}: {}", path_.string(), fs::os_error(errno));
  // On disk before its name replaces the old one, or a crash could leave an empty file there.
  if (::fsync(fd_.get()) != 0) return fail("{}: {}", path_.string(), fs::os_error(errno));
  // Renamed while still locked, so that no other process takes it for an abandoned file first.
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    return fail("{}: {}", target.string(), fs::os_error(errno));
  }
  untrack(path_.string());
  path_.clear();  // renamed: nothing to remove
  // The data is on disk (fsync above); what close could still report changes nothing now.
  (void)fd_.close();
  const stdfs::path parent = target.parent_path().empty() ? stdfs::path(".") : target.parent_path();
  // The new file itself is on disk already; a directory that cannot be flushed (some file systems
  // refuse) does not undo the replacement, so it is no reason to report a failure.
  (void)fs::sync_dir(parent);
  return {};
}

Status install_appimage(const stdfs::path& target, std::string_view release) {
  auto old = target_metadata(target);
  if (!old) return fail(old.error());
  auto staged = StagedRelease::create_beside(target);
  if (!staged) return fail(staged.error());
  // An archive in memory is unpacked straight into the new file.
  if (auto ok = starts_gzip(release) ? unpack_from_memory(release, *staged) : staged->append(release); !ok) {
    return ok;
  }
  return staged->commit_over(target, old->st_mode & 07777);
}

}  // namespace trovana::updater
