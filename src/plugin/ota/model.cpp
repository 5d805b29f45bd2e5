/*
 * Reads and writes the JSON records of over-the-air updates: bundle metadata, manifests, signed
 * envelopes, pointers (with an optional delta), and the persisted state. It also holds the field
 * rules for versions, timestamps, file paths and digests. Each reader parses the text strictly,
 * opens the top-level object, and fills its struct one field at a time through TRY_ASSIGN, so the
 * first bad field ends the read with that field's error. Errors from nested records are prefixed
 * with the field they sit in. write_state emits the same keys and shapes that read_state accepts,
 * writing null for an empty slot, pending or lastIssuedAt.
 */
#include "plugin/ota/model.hpp"

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"

namespace trovana::ota {

using json::Json;
using json::ObjectReader;

// ---------------------------------------------------------------------------------------------
// Field rules

namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// Plain ASCII ranges, so the answer does not depend on the locale the way std::isalnum's would.
bool is_ascii_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// A version is 1 to 64 bytes from [A-Za-z0-9+-._] and cannot start with '.', which also rules out
// "." and "..". For example, "1.2.0+build_3" passes, while ".x" and "1/2" fail.
Status check_bundle_version(std::string_view value) {
  bool ok = !value.empty() && value.size() <= 64 && value.front() != '.';
  for (char c : value) {
    // Once ok is false the loop stops, so an empty or over-long value fails without scanning its
    // characters.
    if (!ok) break;
    ok = is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == '_';
  }
  if (!ok) return fail("invalid bundle version {}", text::quoted(value));
  return {};
}

Status check_timestamp(std::string_view value) {
  // YYYY-MM-DDTHH:MM:SS.mmmZ
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
  bool ok = value.size() == kShape.size();
  for (size_t i = 0; ok && i < kShape.size(); ++i) {
    ok = kShape[i] == 'd' ? is_digit(value[i]) : value[i] == kShape[i];
  }
  if (!ok) return fail("invalid timestamp {}", text::quoted(value));
  return {};
}

// A path is relative, 1 to 255 bytes, with no backslash or NUL, and every '/'-separated segment is
// non-empty and neither "." nor "..". Trace for "img/a.png": the segment "img" ends at 3, the next
// start is 4, and "a.png" runs to npos and ends the loop. "a//b", "a/" and "../x" all fail.
Status check_file_path(std::string_view value) {
  bool ok = !value.empty() && value.size() <= 255 && value.front() != '/' &&
            value.find('\\') == std::string_view::npos && value.find('\0') == std::string_view::npos;
  for (size_t start = 0; ok;) {
    size_t end = value.find('/', start);
    std::string_view segment =
        value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    ok = !segment.empty() && segment != "." && segment != "..";
    // A trailing '/' reaches this line with an empty last segment already rejected above, so ok is
    // false and the loop ends.
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!ok) return fail("invalid file path {}", text::quoted(value));
  return {};
}

// Exactly 64 lower-case hex digits, so upper case is rejected and equal digests are also equal
// strings.
Status check_sha256(std::string_view value) {
  bool ok = value.size() == 64;
  for (char c : value) {
    if (!ok) break;
    ok = is_digit(c) || (c >= 'a' && c <= 'f');
  }
  if (!ok) return fail("invalid sha256 {}", text::quoted(value));
  return {};
}

// Only '+' is changed, so "1.2+build" becomes "1.2_build" and every other character is kept as it
// is.
std::string bundle_dir_name(std::string_view version) {
  std::string name(version);
  for (char& c : name) {
    if (c == '+') c = '_';
  }
  return name;
}

// ---------------------------------------------------------------------------------------------
// Readers

namespace {

// Wraps the error of a nested record with the field it sits in.
template <class T>
Result<T> nested(Result<T> r, std::string_view context) {
  // The result is "context: inner error", with context naming the field, such as "field `active`".
  if (!r) return fail("{}: {}", context, r.error());
  return r;
}

Result<ObjectReader> object_of(const Json& value, std::string_view what) {
  return ObjectReader::of(value, what);
}

// A key with a default: missing gives the default; present, it must have the right type (null
// included: only keys whose type says "or null" take null).
Result<bool> defaulted_bool(const ObjectReader& r, std::string_view key, bool fallback) {
  if (!r.has(key)) return fallback;
  return r.boolean(key);
}
Result<std::uint32_t> defaulted_u32(const ObjectReader& r, std::string_view key, std::uint32_t fallback) {
  if (!r.has(key)) return fallback;
  return r.u32(key);
}
Result<std::uint64_t> defaulted_u64(const ObjectReader& r, std::string_view key, std::uint64_t fallback) {
  if (!r.has(key)) return fallback;
  return r.u64(key);
}

// Evaluates expr once. On error it returns that error from the enclosing function, which must
// return a Result; otherwise it moves the value into target. The do/while(0) makes it a single
// statement inside an unbraced if.
#define TRY_ASSIGN(target, expr)                 \
  do {                                           \
    auto _r = (expr);                            \
    if (!_r) return fail(std::move(_r.error())); \
    (target) = std::move(*_r);                   \
  } while (0)

// All three keys are required. Path and digest are taken as any strings here, because this reader
// does not apply the field rules.
Result<FileEntry> file_entry_from(const Json& value) {
  auto reader = object_of(value, "a file entry");
  if (!reader) return fail(reader.error());
  FileEntry e;
  TRY_ASSIGN(e.path, reader->string("path"));
  TRY_ASSIGN(e.sha256, reader->string("sha256"));
  TRY_ASSIGN(e.size, reader->u64("size"));
  return e;
}

// version and createdAt are required, while confirmed defaults to false and boots to 0. These
// fields are read by both optional_slot and pending_from; for a pending switch they sit flat
// beside "kind".
Result<Slot> slot_fields(const ObjectReader& r) {
  Slot s;
  TRY_ASSIGN(s.version, r.string("version"));
  TRY_ASSIGN(s.created_at, r.string("createdAt"));
  TRY_ASSIGN(s.confirmed, defaulted_bool(r, "confirmed", false));
  TRY_ASSIGN(s.boots, defaulted_u32(r, "boots", 0));
  return s;
}

// A missing key and an explicit null both give no slot. Any other non-object is an error naming
// the key.
Result<std::optional<Slot>> optional_slot(const ObjectReader& r, std::string_view key) {
  const Json* v = r.find(key);
  if (!v || v->is_null()) return std::optional<Slot>{};
  auto reader = object_of(*v, "a slot");
  if (!reader) return fail("field `{}`: {}", key, reader.error());
  auto slot = nested(slot_fields(*reader), fmt::format("field `{}`", key));
  if (!slot) return fail(slot.error());
  return std::optional<Slot>{std::move(*slot)};
}

// deltaFailed defaults to false, so a record written without it still reads.
Result<FailedInstall> failed_install_from(const Json& value) {
  auto reader = object_of(value, "a failed install");
  if (!reader) return fail(reader.error());
  FailedInstall f;
  TRY_ASSIGN(f.version, reader->string("version"));
  TRY_ASSIGN(f.sha256, reader->string("sha256"));
  TRY_ASSIGN(f.attempts, reader->u32("attempts"));
  TRY_ASSIGN(f.first_attempt, reader->u64("firstAttempt"));
  TRY_ASSIGN(f.last_attempt, reader->u64("lastAttempt"));
  TRY_ASSIGN(f.delta_failed, defaulted_bool(*reader, "deltaFailed", false));
  return f;
}

// "kind" selects the variant. "bundle" reads the slot fields from this same object, the shape
// slot_json writes with with_kind set. Any other kind is an error.
Result<Pending> pending_from(const Json& value) {
  auto reader = object_of(value, "a pending switch");
  if (!reader) return fail(reader.error());
  auto kind = reader->string("kind");
  if (!kind) return fail(kind.error());
  if (*kind == "embedded") return Pending{PendingEmbedded{}};
  if (*kind == "bundle") {
    auto slot = slot_fields(*reader);
    if (!slot) return fail(slot.error());
    return Pending{std::move(*slot)};
  }
  return fail("unknown variant {}, expected `bundle` or `embedded`", text::quoted(*kind));
}

// Only the length is checked, from 1 to kMaxPointerUrlBytes; the URL itself is not parsed.
Result<std::string> url_field(const ObjectReader& r, std::string_view key) {
  auto url = r.string(key);
  if (!url) return url;
  if (url->empty() || url->size() > kMaxPointerUrlBytes) return fail("field `{}`: invalid URL", key);
  return url;
}

Result<std::string> sha256_field(const ObjectReader& r, std::string_view key) {
  auto digest = r.string(key);
  if (!digest) return digest;
  if (auto st = check_sha256(*digest); !st) return fail("field `{}`: {}", key, st.error());
  return digest;
}

// A size above cap fails with both the value and the cap in the message.
Result<std::uint64_t> capped_size(const ObjectReader& r, std::string_view key, std::uint64_t cap) {
  auto size = r.u64(key);
  if (!size) return size;
  if (*size > cap) return fail("field `{}`: {} is over the limit of {} bytes", key, *size, cap);
  return size;
}

// All seven fields are required, and the two digests and both sizes must pass their checks. The
// first failure ends the read.
Result<PointerDelta> pointer_delta_from(const Json& value) {
  auto reader = object_of(value, "a delta");
  if (!reader) return fail(reader.error());
  PointerDelta d;
  TRY_ASSIGN(d.manifest_url, url_field(*reader, "manifestUrl"));
  TRY_ASSIGN(d.manifest_sha256, sha256_field(*reader, "manifestSha256"));
  TRY_ASSIGN(d.manifest_size, capped_size(*reader, "manifestSize", kMaxDeltaManifestSize));
  TRY_ASSIGN(d.signature_url, url_field(*reader, "signatureUrl"));
  TRY_ASSIGN(d.signature_sha256, sha256_field(*reader, "signatureSha256"));
  TRY_ASSIGN(d.signature_size, capped_size(*reader, "signatureSize", kMaxDeltaSignatureSize));
  TRY_ASSIGN(d.files_url, url_field(*reader, "filesUrl"));
  return d;
}

// These fields are required but not put through the field rules here. A `delta` that fails to read
// is kept as text in delta_ignored while the bundle still reads, unlike the bundle fields, whose
// failure fails the bundle.
Result<PointerBundle> pointer_bundle_from(const Json& value) {
  auto reader = object_of(value, "a pointer bundle");
  if (!reader) return fail(reader.error());
  PointerBundle b;
  TRY_ASSIGN(b.bundle_version, reader->string("bundleVersion"));
  TRY_ASSIGN(b.created_at, reader->string("createdAt"));
  TRY_ASSIGN(b.url, reader->string("url"));
  TRY_ASSIGN(b.sha256, reader->string("sha256"));
  TRY_ASSIGN(b.size, reader->u64("size"));
  TRY_ASSIGN(b.native_api_level, reader->u32("nativeApiLevel"));
  TRY_ASSIGN(b.min_native_version, reader->optional_string("minNativeVersion"));
  TRY_ASSIGN(b.max_native_api_level, reader->optional_u32("maxNativeApiLevel"));
  // A program that knows only the archive reads this pointer alike, so a `delta` it cannot use
  // must not make the pointer worse than one without it.
  if (const Json* d = reader->find("delta"); d && !d->is_null()) {
    auto delta = pointer_delta_from(*d);
    if (delta) {
      b.delta = std::move(*delta);
    } else {
      b.delta_ignored = std::move(delta.error());
    }
  }
  return b;
}

// Parses the text and opens its top-level object.
struct Document {
  Json root;
};
// Checks only the JSON syntax, strictly; each reader then opens the root as the object it expects.
Result<Document> parse_document(std::string_view json_text) {
  auto parsed = json::parse_strict(json_text);
  if (!parsed) return fail(parsed.error());
  return Document{std::move(*parsed)};
}

}  // namespace

Result<BundleMeta> read_bundle_meta(std::string_view json_text) {
  auto doc = parse_document(json_text);
  if (!doc) return fail(doc.error());
  auto reader = object_of(doc->root, "bundle metadata");
  if (!reader) return fail(reader.error());
  BundleMeta m;
  TRY_ASSIGN(m.bundle_version, reader->string("bundleVersion"));
  TRY_ASSIGN(m.created_at, reader->string("createdAt"));
  return m;
}

Result<Manifest> read_manifest(std::string_view json_text) {
  auto doc = parse_document(json_text);
  if (!doc) return fail(doc.error());
  auto reader = object_of(doc->root, "a manifest");
  if (!reader) return fail(reader.error());
  Manifest m;
  TRY_ASSIGN(m.schema, reader->u32("schema"));
  TRY_ASSIGN(m.bundle_version, reader->string("bundleVersion"));
  TRY_ASSIGN(m.created_at, reader->string("createdAt"));
  TRY_ASSIGN(m.commit, reader->optional_string("commit"));
  TRY_ASSIGN(m.app_version, reader->string("appVersion"));
  TRY_ASSIGN(m.native_api_level, reader->u32("nativeApiLevel"));
  TRY_ASSIGN(m.max_native_api_level, reader->optional_u32("maxNativeApiLevel"));
  TRY_ASSIGN(m.min_native_version, reader->optional_string("minNativeVersion"));
  // Unlike `blacklist` in the state, `files` is required and must be an array. Each entry error
  // carries its index, as in "field `files`: entry 3: ...".
  const Json* files = reader->find("files");
  if (!files) return fail("missing field `files`");
  if (!files->is_array())
    return fail("field `files`: invalid type: {}, expected a sequence", json::describe(*files));
  m.files.reserve(files->size());
  for (size_t i = 0; i < files->size(); ++i) {
    auto entry = file_entry_from((*files)[i]);
    if (!entry) return fail("field `files`: entry {}: {}", i, entry.error());
    m.files.push_back(std::move(*entry));
  }
  return m;
}

Result<Envelope> read_envelope(std::string_view json_text) {
  auto doc = parse_document(json_text);
  if (!doc) return fail(doc.error());
  auto reader = object_of(doc->root, "an envelope");
  if (!reader) return fail(reader.error());
  Envelope e;
  TRY_ASSIGN(e.signed_text, reader->string("signed"));
  TRY_ASSIGN(e.signature, reader->string("signature"));
  return e;
}

Result<Pointer> read_pointer(std::string_view json_text) {
  auto doc = parse_document(json_text);
  if (!doc) return fail(doc.error());
  auto reader = object_of(doc->root, "a pointer");
  if (!reader) return fail(reader.error());
  Pointer p;
  TRY_ASSIGN(p.schema, reader->u32("schema"));
  TRY_ASSIGN(p.channel, reader->string("channel"));
  TRY_ASSIGN(p.issued_at, reader->string("issuedAt"));
  TRY_ASSIGN(p.disabled, defaulted_bool(*reader, "disabled", false));
  TRY_ASSIGN(p.rollback_to, reader->optional_string("rollbackTo"));
  // A missing or null `bundle` leaves p.bundle empty, while a broken one fails the whole pointer.
  if (const Json* b = reader->find("bundle"); b && !b->is_null()) {
    auto bundle = pointer_bundle_from(*b);
    if (!bundle) return fail("field `bundle`: {}", bundle.error());
    p.bundle = std::move(*bundle);
  }
  return p;
}

// A delta as a document of its own, read with the same rules as the `delta` field of a pointer.
Result<PointerDelta> read_pointer_delta(std::string_view json_text) {
  auto doc = parse_document(json_text);
  if (!doc) return fail(doc.error());
  return pointer_delta_from(doc->root);
}

Result<State> read_state(std::string_view json_text) {
  auto doc = parse_document(json_text);
  if (!doc) return fail(doc.error());
  auto reader = object_of(doc->root, "a state");
  if (!reader) return fail(reader.error());
  State s;
  TRY_ASSIGN(s.active, optional_slot(*reader, "active"));
  TRY_ASSIGN(s.previous, optional_slot(*reader, "previous"));
  if (const Json* p = reader->find("pending"); p && !p->is_null()) {
    auto pending = pending_from(*p);
    if (!pending) return fail("field `pending`: {}", pending.error());
    s.pending = std::move(*pending);
  }
  // Absent, the blacklist stays empty. Present, it must be an array of strings, so a null here is
  // an error.
  if (const Json* list = reader->find("blacklist")) {
    if (!list->is_array())
      return fail("field `blacklist`: invalid type: {}, expected a sequence", json::describe(*list));
    for (const Json& item : *list) {
      if (!item.is_string())
        return fail("field `blacklist`: invalid type: {}, expected a string", json::describe(item));
      s.blacklist.push_back(item.get<std::string>());
    }
  }
  // A missing lastCheck reads as 0.
  TRY_ASSIGN(s.last_check, defaulted_u64(*reader, "lastCheck", 0));
  TRY_ASSIGN(s.last_issued_at, reader->optional_string("lastIssuedAt"));
  if (const Json* f = reader->find("failedInstall"); f && !f->is_null()) {
    // Only a count of attempts: a damaged record costs at most a few more downloads, never the state.
    if (auto failed = failed_install_from(*f)) s.failed_install = std::move(*failed);
  }
  return s;
}

#undef TRY_ASSIGN

// The file is used only if it parses and its createdAt has the timestamp shape. Otherwise the
// version becomes app_version plus "+embedded" with an empty createdAt; for example, app version
// "3.1.0" gives "3.1.0+embedded".
BundleMeta embedded_meta(const std::optional<std::string>& file_bytes, std::string_view app_version) {
  if (file_bytes) {
    auto meta = read_bundle_meta(*file_bytes);
    if (meta && check_timestamp(meta->created_at)) return std::move(*meta);
  }
  return BundleMeta{std::string(app_version) + "+embedded", ""};
}

// ---------------------------------------------------------------------------------------------
// Writer

namespace {

// with_kind adds "kind": "bundle" for the pending form, while active and previous are written
// without it.
Json slot_json(const Slot& s, bool with_kind) {
  Json j = Json::object();
  if (with_kind) j["kind"] = "bundle";
  j["version"] = s.version;
  j["createdAt"] = s.created_at;
  j["confirmed"] = s.confirmed;
  j["boots"] = s.boots;
  return j;
}

Json optional_slot_json(const std::optional<Slot>& s) {
  return s ? slot_json(*s, false) : Json(nullptr);
}

}  // namespace

std::string write_state(const State& state) {
  Json j = Json::object();
  j["active"] = optional_slot_json(state.active);
  j["previous"] = optional_slot_json(state.previous);
  // The three cases of pending map to null, a slot object with kind "bundle", or {"kind":
  // "embedded"}, which are the three forms read_state accepts.
  if (!state.pending) {
    j["pending"] = nullptr;
  } else if (const Slot* slot = std::get_if<Slot>(&*state.pending)) {
    j["pending"] = slot_json(*slot, true);
  } else {
    j["pending"] = Json{{"kind", "embedded"}};
  }
  // Always written as an array, even when empty, so reading it back never fails the blacklist type
  // check.
  j["blacklist"] = Json::array();
  for (const auto& v : state.blacklist) j["blacklist"].push_back(v);
  j["lastCheck"] = state.last_check;
  j["lastIssuedAt"] = state.last_issued_at ? Json(*state.last_issued_at) : Json(nullptr);
  // With no failed install the key is left out, which read_state treats the same as null.
  if (const auto& f = state.failed_install) {
    j["failedInstall"] = Json{{"version", f->version},          {"sha256", f->sha256},
                              {"attempts", f->attempts},        {"firstAttempt", f->first_attempt},
                              {"lastAttempt", f->last_attempt}, {"deltaFailed", f->delta_failed}};
  }
  // Strings came from JSON or passed the field rules, so they are UTF-8; replace keeps the writer
  // total anyway.
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace trovana::ota
