// The log line writer on any time, target, level and message: the line is always
// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" followed by one line feed, the fields in range and
// target and message written unchanged, so a reader can take a line apart again. A message may hold
// line breaks of its own (it is written unchanged); without any in target and message the record
// is exactly one line.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "desktop/logging.hpp"

namespace {
bool digits(std::string_view s, std::size_t at, std::size_t n, int lo, int hi) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  return v >= lo && v <= hi;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace trovana;
  if (size < 9) return 0;
  std::int64_t ticks = 0;
  std::memcpy(&ticks, data, sizeof ticks);
  const auto level = static_cast<log::Level>(data[8] % 5 + 1);
  std::string_view rest(reinterpret_cast<const char*>(data) + 9, size - 9);
  // Target and message split at the first NUL byte (a location from the page may hold any text).
  auto nul = rest.find('\0');
  std::string_view target = rest.substr(0, nul);
  std::string_view message = nul == std::string_view::npos ? std::string_view{} : rest.substr(nul + 1);

  const std::chrono::system_clock::time_point when{std::chrono::system_clock::duration(ticks)};
  const std::string line = desktop::format_line(when, target, level, message);

  // "[YYYY-MM-DD][HH:MM:SS][" is 23 bytes.
  if (line.size() < 23 + target.size() + 2) std::abort();
  std::string_view l = line;
  if (l[0] != '[' || l[5] != '-' || l[8] != '-' || l.substr(11, 2) != "][" || l[15] != ':' || l[18] != ':' ||
      l.substr(21, 2) != "][")
    std::abort();
  if (!digits(l, 1, 4, 0, 9999) || !digits(l, 6, 2, 1, 12) || !digits(l, 9, 2, 1, 31) ||
      !digits(l, 13, 2, 0, 23) || !digits(l, 16, 2, 0, 59) || !digits(l, 19, 2, 0, 60))
    std::abort();
  const std::string tail =
      std::string(target) + "][" + std::string(log::level_name(level)) + "] " + std::string(message) + "\n";
  if (l.substr(23) != tail) std::abort();
  // The second shown is the one the record was made in (rounded down, also before 1970).
  const std::int64_t per_second = std::chrono::system_clock::period::den;
  std::time_t secs = static_cast<std::time_t>(ticks / per_second - (ticks % per_second < 0 ? 1 : 0));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S][", &tm);
  if (l.substr(0, 23) != stamp) std::abort();
  if (target.find('\n') == std::string_view::npos && message.find('\n') == std::string_view::npos &&
      line.find('\n') != line.size() - 1)
    std::abort();
  return 0;
}
