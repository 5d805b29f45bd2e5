#pragma once
// The static exact-lookup map of the embedded table: hash-and-displace. Every key hashes to one
// 64-bit value that yields a bucket and two factors; each bucket stores a displacement pair chosen
// at build time so that (d2 + f1 * d1 + f2) mod n sends every key of that bucket to its own slot.
// A lookup costs one hash and one comparison. The build-time generator and the program share this
// header, so both always agree on the hash.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace trovana::assets::phf {

struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

struct Hashes {
  std::uint32_t bucket;  // 22 bits
  std::uint32_t f1;      // 21 bits
  std::uint32_t f2;      // 21 bits
};

// FNV-1a over the key bytes, started from the table's key, then a 64-bit finaliser so that all
// bits depend on every input byte.
constexpr Hashes hash(std::uint64_t key, std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ key;
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return {static_cast<std::uint32_t>(h >> 42), static_cast<std::uint32_t>((h >> 21) & 0x1FFFFF),
          static_cast<std::uint32_t>(h & 0x1FFFFF)};
}

constexpr std::size_t slot(const Hashes& h, Displacement d, std::size_t n) {
  return static_cast<std::size_t>((std::uint64_t{d.d2} + std::uint64_t{h.f1} * d.d1 + h.f2) % n);
}

// The only slot that can hold `text`; the caller compares the stored key. Meaningless for n == 0.
constexpr std::size_t find(std::uint64_t key, std::span<const Displacement> displacements, std::size_t n,
                           std::string_view text) {
  const Hashes h = hash(key, text);
  return slot(h, displacements[h.bucket % displacements.size()], n);
}

}  // namespace trovana::assets::phf
