/*
 * Parses JSON text into a Json value and reads typed fields out of objects, with error texts that
 * name the field and describe the bad value. parse_strict feeds the text through the SAX interface
 * into StrictBuilder, which keeps a stack of open containers, each with the keys it has seen so
 * far. Each value is appended to the container on top of that stack, or becomes the root when the
 * stack is empty. ObjectReader::of checks that a value is an object; its accessors then look a key
 * up, check the type, and for numbers check the range through as_unsigned, building messages with
 * describe.
 */
#include "common/json.hpp"

#include <limits>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "common/text.hpp"

namespace trovana::json {

namespace {

// Builds the document like nlohmann's own DOM parser, but stops at the first repeated key and at
// nesting deeper than the limit, so hostile input can neither smuggle a second value past a check
// nor exhaust the stack later.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(std::size_t max_depth) : max_depth_(max_depth) {}

  // put never returns null, so scalar callbacks always return true; returning false from any
  // callback is what makes sax_parse stop.
  bool null() override { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool v) override { return put(Json(v)) != nullptr; }
  bool number_integer(number_integer_t v) override { return put(Json(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)) != nullptr; }
  bool string(string_t& v) override { return put(Json(std::move(v))) != nullptr; }
  bool binary(binary_t&) override { return fail_with("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    // The key is copied into the frame's set before being moved into pending_key_, which the next
    // put consumes as the member's name.
    if (!stack_.back().keys.insert(k).second) return fail_with(fmt::format("duplicate field `{}`", k));
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override {
    // The finished container already sits inside its parent, so popping its frame is all that is
    // left to do.
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag: it means nothing to a reader.
    if (auto close = what.find("] "); !what.empty() && what[0] == '[' && close != std::string::npos) {
      // Text without a leading '[' or without "] " is kept whole.
      what.erase(0, close + 2);
    }
    return fail_with(std::move(what));
  }

  // Holds the parsed value once sax_parse succeeds; parse_strict moves it out.
  Json root;
  std::string error;

 private:
  struct Frame {
    Json* value;
    std::unordered_set<std::string> keys;  // members seen so far, for the duplicate test in O(1)
  };

  // Appends to the current container; keys were already checked for duplicates, so members go
  // straight to the end of the ordered map instead of through its linear lookup.
  Json* put(Json v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Json& top = *stack_.back().value;
    if (top.is_object()) {
      auto& members = static_cast<Json::object_t::Container&>(top.get_ref<Json::object_t&>());
      members.emplace_back(std::move(pending_key_), std::move(v));
      return &members.back().second;
    }
    auto& items = top.get_ref<Json::array_t&>();
    items.push_back(std::move(v));
    return &items.back();
  }

  bool open(Json container) {
    // With max_depth 2, "[[1]]" passes but "[[[1]]]" fails at the third '[' because the stack
    // already holds 2 frames; max_depth 0 rejects every object and array but still allows a bare
    // scalar.
    if (stack_.size() >= max_depth_) return fail_with(fmt::format("nested deeper than {} levels", max_depth_));
    // Frame::value points into the parent's vector. It stays valid because a parent only grows
    // again after this frame has been popped.
    stack_.push_back(Frame{put(std::move(container)), {}});
    return true;
  }

  bool fail_with(std::string message) {
    // Only the first message is kept, so a later callback cannot overwrite the reason the parse
    // stopped.
    if (error.empty()) error = std::move(message);
    return false;
  }

  std::size_t max_depth_;
  std::vector<Frame> stack_;
  std::string pending_key_;
};

}  // namespace

Result<Json> parse_strict(std::string_view text, std::size_t max_depth) {
  StrictBuilder builder(max_depth);
  bool ok = false;
  try {
    // The final true asks for strict parsing, so text after the value is an error; any exception
    // thrown during parsing becomes a failure carrying its text.
    ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // A false result without a message from the builder gets the generic text.
  if (!ok) return fail(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  return std::move(builder.root);
}

// Gives the phrase used in error messages, for example "integer `-1`" or "string" followed by the
// quoted text; any type not listed, such as binary, reads "value".
std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
    // Signed and unsigned integers both read "integer", so a message does not depend on how the
    // number was stored.
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", value.get<double>());
    case Json::value_t::string: return "string " + text::quoted(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

// Two failure kinds: a number outside 0..max gives "invalid value", and a non-integer such as a
// float or a string gives "invalid type".
Result<std::uint64_t> as_unsigned(const Json& value, std::uint64_t max, std::string_view expected) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > max) return fail("invalid value: {}, expected {}", describe(value), expected);
    return v;
  }
  if (value.is_number_integer()) {
    // The parser stores non-negative integers as unsigned, but values built in code (an int) are
    // signed whatever their sign.
    auto v = value.get<std::int64_t>();
    if (v < 0 || static_cast<std::uint64_t>(v) > max)
      return fail("invalid value: {}, expected {}", describe(value), expected);
    return static_cast<std::uint64_t>(v);
  }
  return fail("invalid type: {}, expected {}", describe(value), expected);
}

// The reader keeps a pointer to `value`, which must outlive it.
Result<ObjectReader> ObjectReader::of(const Json& value, std::string_view what) {
  if (!value.is_object()) return fail("invalid type: {}, expected {}", describe(value), what);
  return ObjectReader(value);
}

const Json* ObjectReader::find(std::string_view key) const {
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

namespace {
std::string missing(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string field_error(std::string_view key, const std::string& detail) {
  return fmt::format("field `{}`: {}", key, detail);
}
}  // namespace

// A null value is reported here as the wrong type, whereas the optional_ accessors treat null like
// a missing field.
Result<std::string> ObjectReader::string(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return fail(missing(key));
  if (!v->is_string()) return fail(field_error(key, fmt::format("invalid type: {}, expected a string", describe(*v))));
  return v->get<std::string>();
}

Result<std::optional<std::string>> ObjectReader::optional_string(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return fail(field_error(key, fmt::format("invalid type: {}, expected a string", describe(*v))));
  return std::optional<std::string>{v->get<std::string>()};
}

Result<std::uint32_t> ObjectReader::u32(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return fail(missing(key));
  // Example: 4294967296 exceeds the u32 maximum and yields "field `n`: invalid value: integer
  // `4294967296`, expected u32" for key n.
  auto r = as_unsigned(*v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!r) return fail(field_error(key, r.error()));
  return static_cast<std::uint32_t>(*r);
}

Result<std::optional<std::uint32_t>> ObjectReader::optional_u32(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::uint32_t>{};
  auto r = as_unsigned(*v, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (!r) return fail(field_error(key, r.error()));
  return std::optional<std::uint32_t>{static_cast<std::uint32_t>(*r)};
}

Result<std::uint64_t> ObjectReader::u64(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return fail(missing(key));
  auto r = as_unsigned(*v, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!r) return fail(field_error(key, r.error()));
  return *r;
}

Result<std::optional<std::uint64_t>> ObjectReader::optional_u64(std::string_view key) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return std::optional<std::uint64_t>{};
  auto r = as_unsigned(*v, std::numeric_limits<std::uint64_t>::max(), "u64");
  if (!r) return fail(field_error(key, r.error()));
  return std::optional<std::uint64_t>{*r};
}

Result<bool> ObjectReader::boolean(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return fail(missing(key));
  if (!v->is_boolean()) return fail(field_error(key, fmt::format("invalid type: {}, expected a boolean", describe(*v))));
  return v->get<bool>();
}

// A missing or null field gives the fallback, but a present field of another type is still an
// error.
Result<bool> ObjectReader::boolean_or(std::string_view key, bool fallback) const {
  const Json* v = find(key);
  if (!v || v->is_null()) return fallback;
  if (!v->is_boolean()) return fail(field_error(key, fmt::format("invalid type: {}, expected a boolean", describe(*v))));
  return v->get<bool>();
}

}  // namespace trovana::json
