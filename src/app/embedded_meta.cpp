/*
 * Turns the optional text of the embedded bundle's metadata into EmbeddedMeta. Its bundleVersion
 * and createdAt strings are kept only when the text is strict JSON, an object, has both strings,
 * and createdAt has the timestamp shape. Otherwise the result is the app version plus "+embedded"
 * with an empty creation time.
 */
#include "app/run.hpp"
#include "common/json.hpp"

namespace trovana::app {

namespace {

bool is_timestamp(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS.mmmZ: the shape only; the digits are not checked as a calendar.
  constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  if (s.size() != shape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A "d" in the shape takes any digit; every other position must match the shape's character
    // exactly.
    if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
  }
  return true;
}

}  // namespace

EmbeddedMeta embedded_meta(const std::optional<std::string>& file, std::string_view app_version) {
  EmbeddedMeta fallback{std::string(app_version) + "+embedded", ""};
  if (!file) return fallback;
  auto value = json::parse_strict(*file);
  if (!value) return fallback;
  auto reader = json::ObjectReader::of(*value);
  if (!reader) return fallback;
  auto version = reader->string("bundleVersion");
  auto created = reader->string("createdAt");
  if (!version || !created || !is_timestamp(*created)) return fallback;
  return EmbeddedMeta{*version, *created};
}

}  // namespace trovana::app
