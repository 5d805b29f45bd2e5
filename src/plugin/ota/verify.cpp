/*
 * Checks that a bundle directory matches what its signer published, and whether a bundle can run
 * on this program. verify_bundle reads manifest.json and manifest.sig and passes them to
 * verify_manifest, which checks the signature through verify_signature before read_manifest parses
 * anything, then enforces the manifest's rules. Each listed file under www/ is then read with
 * read_up_to, capped one byte past its listed size, and compared by size and lowercase-hex
 * SHA-256. The same bytes of every ".html" page give its script hashes. check_compatibility
 * compares API levels and uses parse_version_triple for the app version.
 */
#include "plugin/ota/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "plugin/ota/csp.hpp"

namespace trovana::ota {

namespace stdfs = std::filesystem;

namespace {

// Unicode White_Space (PropList.txt): the ASCII controls 9-13 and space, U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point starting at s[i] (s is valid UTF-8 or we give up with 0 length).
size_t decode_at(std::string_view s, size_t i, char32_t& out) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // The lead byte gives the sequence length: below 0x80 is 1, 110xxxxx is 2, 1110xxxx is 3,
  // 11110xxx is 4. A continuation byte or 0xF8 and above gives 0, so the caller stops.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six payload bits: for U+00A0 (C2 A0), cp starts at 0x02 and
    // becomes (0x02 << 6) | 0x20 = 0xA0.
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  out = cp;
  return n;
}

std::string_view trim_white_space(std::string_view s) {
  // Leading: decode forward.
  size_t start = 0;
  // Stops at the first code point that is not white space or cannot be decoded, so invalid UTF-8
  // is kept as it is.
  while (start < s.size()) {
    char32_t cp = 0;
    size_t n = decode_at(s, start, cp);
    if (n == 0 || !is_white_space(cp)) break;
    start += n;
  }
  // Trailing: step back over continuation bytes to the start of the last code point.
  size_t end = s.size();
  while (end > start) {
    size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80 && end - begin < 4) --begin;
    char32_t cp = 0;
    size_t n = decode_at(s, begin, cp);
    // The decoded length must reach exactly to end; a stray continuation byte or a cut-off
    // sequence ends the trimming there.
    if (n != end - begin || !is_white_space(cp)) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

// Reads at most `limit` bytes of a file into memory with one allocation. A file longer than
// `limit` is cut short there; the caller treats that as a mismatch.
Result<std::string> read_up_to(const stdfs::path& path, std::uint64_t limit) {
  // An installed bundle holds only regular files (links are refused when it is unpacked).
  auto opened = fs::open_for_reading(path, fs::FileKind::own_data);
  if (!opened) return fail(opened.error());
  const int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(fs::os_error(errno));
  // st_size is signed; zero or a negative value starts with an empty buffer that then grows in 64
  // KiB steps.
  std::uint64_t expected = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  std::string out;
  out.resize(static_cast<size_t>(std::min(expected, limit)));
  size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      // Reaching the limit ends the read even when the file has more, so a longer file yields
      // exactly limit bytes.
      if (out.size() >= limit) break;
      // The file grew, or its size was not known: continue in pieces.
      out.resize(static_cast<size_t>(std::min<std::uint64_t>(limit, out.size() + 65536)));
    }
    ssize_t n = ::read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return fail(fs::os_error(errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  // Shrinks to the bytes actually read, e.g. when the file is shorter than fstat reported.
  out.resize(have);
  return out;
}

}  // namespace

Status verify_signature(std::string_view message, std::string_view signature_text,
                        std::string_view trusted_key_b64) {
  // Only the signature text is trimmed; the message is verified byte for byte.
  auto signature = crypto::base64_decode(trim_white_space(signature_text));
  if (!signature) return fail("signature is not base64");
  // An Ed25519 signature is exactly 64 bytes.
  if (signature->size() != 64) return fail("signature has the wrong length");
  auto key = crypto::base64_decode(trusted_key_b64);
  // A trusted key that is not valid base64 gives the same text as a signature that does not
  // verify.
  if (!key || !crypto::ed25519_verify(*key, crypto::as_bytes(message), *signature)) {
    return fail("signature does not match a trusted key");
  }
  return {};
}

Result<Manifest> verify_manifest(std::string_view manifest_bytes, std::string_view signature_text,
                                 std::string_view trusted_key_b64) {
  if (!text::is_valid_utf8(signature_text)) return fail("manifest.sig: not valid UTF-8");
  // The signature is checked over the raw bytes first, so read_manifest never sees unsigned
  // content.
  if (auto ok = verify_signature(manifest_bytes, signature_text, trusted_key_b64); !ok)
    return fail(ok.error());

  auto manifest = read_manifest(manifest_bytes);
  if (!manifest) return fail("manifest: {}", manifest.error());
  if (manifest->schema != 1) return fail("unsupported manifest schema {}", manifest->schema);
  if (auto ok = check_bundle_version(manifest->bundle_version); !ok) return fail(ok.error());
  if (auto ok = check_timestamp(manifest->created_at); !ok) return fail(ok.error());
  if (manifest->files.empty()) return fail("manifest lists no files");

  // The views point into manifest->files, which stays unchanged until the manifest is returned.
  std::unordered_set<std::string_view> seen;
  seen.reserve(manifest->files.size());
  for (const auto& entry : manifest->files) {
    if (auto ok = check_file_path(entry.path); !ok) return fail(ok.error());
    if (auto ok = check_sha256(entry.sha256); !ok) return fail(ok.error());
    // insert reports false for a path already seen, so any repeat fails.
    if (!seen.insert(entry.path).second) return fail("{} is listed twice", entry.path);
  }
  if (!seen.contains("index.html")) return fail("manifest has no index.html");
  return manifest;
}

Result<VerifiedBundle> verify_bundle(const stdfs::path& bundle_dir, std::string_view trusted_key_b64) {
  auto manifest_bytes = fs::read_file(bundle_dir / "manifest.json", fs::FileKind::own_data);
  if (!manifest_bytes) return fail("manifest: {}", manifest_bytes.error());
  auto signature = fs::read_file(bundle_dir / "manifest.sig", fs::FileKind::own_data);
  if (!signature) return fail("manifest.sig: {}", signature.error());
  auto manifest = verify_manifest(*manifest_bytes, *signature, trusted_key_b64);
  if (!manifest) return fail(manifest.error());

  VerifiedBundle out;
  out.files.reserve(manifest->files.size());
  out.www_dir = bundle_dir / "www";
  for (const auto& entry : manifest->files) {
    // One byte past the listed size is enough to know a longer file does not match.
    std::uint64_t limit = entry.size == UINT64_MAX ? entry.size : entry.size + 1;
    auto bytes = read_up_to(out.www_dir / entry.path, limit);
    if (!bytes) return fail("{}: {}", entry.path, bytes.error());
    // The digest is compared as lowercase hex text, so the manifest's digest must be written the
    // same way to match.
    if (bytes->size() != entry.size || crypto::hex_lower(crypto::sha256(*bytes)) != entry.sha256) {
      return fail("{} does not match the manifest", entry.path);
    }
    // Script hashes come from the bytes just verified, so the file is never read a second time.
    if (entry.path.ends_with(".html")) out.page_policy[entry.path] = script_hashes(*bytes);
    out.files.insert(entry.path);
  }
  out.manifest = std::move(*manifest);
  return out;
}

std::optional<VersionTriple> parse_version_triple(std::string_view version) {
  // Everything from the first '-' or '+' is dropped: "1.2.3-beta" becomes "1.2.3".
  version = version.substr(0, version.find_first_of("-+"));
  std::uint64_t parts[3];
  size_t count = 0;
  for (size_t start = 0;; ++count) {
    size_t end = version.find('.', start);
    std::string_view part =
        version.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A fourth part, or an empty one as in "1..2" or "1.2.", yields nothing.
    if (count >= 3 || part.empty()) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[count]);
    // from_chars reports a value too large for 64 bits through ec.
    if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
    if (end == std::string_view::npos) {
      ++count;
      break;
    }
    start = end + 1;
  }
  // Only three parts are accepted: "1.2" ends with count 2 and yields nothing.
  if (count != 3) return std::nullopt;
  return VersionTriple{parts[0], parts[1], parts[2]};
}

Status check_compatibility(std::uint32_t native_api_level, std::optional<std::uint32_t> max_native_api_level,
                           const std::optional<std::string>& min_native_version,
                           std::string_view app_version) {
  // The bundle's required level must not exceed this program's.
  if (native_api_level > kNativeApiLevel) {
    return fail("needs native API level {}, this app has {}", native_api_level, kNativeApiLevel);
  }
  // A bundle that declares a highest supported level below this program's is refused.
  if (max_native_api_level && *max_native_api_level < kNativeApiLevel) {
    return fail("supports native API level up to {}, this app has {}", *max_native_api_level,
                kNativeApiLevel);
  }
  if (min_native_version) {
    auto needed = parse_version_triple(*min_native_version);
    auto have = parse_version_triple(app_version);
    if (!needed || !have)
      return fail("cannot compare app version {} with {}", app_version, *min_native_version);
    // The defaulted <=> compares major, then minor, then patch: having 1.9.5 when 1.10.0 is needed
    // fails because 9 < 10.
    if (*have < *needed) return fail("needs app version {}, this is {}", *min_native_version, app_version);
  }
  return {};
}

}  // namespace trovana::ota
