/*
 * Makes and checks signed desktop releases in the minisign format. read_minisign_secret_key turns
 * a secret key file, plain or encrypted with a password through scrypt, into a MinisignSecretKey,
 * and minisign_sign signs bytes with it. make_release uses both to write an AppImage, its .minisig
 * and an update.json naming them into one directory. It then runs verify_release_dir on that
 * directory with the public half of the same key, so a release it returns has already passed the
 * check a published directory gets. Both find release files in the directory by the last path
 * segment of their URL, which file_name_of limits to plain characters.
 */
#include "publish/release.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "publish/publish.hpp"
#include "updater/manifest.hpp"
#include "updater/semver.hpp"

namespace trovana::publish {

namespace {

namespace stdfs = std::filesystem;
namespace ms = updater::minisign;

// The manifest's file name inside a release directory: make_release writes it there and
// verify_release_dir reads it from there.
constexpr std::string_view kManifestName = "update.json";
// The most memory an encrypted key's scrypt parameters may ask for (minisign's default is 1 GiB).
constexpr std::uint64_t kMaxScryptMemory = std::uint64_t{2} << 30;

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reads 8 bytes as a little-endian unsigned number, p[7] being most significant: bytes 01 00 00 00
// 00 00 00 00 give 1. Used for the opslimit and memlimit fields of the key record.
std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// scrypt's N, r and p from the operation and memory limits stored in the key, the way the password
// hashing library minisign uses derives them.
struct ScryptParams {
  std::uint64_t n;
  std::uint64_t r;
  std::uint64_t p;
};
// opslimit is raised to at least 32768 and r is always 8. N is the smallest power of two above
// half the bound. With opslimit 33554432 and memlimit 1073741824, opslimit is not below memlimit /
// 32, so the memory branch runs: max_n is 1048576 and N is 2^20. max_rp is 8388608 / 1048576 = 8,
// so p is 8 / 8 = 1.
ScryptParams scrypt_params(std::uint64_t opslimit, std::uint64_t memlimit) {
  if (opslimit < 32768) opslimit = 32768;
  const std::uint64_t r = 8;
  int n_log2 = 1;
  std::uint64_t p = 1;
  // When operations are the tighter limit, N comes from opslimit alone and p stays 1: opslimit
  // 32768 gives max_n 1024 and N 2^10.
  if (opslimit < memlimit / 32) {
    const std::uint64_t max_n = opslimit / (r * 4);
    for (; n_log2 < 63; ++n_log2)
      if ((std::uint64_t{1} << n_log2) > max_n / 2) break;
  } else {
    const std::uint64_t max_n = memlimit / (r * 128);
    for (; n_log2 < 63; ++n_log2)
      if ((std::uint64_t{1} << n_log2) > max_n / 2) break;
    // p spends the operations left over after N, capped at 0x3fffffff before the division by r.
    std::uint64_t max_rp = (opslimit / 4) / (std::uint64_t{1} << n_log2);
    if (max_rp > 0x3fffffff) max_rp = 0x3fffffff;
    p = static_cast<std::uint32_t>(max_rp) / r;
  }
  return {std::uint64_t{1} << n_log2, r, p};
}

// Pure Ed25519 (no digest given to EVP_DigestSignInit) with the 32-byte seed as the private key.
// The result is the 64 raw signature bytes, not base64; an OpenSSL failure or any other length is
// an error.
Result<std::string> ed25519_sign(std::span<const std::uint8_t> seed, std::string_view message) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return fail("the secret key is not an Ed25519 key");
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64) {
    return fail("Ed25519 signing failed");
  }
  return sig;
}

// The 32-byte public key the seed leads to, or nothing when OpenSSL refuses the seed.
// read_minisign_secret_key compares it with the public half stored in the record.
std::optional<std::array<std::uint8_t, 32>> public_of_seed(std::span<const std::uint8_t> seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  std::array<std::uint8_t, 32> pub{};
  std::size_t len = pub.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != 32) return std::nullopt;
  return pub;
}

