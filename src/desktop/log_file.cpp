#include "desktop/log_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/fs.hpp"

namespace trovana::desktop {

Result<int> LogFileOps::open_append(const std::filesystem::path& path) {
  // A link would write the log elsewhere, and a FIFO without a reader would hold the open forever.
  fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
  if (fd.get() < 0) return fail(fs::os_error(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(fs::os_error(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  return fd.release();
}

Result<std::uint64_t> LogFileOps::size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(fs::os_error(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Status LogFileOps::write(int fd, std::string_view bytes, std::size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fs::os_error(errno));
    }
    if (n == 0) return fail(fs::os_error(ENOSPC));
    written += static_cast<std::size_t>(n);
  }
  return {};
}

Status LogFileOps::remove(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(fs::os_error(errno));
  return {};
}

void LogFileOps::close(int fd) {
  ::close(fd);
}

bool LogFileOps::is_current(int fd, const std::filesystem::path& path) {
  struct stat open_file {};
  if (::fstat(fd, &open_file) != 0) return true;
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) return false;
  return named.st_dev == open_file.st_dev && named.st_ino == open_file.st_ino;
}

bool LogFileOps::lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX) == 0) return true;
    if (errno != EINTR) return false;
  }
}

void LogFileOps::unlock(int fd) {
  (void)::flock(fd, LOCK_UN);
}

LogFile::LogFile(std::filesystem::path path, std::uint64_t limit, std::shared_ptr<LogFileOps> ops)
    : path_(std::move(path)), limit_(limit), ops_(ops ? std::move(ops) : std::make_shared<LogFileOps>()) {}

LogFile::~LogFile() {
  close_file();
}

std::string LogFile::with_path(const std::string& error) const {
  return path_.string() + ": " + error;
}

void LogFile::close_file() {
  if (fd_ >= 0) ops_->close(fd_);
  fd_ = -1;
}

Status LogFile::open_file() {
  auto fd = ops_->open_append(path_);
  if (!fd) return fail(with_path(fd.error()));
  auto size = ops_->size(*fd);
  if (!size) {
    ops_->close(*fd);
    return fail(with_path(size.error()));
  }
  fd_ = *fd;
  size_ = *size;
  return {};
}

Status LogFile::remove_closed() {
  // Deleted before it is closed: closing drops the lock that keeps another process from taking the
  // same decision on the same file, and it must not find that file still in place.
  Status removed = ops_->remove(path_);
  close_file();
  // When the delete fails the file stays closed: the next flush opens it again and retries.
  if (!removed) return fail(with_path(removed.error()));
  return {};
}

Status LogFile::rotate() {
  if (auto r = remove_closed(); !r) return r;
  if (auto r = open_file(); !r) return r;
  size_ = 0;
  return {};
}

Status LogFile::open() {
  if (fd_ < 0) {
    if (auto r = open_file(); !r) return r;
  }
  if (size_ < limit_) return {};
  // A full file that cannot be deleted just now (a directory this user may not change) is no reason
  // to stop the program: the file stays closed and the first record's flush tries again. Only a
  // file that cannot be opened fails.
  if (!remove_closed()) return {};
  if (auto r = open_file(); !r) return r;
  size_ = 0;
  return {};
}

Status LogFile::append(std::string_view line) {
  buffer_.append(line);
  auto r = flush();
  if (!r) bound_buffer(line.size());
  return r;
}

void LogFile::bound_buffer(std::size_t last_line) {
  // While nothing can be written (an undeletable full file, a full disk) the buffer would grow
  // with every record. After the coming rotation the file keeps at most `limit_` bytes anyway, so
  // older lines beyond that are dropped; the newest line is always kept whole.
  const std::size_t keep = std::max<std::size_t>(static_cast<std::size_t>(limit_), last_line);
  if (buffer_.size() <= keep) return;
  std::size_t from = buffer_.size() - keep;
  if (buffer_[from - 1] != '\n') {
    const std::size_t next = buffer_.find('\n', from);
    from = next == std::string::npos || next + 1 > buffer_.size() - last_line ? buffer_.size() - last_line
                                                                              : next + 1;
  }
  buffer_.erase(0, from);
}

Status LogFile::flush() {
  if (buffer_.empty()) return {};
  bool locked = false;
  // Another process may begin the file again between our open and our lock; then the path names a
  // new file, which we open in turn. A few rounds at most, each one the other process's progress.
  for (int round = 0; round < 8; ++round) {
    if (fd_ < 0) {
      if (auto r = open_file(); !r) return r;
    }
    locked = ops_->lock(fd_);
    if (ops_->is_current(fd_, path_)) break;
    close_file();
    locked = false;
  }
  if (fd_ < 0) {
    if (auto r = open_file(); !r) return r;
  }
  // Lines of the other processes count too.
  if (auto size = ops_->size(fd_)) size_ = *size;
  // A record longer than the limit still goes whole into an empty file.
  if (size_ > 0 && size_ + buffer_.size() > limit_) {
    locked = false;  // the lock went with the old file
    if (auto r = rotate(); !r) return r;
  }
  std::size_t written = 0;
  auto r = ops_->write(fd_, buffer_, written);
  size_ += written;
  buffer_.erase(0, written);
  if (locked) ops_->unlock(fd_);
  if (!r) return fail(with_path(r.error()));
  return {};
}

}  // namespace trovana::desktop
