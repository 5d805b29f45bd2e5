#pragma once
// Publishing web bundles for over-the-air updates: an Ed25519 signing key, a signed bundle archive
// made from a built web directory, the signed latest.json of a channel, and a check of a published
// directory done the way the program does it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "plugin/ota/model.hpp"

namespace trovana::publish {

struct KeyPair {
  std::string private_pem;  // PKCS#8 PEM
  std::string public_b64;   // the raw 32-byte public key as 44 characters of base64
};

[[nodiscard]] Result<KeyPair> generate_key();
[[nodiscard]] Result<std::string> public_key_of(std::string_view private_pem);
// Pure Ed25519 over exactly `message`; the signature as base64 (88 characters).
[[nodiscard]] Result<std::string> sign(std::string_view private_pem, std::string_view message);

// A time in the fixed form 2025-03-09T08:05:00.000Z; now when not given.
[[nodiscard]] std::string timestamp_of(std::chrono::system_clock::time_point time);
[[nodiscard]] std::string now_timestamp();

struct PackOptions {
  std::filesystem::path www_dir;  // the built web directory; every regular file below it is listed
  std::string bundle_version;
  std::string created_at;  // empty: now
  std::string app_version;
  std::optional<std::string> commit;
  std::uint32_t native_api_level = 2;
  std::optional<std::uint32_t> max_native_api_level;
  std::optional<std::string> min_native_version;
};

struct Packed {
  ota::Manifest manifest;
  std::string manifest_json;  // the signed bytes
  std::string manifest_sig;   // base64 signature text
  std::string sha256;         // of the archive
  std::uint64_t size = 0;     // of the archive
  // Objects of the file store: written now, or already there with the right bytes.
  std::size_t objects_written = 0;
  std::size_t objects_kept = 0;
};

// Writes the manifest of `options.www_dir`, signs it and writes the gzip-compressed tar archive
// (manifest.json, manifest.sig, www/...) to `archive`. Beside the archive it also writes what a
// program needs to fetch only the files that changed: <dir>/<version>/manifest.json and
// manifest.sig (the very bytes inside the archive) and the content-addressed file store
// <dir>/files/<sha256>, one object per distinct content, shared between versions.
[[nodiscard]] Result<Packed> pack(const PackOptions& options, std::string_view private_pem,
                                  const std::filesystem::path& archive);

// The manifest and its signature exactly as an archive holds them.
struct ArchivedManifest {
  std::string manifest_json;
  std::string manifest_sig;
};
[[nodiscard]] Result<ArchivedManifest> read_archive_manifest(const std::filesystem::path& archive);

// The directory part of an archive URL ("" or ending in "/"), query, fragment and leading "./"
// pairs dropped: the delta files are published beside the archive, so their URLs start with it.
[[nodiscard]] std::string url_directory(std::string_view archive_url);

// The `delta` object for the archive at `archive` published under `archive_url`, from the files pack
// wrote beside it. Refused when they are missing, over their size limits, or not the manifest and
// signature inside the archive.
[[nodiscard]] Result<ota::PointerDelta> describe_delta(const std::filesystem::path& archive,
                                                       std::string_view archive_url);

// The manifest inside an archive with the archive's size and digest, as latest.json names it.
[[nodiscard]] Result<ota::PointerBundle> describe_archive(const std::filesystem::path& archive,
                                                          std::string url);

struct PointerOptions {
  std::string channel = "production-global";
  std::string issued_at;  // empty: now
  bool disabled = false;
  std::optional<std::string> rollback_to;
  std::optional<ota::PointerBundle> bundle;  // with its `delta` when set
  std::uint32_t schema = 1;
};

// The pointer's JSON text (the bytes that are signed).
[[nodiscard]] std::string pointer_json(const PointerOptions& options);
// latest.json: {"signed": <pointer text>, "signature": <base64>}.
[[nodiscard]] std::string envelope_json(std::string_view signed_text, std::string_view signature);
[[nodiscard]] Result<std::string> signed_pointer(const PointerOptions& options, std::string_view private_pem);

// Where latest.json is taken to be served when no address is given: the program's pointer URL is
// always https (its host does not matter to the URL rule), and relative archive URLs resolve
// against it.
[[nodiscard]] std::string default_pointer_url(std::string_view channel);

// What the program's check refuses about the addresses it fetches: the pointer URL and, for a
// bundle, the archive URL resolved against it, both by the program's own URL rule.
// Error: "refusing URL " + URL + " (https only)".
[[nodiscard]] Status check_addresses(std::string_view pointer_url, const ota::Pointer& pointer);

// The delta URLs by the same rule: the manifest's, the signature's and an object's under the store.
[[nodiscard]] Status check_delta_addresses(std::string_view pointer_url, const ota::PointerDelta& delta);

// An issuedAt more than a day ahead of `now`. A device that accepts a pointer keeps its issuedAt and
// refuses every pointer issued before it, so one such pointer would stall updates until then.
[[nodiscard]] Status check_issued_at_not_ahead(std::string_view issued_at,
                                               std::chrono::system_clock::time_point now);

// Checks <dir>/latest.json and the archive it names (found in `dir` at its URL's place below the
// directory of latest.json, e.g. bundles/x.tar.gz for "./bundles/x.tar.gz"; an absolute URL elsewhere
// by its last path segment) as the program would, latest.json being served at `pointer_url`: signature,
// pointer rules, addresses, archive size and digest, unpacking, bundle verification and the
// manifest match. With a `delta` object (one the program would set aside is an error here: the
// publisher learns of it, where programs would silently download whole archives) also the delta files, found
// beside the archive by their URLs' place relative to the archive's: the manifest and signature against the
// pointer's digests and sizes and against the archive's own, the signature and the manifest's rules, and
// every object of the store the manifest names (present, size, SHA-256). Success: a one-line summary.
[[nodiscard]] Result<std::string> verify_published(const std::filesystem::path& dir,
                                                   std::string_view public_b64, std::string_view channel,
                                                   std::string_view pointer_url);

}  // namespace trovana::publish