// The last path segment of a release URL: the file name the release has in the published directory.
// Only names that need no percent-encoding, so the file name and the URL say the same thing.
Result<std::string> file_name_of(std::string_view release_url) {
  auto u = url::parse(release_url);
  if (!u) return fail("invalid URL {}: {}", text::quoted(release_url), u.error());
  const std::string& path = u->path;
  // With no '/' in the path, rfind gives npos and npos + 1 wraps to 0, so the whole path is taken
  // as the name.
  const std::string name = path.substr(path.rfind('/') + 1);
  // "." and ".." are refused because joined to the release directory they would name a directory
  // rather than a file in it.
  const bool plain = !name.empty() && name != "." && name != ".." &&
                     std::all_of(name.begin(), name.end(), [](char c) {
                       return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-' ||
                              c == '+' || c == '~';
                     });
  if (!plain) {
    return fail("URL {}: the last path segment must be the release file's plain name (letters, digits, . _ - + ~)",
                text::quoted(release_url));
  }
  return name;
}

// The bytes go through path + ".tmp" before taking path's name. Permissions are set only
// afterwards, so a failure there returns an error with the file already written.
Status write_atomic(const stdfs::path& path, std::string_view bytes, stdfs::perms perms) {
  const stdfs::path tmp = path.string() + ".tmp";
  auto st = fs::write_file_atomic(path, tmp, bytes);
  if (!st) return fail("{}: {}", path.string(), st.error());
  std::error_code ec;
  stdfs::permissions(path, perms, ec);
  if (ec) return fail("{}: {}", path.string(), ec.message());
  return {};
}

// The text of a minisign public key file: an untrusted comment line naming the key id, then base64
// of "Ed", the 8-byte key id and the 32-byte key.
std::string pubkey_file_text(const ms::PublicKey& key) {
  std::string raw = "Ed";
  raw.append(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
  raw.append(reinterpret_cast<const char*>(key.key.data()), key.key.size());
  return fmt::format("untrusted comment: minisign public key {}\n{}\n", key_id_hex(key.key_id),
                     crypto::base64_encode(raw));
}

}  // namespace

// The second half of the 64-byte secret is the public key. read_minisign_secret_key refuses a key
// whose first half does not lead to it.
ms::PublicKey MinisignSecretKey::public_key() const {
  ms::PublicKey k;
  k.key_id = key_id;
  std::copy_n(secret.begin() + 32, 32, k.key.begin());
  return k;
}

std::string key_id_hex(const ms::KeyId& id) {
  // As minisign shows it: the little-endian number in upper-case hex.
  std::uint64_t n = 0;
  for (int i = 7; i >= 0; --i) n = (n << 8) | id[i];
  // {:X} pads with no zeros, so an id whose high bytes are zero gives fewer than 16 digits: bytes
  // 01 followed by seven zeros give "1".
  return fmt::format("{:X}", n);
}

// Base64 of the whole two-line file text, not only of its key line; make_release passes this form
// to verify_release_dir.
std::string minisign_public_key_b64(const ms::PublicKey& key) { return crypto::base64_encode(pubkey_file_text(key)); }

