/*
 * Parses semantic version text into its numbers and identifier lists, formats it back, and defines
 * the total order the header describes. Version::parse cuts off the build metadata at the first
 * `+`, then the pre-release at the first `-` of what remains. It hands the pieces to parse_number
 * and parse_identifiers, and the comparison helpers then order the identifier lists that parse
 * produced.
 */
#include "updater/semver.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/text.hpp"

namespace trovana::updater {

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  // An empty string is not all digits, so an empty identifier never counts as numeric.
  return !s.empty();
}

Result<std::uint64_t> parse_number(std::string_view s, std::string_view what) {
  if (s.empty()) return fail("empty {} number", what);
  if (!all_digits(s)) return fail("invalid character in {} number", what);
  // "0" is allowed and "01" is not.
  if (s.size() > 1 && s[0] == '0') return fail("{} number must not have a leading zero", what);
  std::uint64_t v = 0;
  for (char c : s) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Refuses before multiplying: v * 10 + d exceeds UINT64_MAX exactly when v is greater than
    // (UINT64_MAX - d) / 10, so the value never wraps.
    if (v > (UINT64_MAX - d) / 10) return fail("{} number is too large", what);
    v = v * 10 + d;
  }
  return v;
}

// Keeps empty pieces: "1..2" yields "1", "", "2", and an empty input yields one empty piece, which
// the callers then reject.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

Result<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre) {
  const std::string_view what = pre ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  for (std::string_view id : split(s, '.')) {
    if (id.empty()) return fail("empty {} identifier", what);
    for (char c : id) {
      if (!is_ident_char(c)) return fail("invalid character in {} identifier", what);
    }
    // Only pre-release numeric identifiers must not start with zero; build metadata keeps texts
    // like "007", which compare_identifier orders.
    if (pre && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return fail("numeric pre-release identifier must not have a leading zero");
    }
    out.emplace_back(id);
  }
  return out;
}

// Numeric identifiers compare by value and rank below alphanumeric ones, which compare in ASCII
// order. Build identifiers may carry leading zeros ("007"); equal values then order by length so
// that only identical texts compare equal.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Strips leading zeros to compare by value without parsing. An all-zero text such as "0"
    // becomes empty, because find_first_not_of returns npos and min clamps it to the size.
    const std::string_view ta = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    const std::string_view tb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    // With no leading zeros, the longer digit string is the larger number; equal lengths then
    // compare character by character.
    if (ta.size() != tb.size()) return ta.size() <=> tb.size();
    if (auto c = ta.compare(tb); c != 0) return c <=> 0;
    // Same value: "007" ranks above "7" because it is longer.
    return a.size() <=> b.size();
  }
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // When all shared positions are equal, the shorter list ranks lower, so "rc" precedes "rc.1".
  return a.size() <=> b.size();
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
  const auto invalid = [&](const std::string& why) {
    return fail("invalid semantic version {}: {}", text::quoted(text), why);
  };
  if (text.empty()) return invalid("empty text");
  std::string_view core = text, pre, build;
  // The `+` is cut first, so a `-` inside build metadata stays there: "1.2.3-rc.1+b-7" gives core
  // "1.2.3", pre "rc.1" and build "b-7".
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    if (build.empty()) return invalid("empty build metadata");
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    if (pre.empty()) return invalid("empty pre-release");
  }
  const auto parts = split(core, '.');
  if (parts.size() != 3) return invalid("expected three numbers MAJOR.MINOR.PATCH");
  Version v;
  auto major = parse_number(parts[0], "major");
  if (!major) return invalid(major.error());
  auto minor = parse_number(parts[1], "minor");
  if (!minor) return invalid(minor.error());
  auto patch = parse_number(parts[2], "patch");
  if (!patch) return invalid(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  // pre and build are non-empty here only when their separator was present, since an empty part
  // after `-` or `+` was refused above.
  if (!pre.empty()) {
    auto ids = parse_identifiers(pre, true);
    if (!ids) return invalid(ids.error());
    v.pre = std::move(*ids);
  }
  if (!build.empty()) {
    auto ids = parse_identifiers(build, false);
    if (!ids) return invalid(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += fmt::format("-{}", fmt::join(pre, "."));
  if (!build.empty()) out += fmt::format("+{}", fmt::join(build, "."));
  return out;
}

std::strong_ordering operator<=>(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A release ranks above every pre-release of the same numbers.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_lists(a.pre, b.pre); c != 0) return c;
  // Build metadata decides only when all precedence is equal, so 1.0.0+a and 1.0.0+b differ but
  // both keep their place relative to other versions.
  return compare_lists(a.build, b.build);
}

std::string_view strip_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

}  // namespace trovana::updater
