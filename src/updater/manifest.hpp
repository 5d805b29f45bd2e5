#pragma once
// The update manifest the update host publishes, and the platform identity of this build.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"
#include "updater/semver.hpp"

namespace trovana::updater {

inline constexpr std::string_view kPlatformOs = "linux";
inline constexpr std::string_view kArch = "x86_64";
// Recorded when the program is packaged: deb, rpm, appimage, msi, nsis, or unknown.
inline constexpr std::string_view kBundleType = "appimage";

struct ReleaseEntry {
  std::string url;
  std::string signature;  // base64 of the minisign signature file
};

struct Manifest {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339 date-time as published
  // Platform key -> entry. A manifest without `platforms` holds its top-level url and signature
  // under `flat` instead, which then serves every platform.
  std::optional<std::map<std::string, ReleaseEntry, std::less<>>> platforms;
  std::optional<ReleaseEntry> flat;
  json::Json raw;
};

[[nodiscard]] Result<Manifest> parse_manifest(const json::Json& document);

// The platform keys to look up, most specific first ("linux-x86_64-appimage", "linux-x86_64").
[[nodiscard]] std::vector<std::string> platform_keys(std::string_view target, std::string_view arch,
                                                     std::string_view bundle_type);
// The entry of the first key present (or the flat one). Only the chosen entry's URL must pass
// check_url; the other platforms' entries are never fetched and only need the right shape.
[[nodiscard]] Result<ReleaseEntry> select_entry(const Manifest& manifest,
                                                const std::vector<std::string>& keys);

// RFC 3339 date-time: 2026-03-01T14:05:09Z, 2026-03-01T14:05:09.5+01:00, ...
[[nodiscard]] bool is_rfc3339(std::string_view text);

// A URL the updater may fetch: http or https with a host. Error: why not.
[[nodiscard]] Status check_url(std::string_view url);

}  // namespace trovana::updater
