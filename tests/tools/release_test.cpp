// trovana-publish release and verify-release, run as a publisher runs them, judged by the real
// minisign tool and by the self-updater's own checks.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/crypto.hpp"
#include "common/json.hpp"
#include "publish/release.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/fixture.hpp"

namespace trovana::publish {
namespace {

namespace stdfs = std::filesystem;
using updater::test::read_file;
using updater::test::TempDir;
using updater::test::write_file;

// Result of one shell command: the exit status, or -1 when the command could not be started or did
// not exit normally, plus everything it printed.
struct Exit {
  int code = -1;
  std::string out;  // stdout and stderr
};

// Runs `cmd` with `input` on its standard input.
Exit run(const std::string& cmd, const std::string& input = "") {
  // popen opens only one direction, so the input goes through a file instead; tmp lives until
  // pclose has waited for the command, so the file exists for the whole run.
  TempDir tmp;
  const auto in = tmp.path() / "stdin";
  write_file(in, input);
  // Redirecting 2>&1 merges the error stream into the captured text, so tests can search the
  // tool's error messages in out.
  FILE* p = ::popen((cmd + " <'" + in.string() + "' 2>&1").c_str(), "r");
  Exit e;
  if (!p) return e;
  char buf[4096];
  // Reads until fread returns 0, appending only the n bytes actually read, so output of any
  // length, NUL bytes included, is kept whole.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) e.out.append(buf, n);
  const int st = ::pclose(p);
  // A command ended by a signal reports -1, which fails both the expect-0 and the expect-1 checks
  // below.
  e.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return e;
}

// Single-quotes a path for the shell; every path given to minisign or the tool goes through it.
std::string q(const stdfs::path& p) { return "'" + p.string() + "'"; }

// The binary is looked up under TROVANA_BINARY_DIR, or under the current directory when that
// variable is unset.
std::string tool() {
  const char* b = std::getenv("TROVANA_BINARY_DIR");
  return q(stdfs::path(b ? b : ".") / "tools/publish/trovana-publish");
}

stdfs::path dev_keys() { return updater::test::source_dir() / "dev-keys-NOT-FOR-RELEASE"; }

// Bytes with a type 2 AppImage's magic; the tools look no further.
std::string fake_appimage(char fill) {
  // The explicit length 11 keeps the embedded zero byte, where constructing from the bare literal
  // would stop at it.
  std::string b = std::string("\x7f" "ELF\x02\x01\x01\x00" "AI\x02", 11);
  // Pads to 4096 bytes of fill, so the image is large enough for the byte flipped at offset 2000
  // in a later test.
  b.resize(4096, fill);
  return b;
}

// Paths are quoted through q, while version and url are wrapped in single quotes inline.
std::string release_cmd(const stdfs::path& appimage, const std::string& version, const stdfs::path& key,
                        const std::string& url, const stdfs::path& out) {
  return tool() + " release --appimage " + q(appimage) + " --version '" + version + "' --key " + q(key) +
         " --url '" + url + "' --out " + q(out);
}

// Its last path segment, Trovana_Global_1.59.0_amd64.AppImage, is the file name the tests look for
// in the output directory.
constexpr const char* kUrl = "https://updates.trovana.invalid/linux/Trovana_Global_1.59.0_amd64.AppImage";

// A password-protected key made by minisign itself (its password read from standard input).
struct EncryptedKey {
  // Declared before secret and pub because members initialize in declaration order and both paths
  // are built from dir.
  TempDir dir;
  stdfs::path secret = dir.path() / "enc.key";
  stdfs::path pub = dir.path() / "enc.pub";
  EncryptedKey() {
    // minisign -G reads the password twice, once to set it and once to confirm it, hence the two
    // identical lines.
    auto made = run("minisign -G -p " + q(pub) + " -s " + q(secret), "s3cret pass\ns3cret pass\n");
    // EXPECT rather than ASSERT, since a constructor cannot return early from a test; a failure is
    // reported in whichever test first asks for the key.
    EXPECT_EQ(made.code, 0) << made.out;
  }
};
// Made once: its password hashing takes a gigabyte and seconds, by minisign's design.
const EncryptedKey& encrypted_key() {
  // A function-local static is built on the first call and then shared by every test in the
  // process.
  static const EncryptedKey key;
  return key;
}

// Each case makes a release and then checks it three ways: with minisign, by reading update.json,
// and with verify-release.
TEST(PublishRelease, WritesAReleaseThatMinisignAndVerifyReleaseAccept) {
  const EncryptedKey& encrypted = encrypted_key();
  struct Case {
    const char* name;
    stdfs::path secret, pub;
    std::string password;
    std::string url;
    std::string file_name;
  } cases[] = {
      {"development key, no password", dev_keys() / "native-update.dev.key", dev_keys() / "native-update.dev.pub", "",
       kUrl, "Trovana_Global_1.59.0_amd64.AppImage"},
      {"encrypted key, URL of the directory", encrypted.secret, encrypted.pub, "s3cret pass\n",
       "https://127.0.0.1:8443/rel/", "Trovana_Global_1.59.0_amd64.AppImage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string image = fake_appimage('a');
    write_file(tmp.path() / "in.AppImage", image);
    const auto out = tmp.path() / "out";
    // The password, when a case has one, reaches the tool on standard input; an empty string gives
    // it an empty input.
    auto made = run(release_cmd(tmp.path() / "in.AppImage", "1.59.0", c.secret, c.url, out), c.password);
    ASSERT_EQ(made.code, 0) << made.out;

    const auto release = out / c.file_name;
    // The release must be byte-for-byte the input image.
    EXPECT_EQ(read_file(release), image);
    struct stat st {};
    ASSERT_EQ(::stat(release.c_str(), &st), 0);
    // Only the permission bits are compared: the written release must be mode 0755.
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // minisign itself accepts the signature and shows the version in its trusted comment.
    auto verified = run("minisign -V -p " + q(c.pub) + " -m " + q(release));
    EXPECT_EQ(verified.code, 0) << verified.out;
    // The tab and newline around the text keep a longer version such as 1.59.0-rc from matching.
    EXPECT_NE(verified.out.find("\tversion:1.59.0\n"), std::string::npos) << verified.out;

    auto manifest = json::parse_strict(read_file(out / "update.json"));
    ASSERT_TRUE(manifest) << manifest.error();
    EXPECT_EQ((*manifest)["version"], "1.59.0");
    EXPECT_TRUE(updater::is_rfc3339((*manifest)["pub_date"].get<std::string>()));
    // A URL ending in '/' is expected back with the file name appended, so …/rel/ becomes
    // …/rel/Trovana_Global_1.59.0_amd64.AppImage; any other URL is expected unchanged.
    const std::string url = c.url.back() == '/' ? c.url + c.file_name : c.url;
    // The specific key and the generic key must both carry the same URL and signature.
    for (const char* key : {"linux-x86_64-appimage", "linux-x86_64"}) {
      const auto& entry = (*manifest)["platforms"][key];
      EXPECT_EQ(entry["url"], url) << key;
      auto sig = crypto::base64_decode(entry["signature"].get<std::string>());
      ASSERT_TRUE(sig) << key;
      // The manifest signature must be the base64 of the whole .minisig file written beside the
      // release.
      EXPECT_EQ(std::string(sig->begin(), sig->end()), read_file(release.string() + ".minisig")) << key;
    }
    auto checked = run(tool() + " verify-release " + q(out) + " --pubkey-file " + q(c.pub));
    EXPECT_EQ(checked.code, 0) << checked.out;
  }
}

// Every case must exit with status 1, print the expected message and leave out absent.
TEST(PublishRelease, RefusesWhatTheUpdaterWouldRefuseAndWritesNothing) {
  const EncryptedKey& encrypted = encrypted_key();
  // One tmp serves all cases; out is reused because a refused run must never create it.
  TempDir tmp;
  write_file(tmp.path() / "in.AppImage", fake_appimage('a'));
  write_file(tmp.path() / "script.sh", "#!/bin/sh\necho not an AppImage\n");
  stdfs::create_directories(tmp.path() / "a-directory");
  const auto dev_key = dev_keys() / "native-update.dev.key";
  struct Case {
    const char* name;
    std::string appimage, version, url;
    stdfs::path key;
    std::string password;
    std::string error;
  } cases[] = {
      {"ftp URL", "in.AppImage", "1.59.0", "ftp://updates.trovana.invalid/x.AppImage", dev_key, "",
       "unsupported scheme `ftp`"},
      {"URL without host", "in.AppImage", "1.59.0", "https:///x.AppImage", dev_key, "", "empty host"},
      {"space in URL", "in.AppImage", "1.59.0", "https://h.invalid/a b.AppImage", dev_key, "", "invalid character"},
      {"encoded file name", "in.AppImage", "1.59.0", "https://h.invalid/a%20b.AppImage", dev_key, "",
       "last path segment"},
      {"two-part version", "in.AppImage", "1.59", kUrl, dev_key, "", "not a semantic version"},
      {"version with v", "in.AppImage", "v1.59.0", kUrl, dev_key, "", "not a semantic version"},
      {"leading zero", "in.AppImage", "1.059.0", kUrl, dev_key, "", "not a semantic version"},
      {"missing AppImage", "gone.AppImage", "1.59.0", kUrl, dev_key, "", "No such file or directory"},
      {"directory", "a-directory", "1.59.0", kUrl, dev_key, "", "Is a directory"},
      {"not an AppImage", "script.sh", "1.59.0", kUrl, dev_key, "", "not a type 2 AppImage"},
      {"wrong password", "in.AppImage", "1.59.0", kUrl, encrypted.secret, "guess\n", "wrong password"},
      {"public key given as secret key", "in.AppImage", "1.59.0", kUrl, dev_keys() / "native-update.dev.pub", "",
       "not a minisign secret key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = tmp.path() / "out";
    // c.appimage is relative to tmp, so gone.AppImage names a file that was never written.
    auto made = run(release_cmd(tmp.path() / c.appimage, c.version, c.key, c.url, out), c.password);
    EXPECT_EQ(made.code, 1) << made.out;
    EXPECT_NE(made.out.find(c.error), std::string::npos) << made.out;
    // Checked after each case, so a leftover from any earlier refused case would also fail here.
    EXPECT_FALSE(stdfs::exists(out)) << "something was written";
  }
}

// A release directory made by the tool, then changed the way a mistake or an attacker would change
// it; the signatures here are made by the real minisign tool.
TEST(PublishRelease, VerifyReleaseRefusesWhatTheUpdaterRefuses) {
  TempDir keys;
  // A second key pair, used only to make signatures that the development public key must reject.
  const auto other = updater::test::minisign_generate(keys.path());
  const auto dev_pub = dev_keys() / "native-update.dev.pub";

  using Edit = std::function<void(const stdfs::path& dir, const stdfs::path& release, json::Json& manifest)>;
  // Signs the release with minisign (which also replaces the .minisig beside it) and puts the
  // signature into both entries of the manifest.
  auto resign = [](updater::test::SignOptions o) -> Edit {
    // Captures the options by value because the returned Edit outlives this call of resign.
    return [o](const stdfs::path&, const stdfs::path& release, json::Json& m) {
      const std::string sig = updater::test::minisign_sign(release, o);
      // Overwrites every platform entry, so both keys carry the new signature.
      for (auto& [key, entry] : m["platforms"].items()) entry["signature"] = sig;
    };
  };
  struct Case {
    const char* name;
    Edit edit;
    std::string error;  // empty: accepted
  } cases[] = {
      {"as made", [](auto&, auto&, auto&) {}, ""},
      {"minisign, same version", resign({.trusted_comment = "version:1.59.0"}), ""},
      {"minisign, legacy mode", resign({.legacy = true, .trusted_comment = "build\tversion:v1.59.0"}), ""},
      // The updater refuses a trusted comment that names no version, and so does the check.
      {"minisign, default trusted comment", resign({}), std::string(updater::minisign::kUnversionedSignature)},
      {"minisign, another version", resign({.trusted_comment = "version:1.60.0"}),
       "The update was signed for version 1.60.0 but the update endpoint announced version 1.59.0."},
      {"minisign, another key", resign({.trusted_comment = "version:1.59.0", .secret_key = other.secret}),
       "The signature was created with a different key than the one provided"},
      {"changed byte",
       [](auto&, const stdfs::path& release, auto&) {
         std::string b = read_file(release);
         // Offset 2000 lies in the padding of the 4096-byte image, after the magic the tool
         // checks, so only the signature check can notice the change.
         b[2000] ^= 1;
         write_file(release, b);
       },
       "The signature verification failed"},
      {"announces another version",
       [](auto&, auto&, json::Json& m) { m["version"] = "1.60.0"; },
       "signed for version 1.59.0 but the update endpoint announced version 1.60.0"},
      {"generic entry signed by another key",
       [&](auto&, const stdfs::path& release, json::Json& m) {
         // The .minisig is saved and written back so that only the generic entry differs; the
         // AppImage entry and the file beside the release stay as the tool made them.
         const std::string kept = read_file(release.string() + ".minisig");  // minisign replaces it
         m["platforms"]["linux-x86_64"]["signature"] =
             updater::test::minisign_sign(release, {.trusted_comment = "version:1.59.0", .secret_key = other.secret});
         write_file(release.string() + ".minisig", kept);
       },
       "different key"},
      {"no entry for this platform",
       [](auto&, auto&, json::Json& m) {
         // Leaves a single entry under a key the updater does not look for; the entry itself is
         // the valid generic one, so only the missing platform can be the cause.
         m["platforms"] = json::Json{{"linux-aarch64", m["platforms"]["linux-x86_64"]}};
       },
       "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found"},
      {"release file missing", [](auto&, const stdfs::path& release, auto&) { stdfs::remove(release); },
       "No such file or directory"},
      {"ftp URL in the AppImage entry",
       [](auto&, auto&, json::Json& m) {
         // Only the AppImage entry changes; the generic entry keeps its valid URL.
         m["platforms"]["linux-x86_64-appimage"]["url"] = "ftp://h.invalid/Trovana_Global_1.59.0_amd64.AppImage";
       },
       "unsupported scheme `ftp`"},
      {"version not semantic", [](auto&, auto&, json::Json& m) { m["version"] = "1.59"; }, "field `version`"},
      {".minisig of another signing",
       [](auto&, const stdfs::path& release, auto&) {
         // minisign writes its own release.minisig; update.json keeps the tool's signature.
         (void)updater::test::minisign_sign(release, {.trusted_comment = "version:1.59.0"});
       },
       "not the signature update.json carries"},
  };
  // Each case starts from a fresh release, so no edit carries over into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    write_file(tmp.path() / "in.AppImage", fake_appimage('b'));
    const auto out = tmp.path() / "out";
    auto made = run(release_cmd(tmp.path() / "in.AppImage", "1.59.0", dev_keys() / "native-update.dev.key", kUrl, out));
    ASSERT_EQ(made.code, 0) << made.out;
    const auto release = out / "Trovana_Global_1.59.0_amd64.AppImage";
    auto manifest = json::parse_strict(read_file(out / "update.json"));
    ASSERT_TRUE(manifest);
    // The edit changes the parsed manifest and files; the manifest is then written back, so even
    // the unedited case passes through dump(2).
    c.edit(out, release, *manifest);
    write_file(out / "update.json", manifest->dump(2));
    // Every case is checked against the development public key that signed the original release.
    auto checked = run(tool() + " verify-release " + q(out) + " --pubkey-file " + q(dev_pub));
    // An empty expected error means the edited release must still be accepted.
    if (c.error.empty()) {
      EXPECT_EQ(checked.code, 0) << checked.out;
    } else {
      EXPECT_EQ(checked.code, 1) << checked.out;
      EXPECT_NE(checked.out.find(c.error), std::string::npos) << checked.out;
    }
  }
}

// The key record read here is the one minisign writes, and its public half is the one minisign
// prints: a release signed through this reader verifies with the key file minisign made.
TEST(PublishRelease, SecretKeyReaderAgreesWithMinisignsPublicKeyFile) {
  // nullptr leaves no way to ask for a password; the development key is read here without one.
  auto key = read_minisign_secret_key(read_file(dev_keys() / "native-update.dev.key"), nullptr);
  ASSERT_TRUE(key) << key.error();
  // decode_public_key is given the base64 of the whole .pub file, so the file is encoded before it
  // is passed.
  auto from_file = updater::minisign::decode_public_key(crypto::base64_encode(read_file(dev_keys() / "native-update.dev.pub")));
  ASSERT_TRUE(from_file);
  // Both the key id and the public key bytes must match the key file minisign wrote.
  EXPECT_EQ(key->key_id, from_file->key_id);
  EXPECT_EQ(key->public_key().key, from_file->key);
  // The id as minisign names it in the public key file it wrote.
  EXPECT_TRUE(read_file(dev_keys() / "native-update.dev.pub")
                  .starts_with("untrusted comment: minisign public key " + key_id_hex(key->key_id) + "\n"));
  // The base64 this reader produces must decode to exactly the bytes of minisign's .pub file,
  // comment line included.
  EXPECT_EQ(crypto::base64_decode(minisign_public_key_b64(key->public_key())),
            crypto::base64_decode(crypto::base64_encode(read_file(dev_keys() / "native-update.dev.pub"))));
  // An encrypted key without a way to ask for its password is refused, not read as garbage.
  auto locked = read_minisign_secret_key(read_file(encrypted_key().secret), nullptr);
  // encrypted_key() returns the shared key made earlier in the process, or makes it now if this
  // test runs first.
  ASSERT_FALSE(locked);
  EXPECT_NE(locked.error().find("encrypted"), std::string::npos);
}

}  // namespace
}  // namespace trovana::publish
