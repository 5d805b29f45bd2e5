#pragma once
// File helpers whose errors are the operating system's text alone; callers prefix the path or role.
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace trovana::fs {

namespace stdfs = std::filesystem;

// Owns a file descriptor and closes it on every way out.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
  ~UniqueFd() { (void)close(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  [[nodiscard]] int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  [[nodiscard]] int get() const noexcept { return fd_; }
  void reset(int fd) noexcept {
    (void)close();
    fd_ = fd;
  }
  // Closes now. Closing can report a late write error (e.g. on network file systems): the OS text.
  [[nodiscard]] Status close() noexcept;

 private:
  int fd_;
};

// Writes every byte, retrying short writes and interrupted calls. Error: the OS text.
[[nodiscard]] Status write_all(int fd, std::string_view bytes);

// The operating system's text for an errno value, e.g. "No such file or directory (os error 2)".
[[nodiscard]] std::string os_error(int err);

// What a file to read may be. `any`: links are followed and whatever opens is read (a FIFO waits
// for a writer), as for paths a user names. `own_data`: a file the program itself wrote in its
// data directory, where neither a link nor a special file is expected: the file is opened with
// O_NOFOLLOW | O_NONBLOCK, so a link fails ("Too many levels of symbolic links") and a FIFO does
// not hang the caller, and anything but a regular file is refused ("not a regular file").
enum class FileKind { any, own_data };

// Opens a file for reading as `kind` says. Error: the OS text, or "not a regular file".
[[nodiscard]] Result<UniqueFd> open_for_reading(const stdfs::path& path, FileKind kind);
// A directory is refused in either kind ("Is a directory").
[[nodiscard]] Result<std::string> read_file(const stdfs::path& path, FileKind kind = FileKind::any);
// Reads at most `limit` bytes; more is an error "file is larger than N bytes".
[[nodiscard]] Result<std::string> read_file_limited(const stdfs::path& path, std::size_t limit,
                                                    FileKind kind = FileKind::any);

// Creates the directory and its missing parents. Error: the OS text.
[[nodiscard]] Status create_dirs(const stdfs::path& dir);

// Creates the directory and its missing parents; the directory itself is for its owner alone: made
// with mode 0700, and found with group or other permission bits, it loses them (when this user owns
// it). The parents get the process's default mode. Error: the OS text.
[[nodiscard]] Status create_private_dir(const stdfs::path& dir);

// Flushes a directory's entries (names made, renamed or removed in it) to stable storage. A file
// system that cannot flush a directory at all (it answers EINVAL or ENOTSUP) has nothing to flush:
// success. Error: the path and the OS text (the directory cannot be opened, a real I/O error).
[[nodiscard]] Status sync_dir(const stdfs::path& dir);

// Replaces `path` in one step: writes `tmp`, flushes it to stable storage, renames it over `path`
// and flushes the directory, so a crash leaves either the old or the new content, never a torn
// file. On failure the error is the OS text, `path` keeps its old content and no scratch file
// stays behind. `tmp` is the caller's own scratch name: a link or a special file found there is
// refused, never written through or waited on. Writers in several processes may share one
// scratch name: they take turns (a lock on the scratch file), and each leaves one whole content
// in place.
[[nodiscard]] Status write_file_atomic(const stdfs::path& path, const stdfs::path& tmp, std::string_view bytes);

}  // namespace trovana::fs
