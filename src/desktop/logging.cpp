#include "desktop/logging.hpp"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

#include "app/config.hpp"
#include "common/fs.hpp"
#include "common/paths.hpp"

namespace trovana::desktop {

namespace {

// Appends `text` with every character that could end the line early or drive a terminal written
// as an escape: line feed and carriage return as \n and \r, other C0 and C1 controls, DEL and the
// Unicode line and paragraph separators as \uXXXX. Tab stays in messages; in a target it is
// escaped, as are the brackets that would close the target early. Other bytes, invalid UTF-8
// included, are copied: they cannot break a line.
void append_escaped(std::string& out, std::string_view text, bool target) {
  auto code = [&](unsigned value) { out += fmt::format("\\u{:04x}", value); };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += target ? "\\t" : "\t";
    } else if (c < 0x20 || c == 0x7f || (target && (c == '[' || c == ']'))) {
      code(c);
    } else if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) {
      code(next(1));
      i += 1;
    } else if (c == 0xe2 && next(1) == 0x80 && (next(2) == 0xa8 || next(2) == 0xa9)) {
      code(0x2000u + (next(2) & 0x3fu));
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string format_line(std::chrono::system_clock::time_point when, std::string_view target, log::Level level,
                        std::string_view message) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  // to_time_t may round up; the second shown must be the one the record was made in.
  if (std::chrono::system_clock::from_time_t(t) > when) --t;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // Targets and messages carry outside text (the page's message and location, remote documents in
  // error texts); escaped, none of it can end the record's line or make a line that looks like
  // another record.
  std::string line = fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][", tm.tm_year + 1900, tm.tm_mon + 1,
                                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  line.reserve(line.size() + target.size() + message.size() + 12);
  append_escaped(line, target, true);
  line += "][";
  line += log::level_name(level);
  line += "] ";
  append_escaped(line, message, false);
  line += '\n';
  return line;
}

LogSink::LogSink(std::unique_ptr<LogFile> file, Clock clock, std::FILE* out, std::FILE* err)
    : file_(std::move(file)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      out_(out),
      err_(err) {}

void LogSink::write_out(std::string_view line) {
  // Standard output may be a pipe whose reader has gone (a terminal pager that was closed): the
  // line is lost for that output, but the program must not be killed by SIGPIPE for it. The
  // signal is blocked for this thread alone and a pending one taken back.
  sigset_t pipe_signal, old;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &old);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
  if (std::ferror(out_)) {
    timespec zero{};
    while (sigtimedwait(&pipe_signal, nullptr, &zero) == SIGPIPE) {
    }
    std::clearerr(out_);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void LogSink::write(const log::Record& record) {
  std::string line = format_line(clock_(), record.target, record.level, record.message);
  std::lock_guard lock(mutex_);
  if (out_) write_out(line);
  if (!file_) return;
  if (auto r = file_->append(line); !r && err_) {
    std::fprintf(err_, "log file: %s\n", r.error().c_str());
    std::fflush(err_);
  }
}

Result<std::filesystem::path> log_file_path(std::string_view identifier, std::string_view product_name) {
  auto dir = paths::app_data_dir(identifier);
  if (!dir) return fail("log directory: " + dir.error());
  return *dir / "logs" / (std::string(product_name) + ".log");
}

Status install_logging(const std::filesystem::path& file, Clock clock) {
  // Checked first so that a second installation leaves the file of the first one alone.
  if (log::enabled(log::Level::Error)) return fail("a logger is installed already");
  if (auto r = fs::create_dirs(file.parent_path()); !r)
    return fail(file.parent_path().string() + ": " + r.error());
  auto log_file = std::make_unique<LogFile>(file);
  if (auto r = log_file->open(); !r) return r;
  if (!log::install(std::make_shared<LogSink>(std::move(log_file), std::move(clock)))) {
    return fail("a logger is installed already");
  }
  log::set_max_level(log::Level::Info);
  return {};
}

Status add_logging(shell::App& app) {
  const config::AppConfig& c = app.config();
  auto path = log_file_path(c.identifier, c.product_name);
  if (!path) return fail(path.error());
  return install_logging(*path);
}

namespace {

Result<log::Level> page_level(const json::Json& value) {
  auto invalid = [&](std::string_view what) {
    return fail("field `level`: invalid {}: {}, expected a log level from 1 to 5", what,
                json::describe(value));
  };
  if (!value.is_number_integer()) return invalid("type");
  std::int64_t n = value.is_number_unsigned()
                       ? static_cast<std::int64_t>(std::min<std::uint64_t>(value.get<std::uint64_t>(), 1000))
                       : value.get<std::int64_t>();
  switch (n) {
    case 1:
      return log::Level::Trace;
    case 2:
      return log::Level::Debug;
    case 3:
      return log::Level::Info;
    case 4:
      return log::Level::Warn;
    case 5:
      return log::Level::Error;
    default:
      return invalid("value");
  }
}

Status page_log(const json::Json& args) {
  auto reader = json::ObjectReader::of(args);
  if (!reader) return fail(reader.error());
  const json::Json* level_value = reader->find("level");
  if (!level_value) return fail("missing field `level`");
  auto level = page_level(*level_value);
  if (!level) return fail(level.error());
  auto message = reader->string("message");
  if (!message) return fail(message.error());
  auto location = reader->optional_string("location");
  if (!location) return fail(location.error());
  auto file = reader->optional_string("file");
  if (!file) return fail(file.error());
  auto line = reader->optional_u32("line");
  if (!line) return fail(line.error());

  json::Json metadata = json::Json::object();
  if (*file) metadata["file"] = **file;
  if (*line) metadata["line"] = **line;
  if (const json::Json* kv = reader->find("keyValues"); kv && !kv->is_null()) {
    if (!kv->is_object())
      return fail("field `keyValues`: invalid type: {}, expected a map", json::describe(*kv));
    for (const auto& [k, v] : kv->items()) {
      if (!v.is_string()) {
        return fail("field `keyValues`: invalid type: {}, expected a string", json::describe(v));
      }
    }
    metadata["keyValues"] = *kv;
  }

  if (!log::enabled(*level)) return {};
  std::string target = *location ? fmt::format("{}::{}", "webview", **location) : std::string("webview");
  log::emit(*level, target, *message, &metadata);
  return {};
}

}  // namespace

shell::Service make_log_service() {
  shell::Service service;
  service.name = "log";
  service.commands.emplace("log", [](shell::App&, shell::Invocation call) {
    if (auto r = page_log(call.args); !r) {
      call.reply.reject(r.error());
      return;
    }
    call.reply.resolve(nullptr);
  });
  return service;
}

}  // namespace trovana::desktop
