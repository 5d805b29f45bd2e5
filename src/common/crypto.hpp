#pragma once
// Digests, signatures and encodings on top of OpenSSL's libcrypto, plus the operating system's
// random generator. Pure functions; safe on any thread.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace trovana::crypto {

using Bytes = std::vector<std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;
using Blake2b512Digest = std::array<std::uint8_t, 64>;

[[nodiscard]] inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Incremental SHA-256 (hardware accelerated where OpenSSL can).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data) { update(as_bytes(data)); }
  [[nodiscard]] Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Incremental BLAKE2b-512, for files checked while they stream in.
class Blake2b512 {
 public:
  Blake2b512();
  ~Blake2b512();
  Blake2b512(const Blake2b512&) = delete;
  Blake2b512& operator=(const Blake2b512&) = delete;
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data) { update(as_bytes(data)); }
  [[nodiscard]] Blake2b512Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

[[nodiscard]] Sha256Digest sha256(std::span<const std::uint8_t> data);
[[nodiscard]] inline Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }
[[nodiscard]] Blake2b512Digest blake2b512(std::span<const std::uint8_t> data);

[[nodiscard]] std::string hex_lower(std::span<const std::uint8_t> data);

// RFC 4648 standard alphabet with "=" padding.
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> data);
[[nodiscard]] inline std::string base64_encode(std::string_view data) { return base64_encode(as_bytes(data)); }
// Strict decoding: standard alphabet only, length a multiple of 4, padding required and canonical,
// non-zero trailing bits refused. Nothing on any error.
[[nodiscard]] std::optional<Bytes> base64_decode(std::string_view text);

// Pure Ed25519 (RFC 8032: no prehash, no context). False for a malformed key as well.
[[nodiscard]] bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                                  std::span<const std::uint8_t> signature);

// Z85 (ZeroMQ base-85); the input length must be a multiple of 4.
[[nodiscard]] std::optional<std::string> z85_encode(std::span<const std::uint8_t> data);

// `n` bytes from the operating system's generator (getrandom).
[[nodiscard]] Bytes random_bytes(std::size_t n);

}  // namespace trovana::crypto
