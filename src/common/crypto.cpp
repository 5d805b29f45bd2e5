/*
 * Digests, Ed25519 verification, base64, Z85 and hex encoding, and random bytes. Each incremental
 * hasher owns an OpenSSL digest context through its Impl, which frees the context when destroyed.
 * finish() re-initialises that context, so one object can hash message after message. The one-shot
 * digests call EVP_Digest directly. The encoders index fixed alphabets, and base64_decode refuses
 * every non-canonical input.
 */
#include "common/crypto.hpp"

#include <sys/random.h>

#include <cerrno>
#include <stdexcept>

#include <openssl/evp.h>

namespace trovana::crypto {

struct Sha256::Impl {
  // The allocation may yield null; the constructor checks for it and throws bad_alloc.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}
Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  if (!data.empty()) EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

Sha256Digest Sha256::finish() {
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  // Re-initialising after the final step lets the same object start a fresh message.
  EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr);
  return out;
}

struct Blake2b512::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Blake2b512::Blake2b512() : impl_(std::make_unique<Impl>()) {
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_blake2b512(), nullptr) != 1) throw std::bad_alloc();
}
Blake2b512::~Blake2b512() = default;

void Blake2b512::update(std::span<const std::uint8_t> data) {
  if (!data.empty()) EVP_DigestUpdate(impl_->ctx, data.data(), data.size());
}

Blake2b512Digest Blake2b512::finish() {
  Blake2b512Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  EVP_DigestInit_ex(impl_->ctx, EVP_blake2b512(), nullptr);
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest out{};
  unsigned int len = 0;
  // The digest size is fixed by the array type, so the length written to len is not read.
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Blake2b512Digest blake2b512(std::span<const std::uint8_t> data) {
  Blake2b512Digest out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr);
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    // The high nibble comes first: byte 0xA7 gives "a7".
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 15];
  }
  return out;
}

namespace {
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string base64_encode(std::span<const std::uint8_t> data) {
  std::string out;
  // Each started group of three bytes gives four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One leftover byte gives two characters and "==", two leftover bytes give three and "=". So 4
  // bytes give one full group plus 2 + 2 characters.
  if (size_t rest = data.size() - i; rest) {
    std::uint32_t v = data[i] << 16;
    if (rest == 2) v |= data[i + 1] << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += rest == 2 ? kB64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    // Padding is accepted only in the last quartet, and only at positions 2 and 3.
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // A character after a "=" is refused: "AB=C" fails here.
      if (pad) return std::nullopt;  // data after padding
      v[k] = b64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Bits beyond the decoded bytes must be zero, so every byte string has one encoding: "QQ=="
    // decodes to one byte, while "QR==" sets bit 12 and is refused.
    if (pad == 2 && (n & 0xFFFF)) return std::nullopt;  // non-zero trailing bits
    if (pad == 1 && (n & 0xFF)) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n & 0xFF));
  }
  return out;
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  // Other sizes are rejected before OpenSSL is called.
  if (public_key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size());
  if (!key) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest (null) and verifies the whole message in one EVP_DigestVerify
  // call.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

std::optional<std::string> z85_encode(std::span<const std::uint8_t> data) {
  static constexpr char alphabet[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  // Four input bytes become five characters; other lengths give nothing.
  if (data.size() % 4) return std::nullopt;
  std::string out;
  out.reserve(data.size() / 4 * 5);
  for (size_t i = 0; i < data.size(); i += 4) {
    // The first byte is widened before its 24-bit shift; the other bytes fit after int promotion.
    std::uint32_t v = (std::uint32_t{data[i]} << 24) | (data[i + 1] << 16) | (data[i + 2] << 8) | data[i + 3];
    char block[5];
    // Digits fill the block from the end, so the least significant base-85 digit lands last.
    for (int k = 4; k >= 0; --k) {
      block[k] = alphabet[v % 85];
      v /= 85;
    }
    out.append(block, 5);
  }
  return out;
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  size_t got = 0;
  while (got < n) {
    // A call may return fewer bytes than asked, so the loop continues from where it stopped. With
    // n = 0 the loop never runs and the vector is empty.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("the operating system's random generator failed");
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

}  // namespace trovana::crypto
