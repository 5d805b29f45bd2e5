#include "common/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace trovana::fs {

Status UniqueFd::close() noexcept {
  if (fd_ < 0) return {};
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return fail(os_error(errno));
  return {};
}

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

Result<UniqueFd> open_for_reading(const stdfs::path& path, FileKind kind) {
  int flags = O_RDONLY | O_CLOEXEC;
  if (kind == FileKind::own_data) flags |= O_NOFOLLOW | O_NONBLOCK;
  UniqueFd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return fail(os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
  if (kind == FileKind::own_data && !S_ISREG(st.st_mode)) return fail("not a regular file");
  return fd;
}

Result<std::string> read_file_limited(const stdfs::path& path, std::size_t limit, FileKind kind) {
  auto fd = open_for_reading(path, kind);
  if (!fd) return fail(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(os_error(errno));
  std::string out;
  if (st.st_size > 0) out.reserve(std::min<std::size_t>(static_cast<std::size_t>(st.st_size), limit) + 1);
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) return fail("file is larger than {} bytes", limit);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> read_file(const stdfs::path& path, FileKind kind) {
  return read_file_limited(path, std::numeric_limits<std::size_t>::max() / 2, kind);
}

Status create_dirs(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) return fail(os_error(ec.value()));
  return {};
}

namespace {

// Takes the exclusive lock of the open file, waiting for it. False where the file system has no
// such locks: the caller then goes on without.
bool lock_exclusive(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

Status write_file_atomic(const stdfs::path& path, const stdfs::path& tmp, std::string_view bytes) {
  // Several processes of the program may replace one file at the same moment (a settings store that
  // two of them keep). A writer holds the lock of the scratch file from before it empties it until
  // it has renamed it, so no one truncates or writes a scratch file that another is about to
  // rename, which would put a torn file in place. A writer that waited may find that the file it
  // locked has meanwhile become `path`: it starts again with a new scratch file.
  for (;;) {
    // A link planted at the scratch name would have the content written wherever it points; a FIFO
    // would block the open. No O_TRUNC: the file is emptied only under its lock.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
    if (fd.get() < 0) return fail(os_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(os_error(errno));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    if (lock_exclusive(fd.get())) {
      struct stat named {};
      if (::lstat(tmp.c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) continue;
    }
    // A failure from here on takes the scratch file away again: a half-written file must not
    // stay beside the path. Only while the name still holds this very file, never another
    // writer's.
    auto abandon = [&](Status failure) -> Status {
      struct stat named {};
      if (::lstat(tmp.c_str(), &named) == 0 && named.st_dev == st.st_dev && named.st_ino == st.st_ino) {
        (void)::unlink(tmp.c_str());
      }
      return failure;
    };
    if (::ftruncate(fd.get(), 0) != 0) return abandon(fail(os_error(errno)));
    if (auto w = write_all(fd.get(), bytes); !w) return abandon(w);
    if (::fsync(fd.get()) != 0) return abandon(fail(os_error(errno)));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(fail(os_error(errno)));
    // Closing releases the lock; the data is on stable storage already, so nothing is lost here.
    (void)fd.close();
    // Make the rename itself durable; a failure here does not undo the replacement.
    (void)sync_dir(path.parent_path().empty() ? stdfs::path(".") : path.parent_path());
    return {};
  }
}

Status sync_dir(const stdfs::path& dir) {
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return fail("{}: {}", dir.string(), os_error(errno));
  while (::fsync(d.get()) != 0) {
    if (errno == EINTR) continue;
    // File systems that keep no directory data of their own to flush (proc, some FUSE and network
    // ones) answer so: their names are as durable as they will ever be.
    if (errno == EINVAL || errno == ENOTSUP || errno == EOPNOTSUPP) return {};
    return fail("{}: {}", dir.string(), os_error(errno));
  }
  return {};
}

Status create_private_dir(const stdfs::path& dir) {
  if (const stdfs::path parent = dir.parent_path(); !parent.empty()) {
    if (auto made = create_dirs(parent); !made) return made;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
  // Links are followed: a data directory the user moved elsewhere and linked is still theirs.
  UniqueFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return fail(os_error(errno));
  struct stat st {};
  if (::fstat(d.get(), &st) != 0) return fail(os_error(errno));
  // Only the owner can change the mode; a directory of someone else's is left as it is.
  if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) (void)::fchmod(d.get(), st.st_mode & 07700);
  return {};
}

}  // namespace trovana::fs