// The first line is skipped whatever it says, and the key line may end in carriage returns or
// spaces.
Result<MinisignSecretKey> read_minisign_secret_key(std::string_view file_text, const PasswordFn& password) {
  // The second line holds the key record.
  const std::size_t nl = file_text.find('\n');
  if (nl == std::string_view::npos) return fail("not a minisign secret key file (no key line)");
  std::string_view line = file_text.substr(nl + 1);
  line = line.substr(0, line.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  auto raw = crypto::base64_decode(line);
  // The record is 158 bytes: algorithm, key-derivation and checksum ids of 2 bytes each, a 32-byte
  // salt at 6, opslimit at 38 and memlimit at 46 (8 bytes each), and 104 key bytes from 54.
  if (!raw || raw->size() != 158) return fail("not a minisign secret key file (the key line is not a key record)");
  const std::uint8_t* r = raw->data();
  if (r[0] != 'E' || r[1] != 'd') return fail("unsupported minisign signature algorithm in the secret key");
  if (r[4] != 'B' || r[5] != '2') return fail("unsupported minisign checksum algorithm in the secret key");
  // The 104 key bytes: the key id (8), the secret (64, seed then public key) and 32 trailing bytes
  // this code does not read.
  std::array<std::uint8_t, 104> keynum{};
  std::copy_n(r + 54, keynum.size(), keynum.begin());
  // "Sc" marks a key encrypted with scrypt: its key bytes are XORed with a stream derived from the
  // password and salt. Two zero bytes mark a plain key, and any other id is refused.
  if (r[2] == 'S' && r[3] == 'c') {
    if (!password) return fail("the secret key is encrypted and no password can be read");
    auto pw = password();
    if (!pw) return fail(pw.error());
    const auto params = scrypt_params(le64(r + 38), le64(r + 46));
    // The memory scrypt needs for these parameters, 128 * r * (N + p + 2) bytes. For N 2^20, r 8
    // and p 1 that is 1073744896, under the 2 GiB cap. The limit handed to OpenSSL allows 16 MiB
    // more.
    const std::uint64_t need = 128 * params.r * (params.n + params.p + 2);
    if (need > kMaxScryptMemory) return fail("the secret key's password hashing asks for more than 2 GiB of memory");
    std::array<std::uint8_t, 104> stream{};
    if (EVP_PBE_scrypt(pw->data(), pw->size(), r + 6, 32, params.n, params.r, params.p, need + (16u << 20),
                       stream.data(), stream.size()) != 1) {
      return fail("deriving the key from the password failed");
    }
    for (std::size_t i = 0; i < keynum.size(); ++i) keynum[i] ^= stream[i];
  } else if (r[2] != 0 || r[3] != 0) {
    return fail("unsupported minisign key derivation algorithm in the secret key");
  }
  MinisignSecretKey key;
  std::copy_n(keynum.begin(), 8, key.key_id.begin());
  std::copy_n(keynum.begin() + 8, 64, key.secret.begin());
  // The record ends with the public half of the key: a wrong password (or a damaged file) gives a
  // seed that does not lead to it.
  auto pub = public_of_seed(std::span(key.secret).first(32));
  if (!pub || !std::equal(pub->begin(), pub->end(), key.secret.begin() + 32)) {
    return fail("wrong password for the secret key, or the key file is damaged");
  }
  return key;
}

Result<std::string> minisign_sign(const MinisignSecretKey& key, std::string_view data,
                                  std::string_view trusted_comment) {
  // The trusted comment becomes one line of the signature file and is signed as text, so a line
  // break would change the file's layout.
  if (trusted_comment.find_first_of("\r\n") != std::string_view::npos)
    return fail("a trusted comment is one line");
  // The data is prehashed with BLAKE2b-512 and the 64-byte digest is what gets signed, the form
  // the "ED" record id stands for.
  const auto digest = crypto::blake2b512(crypto::as_bytes(data));
  const auto seed = std::span(key.secret).first(32);
  auto sig = ed25519_sign(seed, std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  if (!sig) return fail(sig.error());
  // The global signature covers the 64 raw signature bytes followed by the trusted comment, tying
  // the comment to this signature.
  auto global = ed25519_sign(seed, *sig + std::string(trusted_comment));
  if (!global) return fail(global.error());
  // The signature line is base64 of "ED", the key id and the 64-byte signature; the file has four
  // lines in all.
  std::string record = "ED";
  record.append(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
  record += *sig;
  return fmt::format("untrusted comment: signature from trovana-publish secret key\n{}\ntrusted comment: {}\n{}\n",
                     crypto::base64_encode(record), trusted_comment, crypto::base64_encode(*global));
}

std::string release_file_name(std::string_view version) {
  // For version 1.2.3 this gives Trovana_Global_1.2.3_amd64.AppImage; make_release uses it when
  // --url ends in '/'.
  return fmt::format("Trovana_Global_{}_amd64.AppImage", version);
}

bool looks_like_appimage(std::string_view b) {
  // Needs more than 64 bytes, the ELF magic at offset 0 and the bytes "AI" and 2 at offset 8,
  // which the callers' errors call a type 2 AppImage.
  return b.size() > 64 && b.substr(0, 4) == "\x7f" "ELF" && b.substr(8, 3) == std::string_view("AI\x02", 3);
}

Result<ReleaseMade> make_release(const ReleaseOptions& o, const MinisignSecretKey& key, const stdfs::path& out) {
  // The version as the program reads it back: the manifest's text must be what it announces.
  auto version = updater::Version::parse(o.version);
  if (!version) return fail("--version {}: not a semantic version: {}", text::quoted(o.version), version.error());
  // The text must be exactly the form the parsed version prints, because update.json carries this
  // text and the program reads it back as a Version.
  if (version->to_string() != o.version) {
    return fail("--version {}: write it as {}", text::quoted(o.version), version->to_string());
  }
  ReleaseMade made;
  made.url = o.url;
  // A URL ending in '/' names a directory, so the default release file name is appended. Any other
  // URL must already end in the file name.
  if (!made.url.empty() && made.url.back() == '/') made.url += release_file_name(o.version);
  if (auto ok = updater::check_url(made.url); !ok) return fail("--url: {}", ok.error());
  auto name = file_name_of(made.url);
  if (!name) return fail("--url: {}", name.error());
  auto bytes = fs::read_file(o.appimage, fs::FileKind::any);
  if (!bytes) return fail("{}: {}", o.appimage.string(), bytes.error());
  if (!looks_like_appimage(*bytes)) return fail("{}: not a type 2 AppImage", o.appimage.string());
  const std::string pub_date = o.pub_date.empty() ? now_timestamp() : o.pub_date;
  if (!updater::is_rfc3339(pub_date)) return fail("--pub-date {}: not an RFC 3339 date-time", text::quoted(pub_date));
  if (o.notes && !text::is_valid_utf8(*o.notes)) return fail("--notes is not valid UTF-8");

  // A zero timestamp means now, in whole seconds since the epoch.
  const std::int64_t timestamp =
      o.timestamp ? o.timestamp
                  : std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // Tab-separated fields, such as timestamp:1700000000, file:Trovana_Global_1.2.3_amd64.AppImage
  // and version:1.2.3, signed along with the AppImage through the global signature.
  made.trusted_comment = fmt::format("timestamp:{}\tfile:{}\tversion:{}", timestamp, *name, o.version);
  auto signature = minisign_sign(key, *bytes, made.trusted_comment);
  if (!signature) return fail(signature.error());

  // The signature field holds base64 of the whole .minisig text; verify_release_dir decodes it and
  // compares it with the .minisig written beside the release.
  const json::Json entry{{"url", made.url}, {"signature", crypto::base64_encode(*signature)}};
  json::Json manifest{{"version", o.version}};
  if (o.notes) manifest["notes"] = *o.notes;
  manifest["pub_date"] = pub_date;
  // The AppImage build asks for its own key first; builds packaged otherwise (or by nobody) fall
  // back to the generic one and are offered the download page.
  manifest["platforms"] = json::Json{{"linux-x86_64-appimage", entry}, {"linux-x86_64", entry}};

  // Writes the release, then the signature, then update.json, so when the manifest appears the
  // files it names are already in place. The AppImage gets execute bits (0755), the other two
  // 0644.
  if (auto st = fs::create_dirs(out); !st) return fail("{}: {}", out.string(), st.error());
  made.release = out / *name;
  made.signature = out / (*name + ".minisig");
  made.manifest = out / kManifestName;
  made.size = bytes->size();
  using P = stdfs::perms;
  if (auto st = write_atomic(made.release, *bytes, P::owner_all | P::group_read | P::group_exec | P::others_read |
                                                        P::others_exec);
      !st) {
    return fail(st.error());
  }
  const P file_perms = P::owner_read | P::owner_write | P::group_read | P::others_read;
  if (auto st = write_atomic(made.signature, *signature, file_perms); !st) return fail(st.error());
  if (auto st = write_atomic(made.manifest, manifest.dump(2) + "\n", file_perms); !st) return fail(st.error());

  // The self-check reads everything back from out. A release that would fail verify_release_dir is
  // reported as an error, with its files left written.
  if (auto checked = verify_release_dir(out, minisign_public_key_b64(key.public_key())); !checked) {
    return fail("the written release does not pass its own check: {}", checked.error());
  }
  return made;
}

// Parses update.json strictly, then checks each platform entry a build would pick, against the
// given key.
Result<std::string> verify_release_dir(const stdfs::path& dir, std::string_view pubkey_b64) {
  const stdfs::path manifest_path = dir / kManifestName;
  auto text = fs::read_file(manifest_path, fs::FileKind::any);
  if (!text) return fail("{}: {}", manifest_path.string(), text.error());
  auto document = json::parse_strict(*text);
  if (!document) return fail("{}: {}", manifest_path.string(), document.error());
  auto manifest = updater::parse_manifest(*document);
  if (!manifest) return fail("{}: {}", manifest_path.string(), manifest.error());
  auto key = ms::decode_public_key(pubkey_b64);
  if (!key) return fail("public key: {}", key.error());
  const std::string announced = manifest->version.to_string();

  // The entry the AppImage build downloads must be there; the generic entry other builds fall back
  // to is checked as well when the manifest has one.
  struct Choice {
    std::string who;
    std::vector<std::string> keys;
    bool required;
  };
  const Choice choices[] = {
      {"AppImage build", updater::platform_keys(updater::kPlatformOs, updater::kArch, "appimage"), true},
      {"other builds", updater::platform_keys(updater::kPlatformOs, updater::kArch, "unknown"), false},
  };
  std::vector<std::string> report;
  // make_release puts one entry under both platform keys; this set of (url, signature) pairs
  // checks such a shared entry once and reports it once.
  std::set<std::pair<std::string, std::string>> checked;
  for (const auto& choice : choices) {
    auto entry = updater::select_entry(*manifest, choice.keys);
    if (!entry) {
      if (!choice.required) continue;
      return fail("{}: {}", manifest_path.string(), entry.error());
    }
    if (!checked.emplace(entry->url, entry->signature).second) continue;
    auto name = file_name_of(entry->url);
    if (!name) return fail("{}: {}", manifest_path.string(), name.error());
    // The release is found in dir by the last segment of its URL, whatever host or directories the
    // URL names.
    const stdfs::path release_path = dir / *name;
    auto release = fs::read_file(release_path, fs::FileKind::any);
    if (!release) return fail("{}: {}", release_path.string(), release.error());
    // The updater writes a release that is not a gzip archive over the AppImage as it is: anything
    // else would leave the user with a program that does not start.
    const bool gzip = release->size() >= 3 && std::string_view(*release).substr(0, 3) == "\x1f\x8b\x08";
    if (!gzip && !looks_like_appimage(*release)) return fail("{}: not a type 2 AppImage", release_path.string());
    if (auto ok = ms::verify_release(pubkey_b64, entry->signature, *release, announced); !ok) {
      return fail("{}: {}", release_path.string(), ok.error());
    }
    auto sig = ms::decode_signature(entry->signature);  // decoded already by verify_release
    const stdfs::path minisig_path = release_path.string() + ".minisig";
    std::error_code ec;
    // A .minisig beside the release is optional, but when present it must equal, byte for byte,
    // the decoded signature update.json carries.
    if (stdfs::exists(minisig_path, ec)) {
      auto file = fs::read_file(minisig_path, fs::FileKind::any);
      auto decoded = crypto::base64_decode(entry->signature);
      if (!file || !decoded || *file != std::string(decoded->begin(), decoded->end())) {
        return fail("{}: not the signature update.json carries", minisig_path.string());
      }
    }
    report.push_back(fmt::format("{} ({}): {} ({} bytes), trusted comment \"{}\"", choice.who, entry->url,
                                 release_path.string(), release->size(), sig ? sig->trusted_comment : ""));
  }
  // The summary is one line with the manifest path, version and key id, then one indented line per
  // entry checked.
  std::string out = fmt::format("{}: version {} signed by key {}", manifest_path.string(), announced,
                                key_id_hex(key->key_id));
  for (const auto& line : report) out += "\n  " + line;
  return out;
}

}  // namespace trovana::publish
