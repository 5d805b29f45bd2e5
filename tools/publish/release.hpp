#pragma once
// Publishing a native release of the program: the AppImage, its minisign signature and the
// update.json the self-updater reads, and a check of a published directory made with the
// self-updater's own code.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "updater/minisign.hpp"

namespace trovana::publish {

// A minisign secret key, decrypted.
struct MinisignSecretKey {
  updater::minisign::KeyId key_id{};
  std::array<std::uint8_t, 64> secret{};  // Ed25519 seed followed by the public key
  [[nodiscard]] updater::minisign::PublicKey public_key() const;
};

// Reads a minisign secret key file (an untrusted-comment line, then the base64 key record). An
// encrypted key asks `password` for its password; a key without one never calls it.
using PasswordFn = std::function<Result<std::string>()>;
[[nodiscard]] Result<MinisignSecretKey> read_minisign_secret_key(std::string_view file_text,
                                                                 const PasswordFn& password);

// The public key as the updater configuration holds it: base64 of the two-line public key file.
[[nodiscard]] std::string minisign_public_key_b64(const updater::minisign::PublicKey& key);
// The key id as minisign shows it (in the public key file's comment, for one).
[[nodiscard]] std::string key_id_hex(const updater::minisign::KeyId& id);

// The signature file of `data`, prehashed (tag ED) as minisign makes it by default.
[[nodiscard]] Result<std::string> minisign_sign(const MinisignSecretKey& key, std::string_view data,
                                                std::string_view trusted_comment);

// The release file's name: Trovana_Global_<version>_amd64.AppImage, as the build names its AppImage.
[[nodiscard]] std::string release_file_name(std::string_view version);

// A type 2 AppImage starts with the ELF magic and has "AI" 0x02 at offset 8.
[[nodiscard]] bool looks_like_appimage(std::string_view bytes);

struct ReleaseOptions {
  std::filesystem::path appimage;
  std::string version;
  // The release file's URL; one ending in "/" names the directory and the file name is added.
  std::string url;
  std::optional<std::string> notes;
  std::string pub_date;  // RFC 3339; empty: now
  std::int64_t timestamp = 0;  // for the trusted comment; 0: now
};

struct ReleaseMade {
  std::filesystem::path release;    // DIR/<release file name>
  std::filesystem::path signature;  // the same + ".minisig"
  std::filesystem::path manifest;   // DIR/update.json
  std::string url;
  std::string trusted_comment;
  std::uint64_t size = 0;
};

// Checks the options the way the program will judge what it is given (semantic version, the
// updater's URL rule, an AppImage), then writes the release file, its signature and update.json
// (last, so a host that picks up the directory never announces a file it does not have yet), and
// finally checks the directory as verify_release_dir does. Nothing is written when one of the checks
// of the options fails.
[[nodiscard]] Result<ReleaseMade> make_release(const ReleaseOptions& options, const MinisignSecretKey& key,
                                               const std::filesystem::path& out_dir);

// Checks <dir>/update.json and the release files it names (found in `dir` by their URL's last path
// segment) as the self-updater does: manifest reading, the entry an AppImage build chooses (and the
// generic linux-x86_64 entry, which other builds choose, when present), the URL rule, the minisign
// signature against `pubkey_b64` (base64 of the public key file) and the signed version. A
// .minisig file next to a release must hold the same signature. Success: a short report.
[[nodiscard]] Result<std::string> verify_release_dir(const std::filesystem::path& dir,
                                                     std::string_view pubkey_b64);

}  // namespace trovana::publish
