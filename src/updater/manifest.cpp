/*
 * Reads the update host's JSON answer into a `Manifest` and chooses this build's release entry
 * from it. `parse_manifest` takes the version from `name` or `version` and requires a valid RFC
 * 3339 `pub_date` when one is given. It then needs either a `platforms` map or top-level `url` and
 * `signature`. `platform_keys` builds the ordered candidate keys for this build, and
 * `select_entry` returns the flat entry or the first key found, checking that entry's URL only at
 * that point.
 */
#include "updater/manifest.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/text.hpp"
#include "common/url.hpp"

namespace trovana::updater {

namespace {

// Reads exactly `n` decimal digits starting at `at`; for "x12" with at=1 and n=2, value becomes
// 12. It fails if the span runs past the end or holds a non-digit.
bool digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// Gregorian rule: a century year is a leap year only when it divides by 400. `month` must be
// 1..12, which the caller checks before calling.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

Result<ReleaseEntry> parse_entry(const json::Json& value, std::string_view key) {
  auto r = json::ObjectReader::of(value, "struct ReleaseEntry");
  if (!r) return fail("platforms.{}: {}", key, r.error());
  auto url = r->string("url");
  if (!url) return fail("platforms.{}: {}", key, url.error());
  auto signature = r->string("signature");
  if (!signature) return fail("platforms.{}: {}", key, signature.error());
  // The URL rule waits for the entry this build chooses: a host may list platforms whose releases
  // live where this program would never fetch from, and they must not spoil this platform's update.
  return ReleaseEntry{std::move(*url), std::move(*signature)};
}

}  // namespace

bool is_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The layout is fixed: '-' at 4 and 7, 'T' at 10, ':' at 13 and 16. A length of at least 20
  // leaves room for the zone character at index 19.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
  if (hour > 23 || minute > 59 || second > 60) return false;  // 60: a leap second
  std::size_t i = 19;
  // A '.' must be followed by at least one digit; any number of digits is accepted.
  if (i < s.size() && s[i] == '.') {
    const std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  // A zone is required; a string that ends after the seconds fails.
  if (i >= s.size()) return false;
  if ((s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) return true;
  int oh, om;
  // The offset must be exactly "+HH:MM" or "-HH:MM" and end the string, so i + 6 equals the
  // length.
  if ((s[i] != '+' && s[i] != '-') || i + 6 != s.size() || !digits(s, i + 1, 2, oh) || s[i + 3] != ':' ||
      !digits(s, i + 4, 2, om)) {
    return false;
  }
  return oh <= 23 && om <= 59;
}

Status check_url(std::string_view url) {
  auto u = url::parse(url);
  if (!u) return fail("invalid URL {}: {}", text::quoted(url), u.error());
  const std::string scheme = text::ascii_lower(u->scheme);
  // The scheme is compared in lower case, so "HTTPS" passes.
  if (scheme != "https" && scheme != "http") {
    return fail("invalid URL {}: unsupported scheme `{}`", text::quoted(url), scheme);
  }
  if (!u->host || u->host->empty()) return fail("invalid URL {}: empty host", text::quoted(url));
  // The raw text is scanned too, so spaces, control bytes and DEL are rejected even where the
  // parser accepted them.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return fail("invalid URL {}: invalid character", text::quoted(url));
  }
  return {};
}

Result<Manifest> parse_manifest(const json::Json& document) {
  auto r = json::ObjectReader::of(document, "struct RemoteRelease");
  if (!r) return fail(r.error());
  Manifest m;
  // Both keys at once are reported as a duplicate `version`; `name` is used when present.
  if (r->has("version") && r->has("name")) return fail("duplicate field `version`");
  const std::string_view version_key = r->has("name") ? "name" : "version";
  auto version = r->string(version_key);
  if (!version) return fail(version.error());
  auto parsed = Version::parse(strip_v(*version));
  if (!parsed) return fail("field `{}`: {}", version_key, parsed.error());
  m.version = std::move(*parsed);

  auto notes = r->optional_string("notes");
  if (!notes) return fail(notes.error());
  m.notes = std::move(*notes);
  auto pub_date = r->optional_string("pub_date");
  if (!pub_date) return fail(pub_date.error());
  // An absent `pub_date` is accepted; only a given one must parse.
  if (*pub_date && !is_rfc3339(**pub_date)) {
    return fail("field `pub_date`: invalid RFC 3339 date-time {}", text::quoted(**pub_date));
  }
  m.pub_date = std::move(*pub_date);

  const json::Json* platforms = r->find("platforms");
  // A null `platforms` is treated like a missing one, so the flat fields become required.
  if (platforms && !platforms->is_null()) {
    if (!platforms->is_object()) {
      return fail("field `platforms`: invalid type: {}, expected a map", json::describe(*platforms));
    }
    m.platforms.emplace();
    // Any malformed entry fails the whole manifest, even one for another platform; only the URL
    // check is deferred.
    for (const auto& [key, value] : platforms->items()) {
      auto entry = parse_entry(value, key);
      if (!entry) return fail(entry.error());
      m.platforms->emplace(key, std::move(*entry));
    }
  } else {
    auto url = r->optional_string("url");
    if (!url) return fail(url.error());
    if (!*url) return fail("the `url` field was not set on the updater response");
    auto signature = r->optional_string("signature");
    if (!signature) return fail(signature.error());
    if (!*signature) return fail("the `signature` field was not set on the updater response");
    // The flat URL is checked here because it is the only candidate.
    if (auto ok = check_url(**url); !ok) return fail("field `url`: {}", ok.error());
    m.flat = ReleaseEntry{std::move(**url), std::move(**signature)};
  }
  m.raw = document;
  return m;
}

std::vector<std::string> platform_keys(std::string_view target, std::string_view arch,
                                       std::string_view bundle_type) {
  std::vector<std::string> keys;
  // For "linux", "x86_64" and "appimage" the keys are "linux-x86_64-appimage", then
  // "linux-x86_64"; "unknown" yields only the second.
  if (bundle_type != "unknown") keys.push_back(fmt::format("{}-{}-{}", target, arch, bundle_type));
  keys.push_back(fmt::format("{}-{}", target, arch));
  return keys;
}

Result<ReleaseEntry> select_entry(const Manifest& manifest, const std::vector<std::string>& keys) {
  // A flat entry wins regardless of the keys.
  if (manifest.flat) return *manifest.flat;
  if (manifest.platforms) {
    for (const auto& key : keys) {
      if (auto it = manifest.platforms->find(key); it != manifest.platforms->end()) {
        // Only the first key found is checked: a bad URL fails here instead of falling back to the
        // next key.
        if (auto ok = check_url(it->second.url); !ok)
          return fail("platforms.{}: field `url`: {}", key, ok.error());
        return it->second;
      }
    }
  }
  std::vector<std::string> quoted;
  for (const auto& key : keys) quoted.push_back(text::quoted(key));
  const std::string tried = fmt::format("[{}]", fmt::join(quoted, ", "));
  return fail("None of the fallback platforms `{}` were found in the response `platforms` object", tried);
}

}  // namespace trovana::updater
