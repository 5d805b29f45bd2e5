#pragma once
// Build-time half of the hash-and-displace map (see phf.hpp): chooses the table key and one
// displacement pair per bucket so that every key gets its own slot. Used by tools/embed.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/assets/phf.hpp"

namespace trovana::assets::phf {

struct Layout {
  std::uint64_t key = 0;
  std::vector<Displacement> displacements;
  std::vector<std::size_t> order;  // order[slot] = index (into the keys) of the key placed there
};

namespace detail {

// Buckets hold about five keys; the largest buckets are placed first, while the table is empty.
inline bool try_place(const std::vector<std::string>& keys, std::uint64_t key, Layout& map) {
  const std::size_t n = keys.size();
  const std::size_t buckets = std::max<std::size_t>(1, (n + 4) / 5);
  std::vector<Hashes> hashes;
  std::vector<std::vector<std::size_t>> members(buckets);
  for (std::size_t i = 0; i < n; ++i) {
    hashes.push_back(hash(key, keys[i]));
    members[hashes.back().bucket % buckets].push_back(i);
  }
  std::vector<std::size_t> by_size(buckets);
  for (std::size_t b = 0; b < buckets; ++b) by_size[b] = b;
  std::stable_sort(by_size.begin(), by_size.end(),
                   [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });

  constexpr std::size_t kFree = static_cast<std::size_t>(-1);
  map.key = key;
  map.displacements.assign(buckets, {0, 0});
  map.order.assign(n, kFree);
  std::vector<std::size_t> slots;
  for (std::size_t b : by_size) {
    if (members[b].empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        slots.clear();
        bool ok = true;
        for (std::size_t i : members[b]) {
          const std::size_t s = slot(hashes[i], {d1, d2}, n);
          if (map.order[s] != kFree || std::find(slots.begin(), slots.end(), s) != slots.end()) {
            ok = false;
            break;
          }
          slots.push_back(s);
        }
        if (!ok) continue;
        for (std::size_t k = 0; k < slots.size(); ++k) map.order[slots[k]] = members[b][k];
        map.displacements[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return false;
  }
  return true;
}

}  // namespace detail

// A layout for `keys` (which must be distinct), trying table keys 0, 1, 2, ... so the result only
// depends on the keys. Nothing for duplicate keys or when no table key up to 1000 works.
inline std::optional<Layout> build(const std::vector<std::string>& keys) {
  Layout map;
  if (keys.empty()) return map;
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) return std::nullopt;
  for (std::uint64_t key = 0; key < 1000; ++key) {
    if (detail::try_place(keys, key, map)) return map;
  }
  return std::nullopt;
}

}  // namespace trovana::assets::phf
