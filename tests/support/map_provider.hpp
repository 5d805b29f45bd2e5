#pragma once
// A stand-in for the embedded asset provider, for serving and plugin tests that need no window.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/assets/provider.hpp"

namespace trovana::testing {

// A provider over a map of files, with per-page hashes; counts its setup calls and records every
// path and page it is asked for.
class MapProvider final : public assets::AssetProvider {
 public:
  std::map<std::string, std::string> files;                // AssetPath text -> bytes
  std::map<std::string, std::vector<std::string>> hashes;  // AssetPath text -> sources
  int setups = 0;
  std::vector<std::string> asked;
  std::vector<std::string> hash_queries;

  void setup(shell::App&) override { ++setups; }
  std::optional<std::string> get(const assets::AssetPath& path) override {
    asked.push_back(path.str());
    auto it = files.find(path.str());
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::pair<assets::AssetPath, std::string>> list_files() override {
    std::vector<std::pair<assets::AssetPath, std::string>> out;
    for (const auto& [p, b] : files) out.emplace_back(assets::AssetPath(p), b);
    return out;
  }
  std::vector<std::string> csp_hashes(const assets::AssetPath& page) override {
    hash_queries.push_back(page.str());
    auto it = hashes.find(page.str());
    return it == hashes.end() ? std::vector<std::string>{} : it->second;
  }
};

}  // namespace trovana::testing
