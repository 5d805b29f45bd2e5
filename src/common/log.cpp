/*
 * Keeps one process-wide sink behind a mutex, while the installed flag and the maximum level sit
 * in atomics so that enabled() can be checked on every call without locking. emit() takes a
 * counted copy of the sink under the lock and writes outside it, so a concurrent uninstall()
 * cannot destroy the sink during a write.
 */
#include "common/log.hpp"

#include <mutex>

namespace trovana::log {

namespace {
std::mutex g_mutex;
std::shared_ptr<Sink> g_sink;
std::atomic<int> g_max_level{static_cast<int>(Level::Info)};
std::atomic<bool> g_installed{false};

std::shared_ptr<Sink> current() {
  std::lock_guard lock(g_mutex);
  return g_sink;
}
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  // Reached only for a value outside the enumerators, which still gets a name.
  return "INFO";
}

bool install(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(g_mutex);
  if (g_sink) return false;
  g_sink = std::move(sink);
  g_installed.store(true, std::memory_order_release);
  return true;
}

void uninstall() {
  std::lock_guard lock(g_mutex);
  g_sink.reset();
  g_installed.store(false, std::memory_order_release);
}

void set_max_level(Level level) { g_max_level.store(static_cast<int>(level), std::memory_order_relaxed); }

bool enabled(Level level) {
  return g_installed.load(std::memory_order_acquire) &&
         static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed);
}

void emit(Level level, std::string_view target, std::string_view message, const json::Json* metadata) {
  if (!enabled(level)) return;
  if (auto sink = current()) sink->write(Record{level, target, message, metadata});
}

}  // namespace trovana::log
