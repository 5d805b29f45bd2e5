/*
 * Checks the minisign verifier against signatures made by the real minisign tool through the test
 * fixture, in both the prehashed default and the legacy mode. Each test signs the same small
 * release with minisign_sign and passes the base64 signature to decode_signature, verify_comment,
 * verify_file, verify_digest or the combined verify_release, then compares the outcome or the
 * exact error constant. Signature files are altered one line at a time through edit_line, so each
 * failure can be tied to a single changed field. The version rules of check_signed_version are
 * tested on their own and through verify_release, whose default policy refuses a trusted comment
 * that names no version.
 */
#include "updater/minisign.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace trovana::updater::minisign {
namespace {

using test::minisign_sign;
using test::SignOptions;
using test::TempDir;

// Text, newlines and non-printable bytes together, so verification runs on binary data and not
// only on text. The literal is split after the escape because a hex escape keeps reading hex
// digits, and the E that follows is one.
constexpr std::string_view kRelease =
    "#!/bin/sh\necho 'Trovana 1.59.0'\n\x7f"
    "ELF and some binary \x01\x02\x03 bytes";

// One signing mode of the minisign tool; legacy selects its -l flag, under which the signature
// covers the file itself and not its digest.
struct Mode {
  const char* name;
  bool legacy;
};
// Every test below loops over this table, so each property is shown for prehashed and legacy
// signatures alike.
constexpr Mode kModes[] = {{"prehashed (default)", false}, {"legacy (-l)", true}};

TEST(Minisign, SignaturesOfTheMinisignToolVerify) {
  TempDir dir;
  test::write_file(dir / "Trovana.AppImage", kRelease);
  for (const auto& mode : kModes) {
    // A version alone; the empty string, for which the fixture leaves minisign's default comment
    // in place; and tab-separated fields with the version not first.
    for (const std::string comment :
         {"version:1.59.0", "", "timestamp:1\tversion:v1.59.0\tfile:Trovana.AppImage"}) {
      const std::string sig = minisign_sign(dir / "Trovana.AppImage",
                                            SignOptions{.legacy = mode.legacy, .trusted_comment = comment});
      // decode_signature only parses the file; nothing is verified until verify_release below.
      auto decoded = decode_signature(sig);
      ASSERT_TRUE(decoded) << decoded.error();
      // The decoder must tell the two kinds apart, because that decides whether a signature can
      // later be checked from a digest.
      EXPECT_EQ(decoded->prehashed, !mode.legacy) << mode.name;
      if (!comment.empty()) {
        EXPECT_EQ(decoded->trusted_comment, comment);
      }
      // minisign's default comment names no version: only its signature is checked here.
      auto ok = verify_release(test::dev_public_key_b64(), sig, kRelease, "1.59.0",
                               comment.empty() ? SignedVersion::Optional : SignedVersion::Required);
      // error() is read only in the failing branch, because a successful result holds no error.
      EXPECT_TRUE(ok) << mode.name << " [" << comment << "]: " << (ok ? "" : ok.error());
    }
  }
}

// The pieces a streamed download is checked with: the comment before the download, the digest (or
// the whole file) after it. A digest cannot stand in for a legacy signature's file, and a changed
// trusted comment fails without any file at all.
TEST(Minisign, CommentAndDigestChecksForStreamedFiles) {
  TempDir dir;
  test::write_file(dir / "Trovana.AppImage", kRelease);
  // The same contents with one byte appended.
  const std::string changed = std::string(kRelease) + "!";
  // The key is decoded once and reused, because the piecewise checks take a decoded key and
  // signature, not base64 text.
  auto key = decode_public_key(test::dev_public_key_b64());
  ASSERT_TRUE(key) << key.error();
  for (const auto& mode : kModes) {
    // Labels every failure in this iteration with the mode's name.
    SCOPED_TRACE(mode.name);
    auto sig = decode_signature(
        minisign_sign(dir / "Trovana.AppImage", {.legacy = mode.legacy, .trusted_comment = "version:1.59.0"}));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_TRUE(verify_comment(*key, *sig));
    EXPECT_TRUE(verify_file(*key, *sig, crypto::as_bytes(kRelease)));
    EXPECT_FALSE(verify_file(*key, *sig, crypto::as_bytes(changed)));
    // Only a prehashed signature is checked from the digest.
    EXPECT_EQ(static_cast<bool>(verify_digest(*key, *sig, crypto::blake2b512(crypto::as_bytes(kRelease)))),
              !mode.legacy);
    // The changed file's digest fails in both modes: for prehashed because the digest differs, for
    // legacy because no digest is accepted at all.
    EXPECT_FALSE(verify_digest(*key, *sig, crypto::blake2b512(crypto::as_bytes(changed))));

    // A copy with only the trusted comment rewritten: it still parses, so the failure is the
    // global signature's and comes back as kVerificationFailed, not as a parse error.
    Signature edited = *sig;
    edited.trusted_comment = "version:1.60.0";
    auto r = verify_comment(*key, edited);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kVerificationFailed);
    Signature other_key = *sig;
    // Flipping the lowest bit of the first key id byte makes the signature name another key,
    // reported as kOtherKey so this cause stays distinct from a failed check.
    other_key.key_id[0] ^= 1;
    r = verify_comment(*key, other_key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kOtherKey);
  }
}

