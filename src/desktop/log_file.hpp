#pragma once
// The size-limited log file: one file that is deleted and begun again when the next write would
// take it past its limit. Every process of the program writes the same file: each write looks at
// the file the path names now and at its real size, and the decision to begin it again is taken
// under a lock of the file, so no process writes into a file another has deleted and both count
// towards the limit. Pure file logic (no locking, no formatting) so that rotation can be
// driven directly with a real file and with file operations that fail on purpose.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace trovana::desktop {

// The file operations the log file needs. The default implementation uses the OS directly; a
// test replaces single operations to simulate a full disk or an undeletable file.
class LogFileOps {
 public:
  virtual ~LogFileOps() = default;
  // Opens for appending, creating the file with mode 0666 (before the umask) when missing.
  [[nodiscard]] virtual Result<int> open_append(const std::filesystem::path& path);
  [[nodiscard]] virtual Result<std::uint64_t> size(int fd);
  // Writes as much of `bytes` as it can; `written` tells how much reached the file even on error.
  [[nodiscard]] virtual Status write(int fd, std::string_view bytes, std::size_t& written);
  // Deletes the file; a file that is already gone is no error.
  [[nodiscard]] virtual Status remove(const std::filesystem::path& path);
  virtual void close(int fd);
  // Whether `path` still names the open file (another process may have begun the file again).
  // True when that cannot be told.
  [[nodiscard]] virtual bool is_current(int fd, const std::filesystem::path& path);
  // Exclusive lock of the open file between processes, waited for; false where there is none.
  [[nodiscard]] virtual bool lock(int fd);
  virtual void unlock(int fd);
};

class LogFile {
 public:
  static constexpr std::uint64_t kDefaultLimit = 40000;

  explicit LogFile(std::filesystem::path path, std::uint64_t limit = kDefaultLimit,
                   std::shared_ptr<LogFileOps> ops = nullptr);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens the file; one that already holds `limit` bytes or more is begun again. When such a file
  // cannot be deleted it stays closed and the next flush retries; only a file that cannot be
  // opened fails. Errors name the path.
  [[nodiscard]] Status open();
  // Adds the line to the buffer and flushes it. On failure the unwritten bytes stay buffered and go
  // out with the next line; of a buffer that cannot be written, only the newest `limit` bytes (the
  // last line always whole) are kept.
  [[nodiscard]] Status append(std::string_view line);
  [[nodiscard]] Status flush();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::uint64_t size() const { return size_; }  // bytes the file holds, as counted
  [[nodiscard]] std::size_t buffered() const { return buffer_.size(); }
  [[nodiscard]] bool is_open() const { return fd_ >= 0; }

 private:
  [[nodiscard]] Status open_file();
  [[nodiscard]] Status remove_closed();
  [[nodiscard]] Status rotate();
  void bound_buffer(std::size_t last_line);
  void close_file();
  [[nodiscard]] std::string with_path(const std::string& error) const;

  std::filesystem::path path_;
  std::uint64_t limit_;
  std::shared_ptr<LogFileOps> ops_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::string buffer_;
};

}  // namespace trovana::desktop
