#pragma once
// A strict JSON reader on top of nlohmann::json: duplicate keys are errors ("duplicate field `k`"),
// nesting is bounded, and typed field access reports "missing field `k`" or a wrong type.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.hpp"

namespace trovana::json {

// Ordered, so that written records keep their keys in the order they were set.
using Json = nlohmann::ordered_json;

inline constexpr std::size_t kDefaultMaxDepth = 128;

// Parses the whole text (trailing data is an error). Keys are kept in document order.
[[nodiscard]] Result<Json> parse_strict(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

// Typed access to the members of one JSON object. Every error is one line naming the field.
class ObjectReader {
 public:
  // Fails with "invalid type: <kind>, expected <what>" when `value` is not an object.
  [[nodiscard]] static Result<ObjectReader> of(const Json& value, std::string_view what = "an object");

  [[nodiscard]] const Json* find(std::string_view key) const;  // nullptr when absent
  [[nodiscard]] bool has(std::string_view key) const { return find(key) != nullptr; }

  [[nodiscard]] Result<std::string> string(std::string_view key) const;
  [[nodiscard]] Result<std::optional<std::string>> optional_string(std::string_view key) const;
  [[nodiscard]] Result<std::uint32_t> u32(std::string_view key) const;
  [[nodiscard]] Result<std::optional<std::uint32_t>> optional_u32(std::string_view key) const;
  [[nodiscard]] Result<std::uint64_t> u64(std::string_view key) const;
  [[nodiscard]] Result<std::optional<std::uint64_t>> optional_u64(std::string_view key) const;
  [[nodiscard]] Result<bool> boolean(std::string_view key) const;
  // Missing or null gives `fallback`.
  [[nodiscard]] Result<bool> boolean_or(std::string_view key, bool fallback) const;

 private:
  explicit ObjectReader(const Json& object) : object_(&object) {}
  const Json* object_;
};

// Describes the kind of a value for error texts: "string \"x\"", "integer `-1`", "map", ...
[[nodiscard]] std::string describe(const Json& value);

// Reads a value as an unsigned integer of at most `max`; "invalid type"/"invalid value" texts otherwise.
[[nodiscard]] Result<std::uint64_t> as_unsigned(const Json& value, std::uint64_t max, std::string_view expected);

}  // namespace trovana::json