TEST(Minisign, KeyIdIsTheOneTheToolNamesInThePublicKeyComment) {
  auto key = decode_public_key(test::dev_public_key_b64());
  ASSERT_TRUE(key) << key.error();
  // minisign prints the id as a little-endian 64-bit number in hexadecimal.
  std::uint64_t id = 0;
  // Bytes are taken from the last to the first, each shifted in below the previous ones; bytes 01
  // 02 03 04 05 06 07 08 yield 0x0807060504030201.
  for (int i = 7; i >= 0; --i) id = (id << 8) | key->key_id[static_cast<std::size_t>(i)];
  // The development public key file as minisign wrote it; its untrusted comment line carries the
  // id.
  const std::string pub =
      test::read_file(test::source_dir() / "dev-keys-NOT-FOR-RELEASE" / "native-update.dev.pub");
  // {:X} prints upper-case hexadecimal with no leading zeros, and the newline after it stops a
  // shorter id from matching as a prefix.
  EXPECT_NE(pub.find(fmt::format("minisign public key {:X}\n", id)), std::string::npos) << pub;
}

TEST(Minisign, AnyChangedByteOfTheFileFailsVerification) {
  TempDir dir;
  test::write_file(dir / "Trovana.AppImage", kRelease);
  for (const auto& mode : kModes) {
    const std::string sig = minisign_sign(
        dir / "Trovana.AppImage", SignOptions{.legacy = mode.legacy, .trusted_comment = "version:1.59.0"});
    // The first, middle and last positions, so neither end of the file escapes the signature.
    for (std::size_t at : {std::size_t{0}, kRelease.size() / 2, kRelease.size() - 1}) {
      std::string changed(kRelease);
      // XOR with 0x01 flips the lowest bit, so the byte always differs from the original.
      changed[at] = static_cast<char>(changed[at] ^ 0x01);
      auto r = verify_release(test::dev_public_key_b64(), sig, changed, "1.59.0");
      ASSERT_FALSE(r) << mode.name << " byte " << at;
      EXPECT_EQ(r.error(), kVerificationFailed);
    }
    // A length change must fail as well as a changed byte: one byte shorter here, one byte longer
    // below.
    const std::string truncated(kRelease.substr(0, kRelease.size() - 1));
    auto r = verify_release(test::dev_public_key_b64(), sig, truncated, "1.59.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kVerificationFailed);
    auto longer = verify_release(test::dev_public_key_b64(), sig, std::string(kRelease) + "x", "1.59.0");
    ASSERT_FALSE(longer);
    EXPECT_EQ(longer.error(), kVerificationFailed);
  }
}

TEST(Minisign, SignatureOfAnotherKeyIsRefused) {
  TempDir dir;
  test::write_file(dir / "Trovana.AppImage", kRelease);
  // A fresh key pair whose id is not the development key's; that mismatch is what yields
  // kOtherKey.
  const auto other = test::minisign_generate(dir.path());
  for (const auto& mode : kModes) {
    // No trusted comment is given, so minisign's default one, which names no version, is used;
    // that is why the own-key check below passes SignedVersion::Optional.
    const std::string sig = minisign_sign(dir / "Trovana.AppImage",
                                          SignOptions{.legacy = mode.legacy, .secret_key = other.secret});
    auto r = verify_release(test::dev_public_key_b64(), sig, kRelease, "1.59.0");
    ASSERT_FALSE(r) << mode.name;
    // kOtherKey is returned even though the comment also names no version, so the key mismatch is
    // reported ahead of the version rule.
    EXPECT_EQ(r.error(), kOtherKey);
    // The same signature verifies under its own key: the refusal is the key's, not the file's.
    EXPECT_TRUE(verify_release(other.public_b64, sig, kRelease, "1.59.0", SignedVersion::Optional));
  }
}

// Rewrites line `line` (0-based) of a base64 signature file.
std::string edit_line(const std::string& sig_b64, std::size_t line, const std::string& replacement) {
  // Removes the outer base64 layer to get the .sig file's text.
  auto bytes = crypto::base64_decode(sig_b64);
  EXPECT_TRUE(bytes);
  std::string file(bytes->begin(), bytes->end());
  std::vector<std::string> lines;
  std::stringstream ss(file);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  // at() throws std::out_of_range for a line past the end instead of growing the file.
  lines.at(line) = replacement;
  std::string out;
  // Each line gets its newline back, including the last, before the whole file is base64-encoded
  // again.
  for (const auto& l : lines) out += l + "\n";
  return crypto::base64_encode(out);
}

TEST(Minisign, TrustedCommentIsCoveredAndItsVersionMustBeTheAnnouncedOne) {
  TempDir dir;
  test::write_file(dir / "Trovana.AppImage", kRelease);
  for (const auto& mode : kModes) {
    const std::string sig = minisign_sign(
        dir / "Trovana.AppImage", SignOptions{.legacy = mode.legacy, .trusted_comment = "version:1.2.4"});
    // The signature itself is valid here, so the version mismatch is the only failure and produces
    // its own message.
    auto r = verify_release(test::dev_public_key_b64(), sig, kRelease, "1.2.3");
    ASSERT_FALSE(r) << mode.name;
    EXPECT_EQ(r.error(),
              "The update was signed for version 1.2.4 but the update endpoint announced version 1.2.3. The "
              "endpoint "
              "response may have been tampered with to force installing a different release.");
    // Editing the trusted comment to match breaks the global signature.
    auto edited = verify_release(test::dev_public_key_b64(),
                                 edit_line(sig, 2, "trusted comment: version:1.2.3"), kRelease, "1.2.3");
    // The edited comment now names the announced version, but the global signature covers the
    // comment, so verification fails before the version is compared.
    ASSERT_FALSE(edited) << mode.name;
    EXPECT_EQ(edited.error(), kVerificationFailed);
  }
}

TEST(Minisign, SignedVersionRules) {
  // `optional`: the answer when a comment without a version may pass; `required`: this program's
  // rule, which refuses a signature that names no version.
  struct Case {
    const char* comment;
    const char* announced;
    // Whether the case passes under SignedVersion::Optional.
    bool optional;
    // Whether it passes under SignedVersion::Required. The two columns differ only where the
    // comment names no version field of its own.
    bool required;
  } cases[] = {
      {"version:1.2.3", "1.2.3", true, true},
      {"version:v1.2.3", "1.2.3", true, true},
      {"version:vv1.2.3", "v1.2.3", true, true},
      {"timestamp:1700000000\tversion:1.2.3\tfile:x.AppImage", "1.2.3", true, true},
      {"timestamp:1700000000\tfile:x.AppImage", "9.9.9", true, false},
      {"", "1.2.3", true, false},
      {"release version:1.2.4", "1.2.3", true, false},  // not a field of its own
      {"Version:1.2.3", "1.2.3", true, false},          // field names are case-sensitive
      {"version:1.2.4", "1.2.3", false, false},
      {"version:1.2.3-rc.1", "1.2.3", false, false},
      {"version:1.2.3+b1", "1.2.3", false, false},
      {"version:nightly", "nightly", true, true},
      {"version:nightly", "1.2.3", false, false},
      {"version:", "1.2.3", false, false},
      {"file:a\tversion:2.0.0", "2.0.0", true, true},
  };
  // The cases show the rules: the version must be a field of its own with a case-sensitive
  // lower-case name, leading v letters are ignored on both sides (vv1.2.3 matches v1.2.3), and
  // pre-release or build suffixes make the comparison fail.
  for (const auto& c : cases) {
    for (const auto policy : {SignedVersion::Optional, SignedVersion::Required}) {
      // Chooses the expected column that belongs to the policy under test.
      const bool expected = policy == SignedVersion::Optional ? c.optional : c.required;
      auto r = check_signed_version(c.comment, c.announced, policy);
      ASSERT_EQ(r.has_value(), expected)
          << c.comment << " / " << c.announced << (policy == SignedVersion::Required ? " (required)" : "");
      // A passing case has no message to check.
      if (r) continue;
      // The message depends on whether a version was found: a mismatch names the signed version,
      // while a missing one gives kUnversionedSignature, which quotes the `version:` field for the
      // user.
      if (signed_version(c.comment)) {
        EXPECT_TRUE(r.error().starts_with("The update was signed for version ")) << r.error();
      } else {
        EXPECT_EQ(r.error(), kUnversionedSignature);
        EXPECT_NE(r.error().find("`version:`"), std::string::npos);
      }
    }
    // This program's own check is the demanding one.
    EXPECT_EQ(check_signed_version(c.comment, c.announced).has_value(), c.required) << c.comment;
  }
}

// A release signed without a version is refused by the whole check as well, whichever signature
// kind minisign made; minisign's own default comment names no version.
TEST(Minisign, ASignatureWithoutAVersionIsRefused) {
  TempDir dir;
  test::write_file(dir / "Trovana.AppImage", kRelease);
  for (const auto& mode : kModes) {
    // Neither a trusted comment nor a secret key is given, so minisign writes its own comment and
    // the development key signs.
    const std::string sig = minisign_sign(dir / "Trovana.AppImage", SignOptions{.legacy = mode.legacy});
    auto r = verify_release(test::dev_public_key_b64(), sig, kRelease, "1.59.0");
    ASSERT_FALSE(r) << mode.name;
    EXPECT_EQ(r.error(), kUnversionedSignature);
    // Under Optional the same signature passes, so the refusal above comes from the version rule
    // alone.
    EXPECT_TRUE(verify_release(test::dev_public_key_b64(), sig, kRelease, "1.59.0", SignedVersion::Optional))
        << mode.name;
  }
}

TEST(Minisign, MalformedKeysAndSignaturesGiveTheirMessages) {
  TempDir dir;
  test::write_file(dir / "Trovana.AppImage", kRelease);
  const std::string good_sig =
      minisign_sign(dir / "Trovana.AppImage", SignOptions{.trusted_comment = "version:1.59.0"});
  const std::string good_key = test::dev_public_key_b64();
  // Wraps one key line in a public key file with a fixed untrusted comment and base64-encodes the
  // whole file, the form verify_release takes.
  const auto key_file = [](const std::string& key_line) {
    return crypto::base64_encode("untrusted comment: minisign public key X\n" + key_line + "\n");
  };
  // A raw key filled with 0x11 that starts with 'E' and tag2. The cases show that 42 bytes is the
  // size that decodes: 41 and 43 give kInvalidEncoding, while 42 with tag 'x' gives
  // kUnexpectedAlgorithm and with 'd' gives kOtherKey, since its id is not the development key's.
  const auto raw_key = [&](std::size_t size, char tag2) {
    std::string raw(size, '\x11');
    raw[0] = 'E';
    raw[1] = tag2;
    return key_file(crypto::base64_encode(raw));
  };
  auto sig_bytes = crypto::base64_decode(good_sig);
  const std::string sig_file(sig_bytes->begin(), sig_bytes->end());
  // The .sig file's second line: it starts just past the first newline and stops before the
  // second.
  const std::string sig_line = sig_file.substr(
      sig_file.find('\n') + 1, sig_file.find('\n', sig_file.find('\n') + 1) - sig_file.find('\n') - 1);
  // The raw signature bytes; with_tag overwrites their first two.
  auto sig_raw = crypto::base64_decode(sig_line);
  const auto with_tag = [&](const char* tag) {
    std::vector<std::uint8_t> raw(*sig_raw);
    raw[0] = static_cast<std::uint8_t>(tag[0]);
    raw[1] = static_cast<std::uint8_t>(tag[1]);
    return edit_line(good_sig, 1, crypto::base64_encode(raw));
  };
  const std::string kNotBase64Signature =
      "The update signature is not valid base64: it must be the base64-encoded contents of the .sig file, "
      "not a "
      "file name or a URL";

  // Each case alters one part of a good key or signature. Alterations that still parse, such as
  // the legacy tag on a prehashed signature or a 64-byte global signature of the wrong bytes, give
  // kVerificationFailed, while wrong sizes, characters or missing prefixes give kInvalidEncoding.
  struct Case {
    const char* name;
    std::string key, sig;
    std::string message;
  } cases[] = {
      {"key not base64", "not base64!", good_sig, std::string(kInvalidEncoding)},
      {"key one line", crypto::base64_encode("untrusted comment: only\n"), good_sig,
       std::string(kInvalidEncoding)},
      {"key line not base64", key_file("RWSN8syASTG9AtUZiln0+PEQML/vSriRBUxIPT1UHOwnU1mGZW4yVWi*"), good_sig,
       std::string(kInvalidEncoding)},
      {"key 41 bytes", raw_key(41, 'd'), good_sig, std::string(kInvalidEncoding)},
      {"key 43 bytes", raw_key(43, 'd'), good_sig, std::string(kInvalidEncoding)},
      {"key tag Ex", raw_key(42, 'x'), good_sig, std::string(kUnexpectedAlgorithm)},
      {"key of other id", raw_key(42, 'd'), good_sig, std::string(kOtherKey)},
      {"signature not base64", good_key, "/tmp/Trovana.AppImage.sig", kNotBase64Signature},
      {"signature a URL", good_key, "https://example.invalid/x.sig", kNotBase64Signature},
      {"signature empty file", good_key, "", std::string(kInvalidEncoding)},
      {"signature two lines", good_key,
       crypto::base64_encode(sig_file.substr(0, sig_file.find("trusted comment"))),
       std::string(kInvalidEncoding)},
      {"signature line not base64", good_key, edit_line(good_sig, 1, "RUSN8syASTG9A*"),
       std::string(kInvalidEncoding)},
      {"signature line short", good_key, edit_line(good_sig, 1, sig_line.substr(0, sig_line.size() - 4)),
       std::string(kInvalidEncoding)},
      {"signature tag Xx", good_key, with_tag("Xx"), std::string(kUnexpectedAlgorithm)},
      {"signature tag ed", good_key, with_tag("ed"), std::string(kUnexpectedAlgorithm)},
      {"legacy tag on prehashed signature", good_key, with_tag("Ed"), std::string(kVerificationFailed)},
      {"no trusted comment prefix", good_key, edit_line(good_sig, 2, "comment: version:1.59.0"),
       std::string(kInvalidEncoding)},
      {"global signature not base64", good_key, edit_line(good_sig, 3, "@@@@"),
       std::string(kInvalidEncoding)},
      {"global signature short", good_key,
       edit_line(good_sig, 3, crypto::base64_encode(std::string(63, 'a'))), std::string(kInvalidEncoding)},
      {"global signature changed", good_key,
       edit_line(good_sig, 3, crypto::base64_encode(std::string(64, 'a'))), std::string(kVerificationFailed)},
  };
  // The announced version matches the good signature's comment, so each failure comes from the
  // altered input.
  for (const auto& c : cases) {
    auto r = verify_release(c.key, c.sig, kRelease, "1.59.0");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
  }
  // And the unmodified pair verifies, so each failure above is the edit's.
  EXPECT_TRUE(verify_release(good_key, good_sig, kRelease, "1.59.0"));
}

}  // namespace
}  // namespace trovana::updater::minisign
