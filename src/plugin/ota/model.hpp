#pragma once
// The records of over-the-air bundle updates: the embedded bundle's metadata, a downloaded bundle's
// manifest, the signed pointer published as latest.json, and the plugin's persistent state; their
// JSON readers, the state writer, and the field rules shared by every check.
//
// Readers ignore keys they do not define and refuse missing required keys, repeated keys and values
// of the wrong type ("missing field `x`", "duplicate field `x`", "field `x`: invalid type: ...").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace trovana::ota {

// The level of native services this program offers to web bundles.
inline constexpr std::uint32_t kNativeApiLevel = 2;

// ---------------------------------------------------------------------------------------------
// Field rules. Each passes or fails with "invalid <what> " + the value in quoted form.

// 1 to 64 bytes of ASCII letters, digits, "+", "-", ".", "_"; not starting with ".".
[[nodiscard]] Status check_bundle_version(std::string_view value);
// Exactly YYYY-MM-DDTHH:MM:SS.mmmZ (digit-ness only; ranges are not checked).
[[nodiscard]] Status check_timestamp(std::string_view value);
// A relative "/"-separated path of 1 to 255 bytes without "\", NUL, or empty, "." or ".." segments.
[[nodiscard]] Status check_file_path(std::string_view value);
// 64 lower-case hexadecimal digits.
[[nodiscard]] Status check_sha256(std::string_view value);

// Timestamps have one fixed form, so their byte order is their time order; "" sorts first.
[[nodiscard]] inline bool timestamp_after(std::string_view a, std::string_view b) {
  return a.compare(b) > 0;
}

// A bundle lives in the directory named by its version with every "+" replaced by "_".
[[nodiscard]] std::string bundle_dir_name(std::string_view version);

// ---------------------------------------------------------------------------------------------
// Records

// /trovana-bundle.json of the embedded bundle.
struct BundleMeta {
  std::string bundle_version;
  std::string created_at;
  friend bool operator==(const BundleMeta&, const BundleMeta&) = default;
};

struct FileEntry {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
  friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// manifest.json of a downloaded bundle.
struct Manifest {
  std::uint32_t schema = 0;
  std::string bundle_version;
  std::string created_at;
  std::optional<std::string> commit;
  std::string app_version;
  std::uint32_t native_api_level = 0;
  std::optional<std::uint32_t> max_native_api_level;
  std::optional<std::string> min_native_version;
  std::vector<FileEntry> files;
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// latest.json: the pointer's JSON text and a detached signature over exactly those bytes.
struct Envelope {
  std::string signed_text;
  std::string signature;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// Where a bundle's signed manifest and its files lie one by one, so that an install can fetch only
// the files it has nowhere on the device. Each file is the object <files_url>/<its sha256>.
struct PointerDelta {
  std::string manifest_url;  // absolute, or relative to the directory of latest.json
  std::string manifest_sha256;
  std::uint64_t manifest_size = 0;
  std::string signature_url;
  std::string signature_sha256;
  std::uint64_t signature_size = 0;
  std::string files_url;
  friend bool operator==(const PointerDelta&, const PointerDelta&) = default;
};

// Caps of the delta fields: a larger manifest or signature is no bundle this program would accept.
inline constexpr std::uint64_t kMaxDeltaManifestSize = 8ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxDeltaSignatureSize = 4096;
inline constexpr std::size_t kMaxPointerUrlBytes = 2048;

struct PointerBundle {
  std::string bundle_version;
  std::string created_at;
  std::string url;
  std::string sha256;
  std::uint64_t size = 0;
  std::uint32_t native_api_level = 0;
  std::optional<std::string> min_native_version;
  std::optional<std::uint32_t> max_native_api_level;
  // The optional `delta` key. One that is present but unusable never spoils the pointer: it is left
  // out here and `delta_ignored` says why, and the bundle is installed from its archive.
  std::optional<PointerDelta> delta;
  std::string delta_ignored;
  friend bool operator==(const PointerBundle&, const PointerBundle&) = default;
};

struct Pointer {
  std::uint32_t schema = 0;
  std::string channel;
  std::string issued_at;
  bool disabled = false;
  std::optional<std::string> rollback_to;
  std::optional<PointerBundle> bundle;
  friend bool operator==(const Pointer&, const Pointer&) = default;
};

// One installed bundle.
struct Slot {
  std::string version;
  std::string created_at;
  bool confirmed = false;
  std::uint32_t boots = 0;
  friend bool operator==(const Slot&, const Slot&) = default;
};

// A switch scheduled for the next start: to a downloaded bundle, or back to the embedded one.
struct PendingEmbedded {
  friend bool operator==(const PendingEmbedded&, const PendingEmbedded&) = default;
};
using Pending = std::variant<Slot, PendingEmbedded>;

// A release whose install failed on this device, so that the attempts at one release are counted
// whoever asks for the check, across starts. A release is its version and its archive's SHA-256.
struct FailedInstall {
  std::string version;
  std::string sha256;
  std::uint32_t attempts = 0;       // failed attempts since first_attempt
  std::uint64_t first_attempt = 0;  // Unix seconds of the first failed attempt counted
  std::uint64_t last_attempt = 0;   // Unix seconds of the latest failed attempt
  bool delta_failed = false;        // the file-by-file way failed: later attempts take the archive
  friend bool operator==(const FailedInstall&, const FailedInstall&) = default;
};

// state.json.
struct State {
  std::optional<Slot> active;
  std::optional<Slot> previous;
  std::optional<Pending> pending;
  std::vector<std::string> blacklist;  // oldest first
  std::uint64_t last_check = 0;        // Unix seconds; 0 means never
  std::optional<std::string> last_issued_at;
  // Written only while set ("failedInstall"); a malformed one reads as absent.
  std::optional<FailedInstall> failed_install;
  friend bool operator==(const State&, const State&) = default;
};

// ---------------------------------------------------------------------------------------------
// Readers: the whole text is one record; the error is the reader's one-line message.

[[nodiscard]] Result<BundleMeta> read_bundle_meta(std::string_view json_text);
[[nodiscard]] Result<Manifest> read_manifest(std::string_view json_text);
[[nodiscard]] Result<Envelope> read_envelope(std::string_view json_text);
[[nodiscard]] Result<Pointer> read_pointer(std::string_view json_text);
// The `delta` object of a pointer's bundle: all seven keys, digests by the sha256 rule, sizes within
// their caps, URLs of 1 to kMaxPointerUrlBytes bytes.
[[nodiscard]] Result<PointerDelta> read_pointer_delta(std::string_view json_text);
[[nodiscard]] Result<State> read_state(std::string_view json_text);

// The embedded bundle's metadata from the bytes of /trovana-bundle.json (nothing when the file is
// absent). Never fails: a missing or unreadable file, or one whose createdAt breaks the timestamp
// rule, gives app_version + "+embedded" with an empty createdAt, which sorts before every bundle.
[[nodiscard]] BundleMeta embedded_meta(const std::optional<std::string>& file_bytes,
                                       std::string_view app_version);

// state.json as the program writes it: two-space indentation, keys in record order, null for
// absent values, no line feed at the end.
[[nodiscard]] std::string write_state(const State& state);

}  // namespace trovana::ota
