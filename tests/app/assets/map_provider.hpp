#pragma once
// An in-memory provider for serving tests: a fixed map of files and page hashes, recording every
// path it is asked for.
#include <map>
#include <string>
#include <vector>

#include "app/assets/provider.hpp"

namespace trovana::assets::testing {

class MapProvider : public AssetProvider {
 public:
  std::map<std::string, std::string> files;
  std::map<std::string, std::vector<std::string>> hashes;
  std::vector<std::string> asked;
  std::vector<std::string> hash_queries;

  void setup(shell::App&) override {}
  std::optional<std::string> get(const AssetPath& path) override {
    asked.push_back(path.str());
    auto it = files.find(path.str());
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::pair<AssetPath, std::string>> list_files() override {
    std::vector<std::pair<AssetPath, std::string>> out;
    for (const auto& [k, v] : files) out.emplace_back(AssetPath(k), v);
    return out;
  }
  std::vector<std::string> csp_hashes(const AssetPath& page) override {
    hash_queries.push_back(page.str());
    auto it = hashes.find(page.str());
    return it == hashes.end() ? std::vector<std::string>{} : it->second;
  }
};

}  // namespace trovana::assets::testing
