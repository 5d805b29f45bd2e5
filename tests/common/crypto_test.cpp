/*
 * Checks the crypto helpers against published test vectors: Base64 in both directions and its
 * strict decoder, one-shot and incremental SHA-256 and BLAKE2b-512, Ed25519 verification including
 * tampered inputs, Z85 encoding, and the random byte source. Hex strings are turned into bytes by
 * a local helper before being passed in.
 */
#include "common/crypto.hpp"

#include <gtest/gtest.h>

namespace trovana::crypto {
namespace {

// Reads the text two characters at a time as base-16 bytes; an empty string gives no bytes, and a
// trailing odd character is dropped because the loop needs a full pair.
Bytes from_hex(std::string_view hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// Copies the bytes into a string so decoded output compares directly with the plain text.
std::string str(const Bytes& b) { return {b.begin(), b.end()}; }

// RFC 4648 section 10.
TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto decoded = base64_decode(encoded);
    // ASSERT ends the test on a failed decode, so the dereference below never touches an empty
    // result.
    ASSERT_TRUE(decoded) << encoded;
    EXPECT_EQ(str(*decoded), plain);
  }
}

TEST(Base64, StrictDecodingRefusesNonCanonicalText) {
  // Rejected forms: missing or misplaced padding, nonzero leftover bits, whitespace, URL-safe
  // letters, and text after the padding.
  for (const char* bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Zm9v\n", " Zm9v", "Zm-v", "Zm_v", "Z===", "=Zg=", "Zg==Zg=="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
}

TEST(Sha256, KnownDigestsOneShotAndIncremental) {
  EXPECT_EQ(hex_lower(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  // Splitting the input across two updates must give the same digest as the one-shot call.
  h.update("a");
  h.update("bc");
  EXPECT_EQ(hex_lower(h.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_lower(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// RFC 7693 appendix A; fed in pieces, the digest is the one-shot one (pieces crossing the
// 128-byte block size included), and finishing starts afresh.
TEST(Blake2b512, Rfc7693AbcOneShotAndIncremental) {
  constexpr const char* kAbc =
      "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
      "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923";
  EXPECT_EQ(hex_lower(blake2b512(as_bytes("abc"))), kAbc);
  Blake2b512 h;
  h.update("ab");
  // An empty update must leave the state untouched.
  h.update("");
  h.update("c");
  EXPECT_EQ(hex_lower(h.finish()), kAbc);
  std::string long_text;
  for (int i = 0; i < 1000; ++i) long_text += static_cast<char>('a' + i % 26);
  // Sizes sit on both sides of the 128-byte block; with 999 the input goes as a 999-byte update
  // followed by a 1-byte update.
  for (std::size_t piece : {1u, 127u, 128u, 129u, 999u}) {
    for (std::size_t at = 0; at < long_text.size(); at += piece) {
      h.update(std::string_view(long_text).substr(at, piece));
    }
    // The same object is reused after each finish, so this only holds if finishing resets it.
    EXPECT_EQ(h.finish(), blake2b512(as_bytes(long_text))) << piece;
  }
}

// RFC 8032 section 7.1, tests 1 and 2.
TEST(Ed25519, Rfc8032VectorsVerifyAndTamperingFails) {
  struct Case {
    const char *pub, *msg, *sig;
  } cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    auto pub = from_hex(c.pub), msg = from_hex(c.msg), sig = from_hex(c.sig);
    EXPECT_TRUE(ed25519_verify(pub, msg, sig));
    auto bad = sig;
    // Flipping the low bit of one signature byte must break verification.
    bad[10] ^= 1;
    EXPECT_FALSE(ed25519_verify(pub, msg, bad));
    auto other = msg;
    other.push_back(0);
    EXPECT_FALSE(ed25519_verify(pub, other, sig));
  }
  // The key is one byte short of the 32 Ed25519 requires, so it must be refused on length alone.
  EXPECT_FALSE(ed25519_verify(Bytes(31), Bytes{}, Bytes(64)));
}

// The ZeroMQ Z85 specification's example.
TEST(Z85, HelloWorldVector) {
  EXPECT_EQ(z85_encode(from_hex("864FD26FB559F75B")), "HelloWorld");
  // Three bytes are not a multiple of four, so encoding yields no value.
  EXPECT_FALSE(z85_encode(from_hex("864FD2")));
}

TEST(RandomBytes, DrawsFreshBytes) {
  auto a = random_bytes(16), b = random_bytes(16);
  EXPECT_EQ(a.size(), 16u);
  // Two independent 16-byte draws are expected to differ.
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace trovana::crypto
