#pragma once
// The process-wide logging facade: records carry a level, a target (the emitting module) and a
// message. Usable from any thread. Until a sink is installed (the logging service does that in the
// setup step) every record is discarded; records above the maximum level are dropped before their
// message is formatted.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "common/json.hpp"

namespace trovana::log {

enum class Level : int { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

[[nodiscard]] std::string_view level_name(Level level);  // "ERROR", "WARN", ...

struct Record {
  Level level;
  std::string_view target;
  std::string_view message;
  // Metadata a record may carry (the page's file, line and key-values); not part of the line.
  const json::Json* metadata = nullptr;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Installs the process-wide sink; fails when one is installed already.
[[nodiscard]] bool install(std::shared_ptr<Sink> sink);
// Removes the sink (tests only need this; the program keeps its sink until exit).
void uninstall();
void set_max_level(Level level);
[[nodiscard]] bool enabled(Level level);
void emit(Level level, std::string_view target, std::string_view message, const json::Json* metadata = nullptr);

template <class... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level)) return;
  emit(level, target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Error, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Warn, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Info, target, f, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  log(Level::Debug, target, f, std::forward<Args>(args)...);
}

}  // namespace trovana::log
