#pragma once
// Proof that a bundle directory is what its signer published: the Ed25519 signature over
// manifest.json, the manifest's own rules, and the size and SHA-256 of every listed file. While
// the files are read, the script hashes of each HTML page are computed from the same bytes.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.hpp"
#include "plugin/ota/model.hpp"

namespace trovana::ota {

struct VerifiedBundle {
  Manifest manifest;
  std::filesystem::path www_dir;
  // Every listed path, exactly as written in the manifest.
  std::unordered_set<std::string> files;
  // For every listed path ending in ".html": the page's script-hash sources in document order.
  std::unordered_map<std::string, std::vector<std::string>> page_policy;
};

// Checks a detached signature (base64 text, surrounding Unicode white space ignored) over
// `message` with the trusted Ed25519 key given as 44 characters of base64. Errors: "signature is
// not base64", "signature has the wrong length", "signature does not match a trusted key".
[[nodiscard]] Status verify_signature(std::string_view message, std::string_view signature_text,
                                      std::string_view trusted_key_b64);

// The checks of a signed manifest on its own, before any of its files is looked at: the signature
// text is UTF-8 ("manifest.sig: not valid UTF-8") and signs the exact bytes, the record reads, and
// its schema, version, build time and file list (paths, digests, no path twice, index.html listed)
// obey the rules. Both an installed bundle and a manifest fetched on its own go through this.
[[nodiscard]] Result<Manifest> verify_manifest(std::string_view manifest_bytes, std::string_view signature_text,
                                               std::string_view trusted_key_b64);

// Verifies <bundle_dir>/manifest.json, manifest.sig and every listed file under www/. The first
// problem met ends the check; its text names what failed.
[[nodiscard]] Result<VerifiedBundle> verify_bundle(const std::filesystem::path& bundle_dir,
                                                   std::string_view trusted_key_b64);

// Whether a bundle with these needs runs on this program (native API level kNativeApiLevel,
// application version `app_version`); the error is the report text.
[[nodiscard]] Status check_compatibility(std::uint32_t native_api_level,
                                         std::optional<std::uint32_t> max_native_api_level,
                                         const std::optional<std::string>& min_native_version,
                                         std::string_view app_version);

// "1.2.3", "1.2.3-beta", "1.2.3+build" -> {1, 2, 3}; nothing for anything else.
struct VersionTriple {
  std::uint64_t major = 0, minor = 0, patch = 0;
  friend auto operator<=>(const VersionTriple&, const VersionTriple&) = default;
};
[[nodiscard]] std::optional<VersionTriple> parse_version_triple(std::string_view version);

}  // namespace trovana::ota
