/*
 * Decodes minisign public keys and signatures from the base64-wrapped files the update host
 * publishes, and checks releases against them. Both decoders unwrap the outer base64 with
 * decode_text and split the result with lines_of. They then decode the inner base64 of the second
 * line into a fixed layout: a two-byte algorithm tag, an eight-byte key id, then the key or the
 * signature bytes. Verification is split so that verify_comment and check_signed_version can run
 * before a download, and verify_file or verify_digest after it. verify and verify_release chain
 * all of these for a release already in memory.
 */
#include "updater/minisign.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "common/crypto.hpp"
#include "updater/semver.hpp"

namespace trovana::updater::minisign {

namespace {

// Matched with starts_with on the third line of a signature file, then cut off to leave only the
// trusted comment.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// Lines of a small text file; a trailing CR is dropped from each, a final empty line is not kept.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Returns nothing when the base64 does not decode, and callers turn that into their own message.
// The decoded bytes are taken as text with no encoding check.
std::optional<std::string> decode_text(std::string_view b64) {
  // Tolerate the line break a tool may add after the base64 text.
  while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r' || b64.back() == ' '))
    b64.remove_suffix(1);
  auto bytes = crypto::base64_decode(b64);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

Result<PublicKey> decode_public_key(std::string_view text) {
  auto file = decode_text(text);
  if (!file) return fail(std::string(kInvalidEncoding));
  const auto lines = lines_of(*file);
  if (lines.size() < 2) return fail(std::string(kInvalidEncoding));
  auto raw = crypto::base64_decode(lines[1]);
  // 42 bytes: a two-byte tag, an eight-byte key id and a 32-byte Ed25519 key, matching the copy_n
  // offsets below.
  if (!raw || raw->size() != 42) return fail(std::string(kInvalidEncoding));
  // A key may carry either tag; only the signature's tag decides whether the file or its digest
  // was signed.
  if ((*raw)[0] != 'E' || ((*raw)[1] != 'd' && (*raw)[1] != 'D'))
    return fail(std::string(kUnexpectedAlgorithm));
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

Result<Signature> decode_signature(std::string_view text) {
  auto file = decode_text(text);
  if (!file) {
    return fail(
        "The update signature is not valid base64: it must be the base64-encoded contents of the .sig "
        "file, not a file name or a URL");
  }
  const auto lines = lines_of(*file);
  // Four lines are needed (untrusted comment, signature, trusted comment, global signature); any
  // further lines are ignored.
  if (lines.size() < 4 || !lines[2].starts_with(kTrustedPrefix)) return fail(std::string(kInvalidEncoding));
  auto raw = crypto::base64_decode(lines[1]);
  // 74 bytes: a two-byte tag, an eight-byte key id and a 64-byte signature.
  if (!raw || raw->size() != 74) return fail(std::string(kInvalidEncoding));
  auto global = crypto::base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail(std::string(kInvalidEncoding));
  Signature sig;
  // The tag is case-sensitive: `Ed` signs the file itself, `ED` its BLAKE2b-512 digest, and any
  // other tag is refused.
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else {
    return fail(std::string(kUnexpectedAlgorithm));
  }
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

Status verify_comment(const PublicKey& key, const Signature& sig) {
  if (key.key_id != sig.key_id) return fail(std::string(kOtherKey));
  // The global signature covers the 64 signature bytes followed by the trusted comment text
  // exactly as decoded, with no separator.
  std::vector<std::uint8_t> global_message(sig.signature.begin(), sig.signature.end());
  global_message.insert(global_message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (!crypto::ed25519_verify(key.key, global_message, sig.global_signature)) {
    return fail(std::string(kVerificationFailed));
  }
  return {};
}

Status verify_digest(const PublicKey& key, const Signature& sig,
                     const std::array<std::uint8_t, 64>& blake2b512_digest) {
  // Refuses an `Ed` signature, so a digest can never be accepted in place of the whole file.
  if (!sig.prehashed || !crypto::ed25519_verify(key.key, blake2b512_digest, sig.signature)) {
    return fail(std::string(kVerificationFailed));
  }
  return {};
}

// Checks no key id; verify_comment and verify, which callers run first, do.
Status verify_file(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data) {
  if (sig.prehashed) return verify_digest(key, sig, crypto::blake2b512(data));
  if (!crypto::ed25519_verify(key.key, data, sig.signature)) return fail(std::string(kVerificationFailed));
  return {};
}

Status verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data) {
  // The key id is compared before any Ed25519 work, and the file signature is checked before the
  // global one, so a wrong file reports kVerificationFailed even when the comment is bad too.
  if (key.key_id != sig.key_id) return fail(std::string(kOtherKey));
  if (auto ok = verify_file(key, sig, data); !ok) return ok;
  return verify_comment(key, sig);
}

std::optional<std::string> signed_version(std::string_view trusted_comment) {
  constexpr std::string_view kField = "version:";
  std::string_view rest = trusted_comment;
  // Scans the tab-separated fields from left to right and returns the value of the first one
  // starting with `version:`, untrimmed: "timestamp:1\tversion:v2.0.0" yields "v2.0.0".
  for (;;) {
    const std::size_t tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (field.starts_with(kField)) return std::string(field.substr(kField.size()));
    if (tab == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(tab + 1);
  }
}

Status check_signed_version(std::string_view trusted_comment, std::string_view announced,
                            SignedVersion policy) {
  const auto signed_text = signed_version(trusted_comment);
  if (!signed_text) {
    if (policy == SignedVersion::Required) return fail(std::string(kUnversionedSignature));
    return {};
  }
  const std::string_view s = strip_v(*signed_text), a = strip_v(announced);
  auto sv = Version::parse(s);
  auto av = Version::parse(a);
  // When both texts parse, the parsed versions are compared, so "v1.2.3" and "1.2.3" match, though
  // build metadata must still be identical. If either text fails to parse, the stripped texts must
  // match exactly.
  const bool same = (sv && av) ? *sv == *av : s == a;
  if (!same) {
    return fail(
        "The update was signed for version {} but the update endpoint announced version {}. The endpoint "
        "response may have been tampered with to force installing a different release.",
        s, a);
  }
  return {};
}

Status verify_release(std::string_view pubkey, std::string_view signature, std::string_view release,
                      std::string_view announced_version, SignedVersion policy) {
  auto key = decode_public_key(pubkey);
  if (!key) return fail(key.error());
  auto sig = decode_signature(signature);
  if (!sig) return fail(sig.error());
  // The release text is verified as its raw bytes, and the version check runs only after both
  // signatures pass.
  if (auto ok = verify(*key, *sig, crypto::as_bytes(release)); !ok) return ok;
  return check_signed_version(sig->trusted_comment, announced_version, policy);
}

}  // namespace trovana::updater::minisign
