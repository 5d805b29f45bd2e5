// The log line writer on any time, target, level and message: the line is always
// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" followed by one line feed and nothing else that
// could end a line or drive a terminal, the fields in range, the target free of brackets, so a
// reader can take a line apart again: undoing the escapes gives back target and message (when they
// hold no backslash, which is written as it is), and text without anything to escape is written
// unchanged.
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

// Undoes the writer's escapes: \n, \r, \t and \uXXXX (as UTF-8).
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char k = s[i + 1];
    if (k == 'n' || k == 'r' || k == 't') {
      out += k == 'n' ? '\n' : k == 'r' ? '\r' : '\t';
      ++i;
    } else if (k == 'u' && i + 5 < s.size()) {
      const unsigned v = static_cast<unsigned>(std::strtoul(std::string(s.substr(i + 2, 4)).c_str(), nullptr, 16));
      if (v < 0x80) {
        out += static_cast<char>(v);
      } else if (v < 0x800) {
        out += static_cast<char>(0xc0 | (v >> 6));
        out += static_cast<char>(0x80 | (v & 0x3f));
      } else {
        out += static_cast<char>(0xe0 | (v >> 12));
        out += static_cast<char>(0x80 | ((v >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (v & 0x3f));
      }
      i += 5;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Whether the text holds nothing the writer escapes (bytes of UTF-8 sequences of C1 controls and
// separators are left out wholesale: any byte 0x80 and up).
bool plain(std::string_view s, bool target) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '\\') return false;
    if (target && (c == '[' || c == ']')) return false;
  }
  return true;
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
  // Exactly one line feed, at the end; no other control character but tab, no C1 control, no
  // Unicode line or paragraph separator.
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    const auto next = i + 1 < line.size() ? static_cast<unsigned char>(line[i + 1]) : 0;
    const auto after = i + 2 < line.size() ? static_cast<unsigned char>(line[i + 2]) : 0;
    if (c == '\n' && i != line.size() - 1) std::abort();
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) std::abort();
    if (c == 0xc2 && next >= 0x80 && next <= 0x9f) std::abort();
    if (c == 0xe2 && next == 0x80 && (after == 0xa8 || after == 0xa9)) std::abort();
  }
  if (line.back() != '\n') std::abort();
  // The target ends at the first closing bracket; the level and the message follow.
  const std::size_t close = l.find(']', 23);
  if (close == std::string_view::npos) std::abort();
  const std::string_view target_field = l.substr(23, close - 23);
  if (target_field.find('[') != std::string_view::npos || target_field.find('\t') != std::string_view::npos)
    std::abort();
  const std::string level_part = "][" + std::string(log::level_name(level)) + "] ";
  if (l.substr(close, level_part.size()) != level_part) std::abort();
  const std::string_view message_field = l.substr(close + level_part.size(), l.size() - close - level_part.size() - 1);
  if (target.find('\\') == std::string_view::npos && unescape(target_field) != target) std::abort();
  if (message.find('\\') == std::string_view::npos && unescape(message_field) != message) std::abort();
  if (plain(target, true) && plain(message, false) &&
      l.substr(23) != std::string(target) + level_part + std::string(message) + "\n")
    std::abort();
  // The second shown is the one the record was made in (rounded down, also before 1970).
  const std::int64_t per_second = std::chrono::system_clock::period::den;
  std::time_t secs = static_cast<std::time_t>(ticks / per_second - (ticks % per_second < 0 ? 1 : 0));
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S][", &tm);
  if (l.substr(0, 23) != stamp) std::abort();
  return 0;
}
