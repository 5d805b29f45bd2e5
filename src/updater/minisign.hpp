#pragma once
// minisign public keys and signatures, as the update host publishes them: the key as base64 of the
// two-line public key file, the signature as base64 of the four-line signature file.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace trovana::updater::minisign {

inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnexpectedAlgorithm = "Unexpected signature algorithm";
inline constexpr std::string_view kOtherKey =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // tag `ED`: the signature covers the BLAKE2b-512 digest of the file
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// `text`: base64 of the public key file (an untrusted-comment line, then the base64 key line).
[[nodiscard]] Result<PublicKey> decode_public_key(std::string_view text);
// `text`: base64 of the signature file.
[[nodiscard]] Result<Signature> decode_signature(std::string_view text);

// Checks the key id, the signature over `data` and the global signature over the signature bytes
// and the trusted comment.
[[nodiscard]] Status verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data);

// The parts of verify() that need no file: the key id and the global signature, which vouches for
// the trusted comment. A release can be refused on these before it is downloaded.
[[nodiscard]] Status verify_comment(const PublicKey& key, const Signature& sig);
// The signature over the file alone, after verify_comment(): `data` is the whole file (tag `Ed`),
// or its BLAKE2b-512 digest, computed while the file streamed in (tag `ED`).
[[nodiscard]] Status verify_file(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data);
[[nodiscard]] Status verify_digest(const PublicKey& key, const Signature& sig,
                                   const std::array<std::uint8_t, 64>& blake2b512_digest);

// The version named by a `version:` field of the trusted comment (fields are tab-separated), if any.
[[nodiscard]] std::optional<std::string> signed_version(std::string_view trusted_comment);

// Whether a trusted comment without a `version:` field is acceptable. This program's releases always
// carry one; without the demand, a release signed with no version could be announced as any newer
// version and so be replayed as an upgrade when it is a downgrade.
enum class SignedVersion { Optional, Required };

inline constexpr std::string_view kUnversionedSignature =
    "The update's signature names no version: its trusted comment has no `version:` field, which this "
    "program requires.";

// The signed version must be the announced version; a comment that names none is refused when the
// version is `Required`.
[[nodiscard]] Status check_signed_version(std::string_view trusted_comment, std::string_view announced,
                                          SignedVersion policy = SignedVersion::Required);

// The whole check of a release file: decodes the key (base64 of the public key file) and the
// signature (base64 of the signature file), verifies them and the signed version.
[[nodiscard]] Status verify_release(std::string_view pubkey, std::string_view signature,
                                    std::string_view release, std::string_view announced_version,
                                    SignedVersion policy = SignedVersion::Required);

}  // namespace trovana::updater::minisign
