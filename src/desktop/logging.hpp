#pragma once
// The logging service: the process-wide log sink that writes every record of level INFO or more
// severe to standard output and to the size-limited log file, and the page's `log` command.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "common/result.hpp"
#include "desktop/log_file.hpp"
#include "shell/service.hpp"

namespace trovana::desktop {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n", the time in UTC.
[[nodiscard]] std::string format_line(std::chrono::system_clock::time_point when, std::string_view target,
                                      log::Level level, std::string_view message);

// Writes each line whole to `out` and to the file, both under one lock so lines of different
// threads never mix and both outputs see them in the same order. A failed file write is reported
// on `err`; its bytes stay buffered for the next record.
class LogSink : public log::Sink {
 public:
  LogSink(std::unique_ptr<LogFile> file, Clock clock = nullptr, std::FILE* out = stdout,
          std::FILE* err = stderr);
  void write(const log::Record& record) override;

 private:
  void write_out(std::string_view line);

  std::mutex mutex_;
  std::unique_ptr<LogFile> file_;
  Clock clock_;
  std::FILE* out_;
  std::FILE* err_;
};

// "<data home>/<identifier>/logs/<product name>.log" ("dev.quillmark.trovana.global" and
// "Trovana Global" for this program).
[[nodiscard]] Result<std::filesystem::path> log_file_path(std::string_view identifier,
                                                         std::string_view product_name);

// Creates the directory, opens the file (beginning it again when it holds the limit or more) and
// installs the sink as the process-wide logger with the maximum level INFO. Fails when the
// directory or the file cannot be made, or when a logger is installed already.
[[nodiscard]] Status install_logging(const std::filesystem::path& file, Clock clock = nullptr);

// The page's `log` command: one record with the page's level (1 trace .. 5 error), the target
// "webview" or "webview::<location>", and the file, line and key-values as metadata.
[[nodiscard]] shell::Service make_log_service();

// The setup step's part: installs logging for this program (install_logging(log_file_path(...))
// with the identity in app.config()).
[[nodiscard]] Status add_logging(shell::App& app);

}  // namespace trovana::desktop
