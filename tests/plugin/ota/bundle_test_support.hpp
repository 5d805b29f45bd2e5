#pragma once
// Bundle archives for the download and update-check tests, made by the tar tool from bundle
// directories signed with the openssl tool.
#include <filesystem>
#include <string>
#include <vector>

#include "plugin/ota/support.hpp"

namespace trovana::ota::testing {

// A signed bundle directory under `dir` packed as `tar czf` would: manifest.json, manifest.sig, www/.
// With `foreign_key` the manifest is signed by a freshly made key the program does not trust.
inline std::string make_archive(const std::filesystem::path& dir, const BundleSpec& spec,
                                bool foreign_key = false) {
  auto key = dev_private_key();
  if (foreign_key) key = generate_key(dir.parent_path(), dir.filename().string() + "-key").pem;
  make_bundle(dir, spec, key);
  auto archive = dir.parent_path() / (dir.filename().string() + ".tar.gz");
  (void)run("cd '" + dir.string() + "' && tar czf '" + archive.string() + "' manifest.json manifest.sig www");
  return read_file(archive);
}

// Names of transient download and staging entries left in the OTA directory.
inline std::vector<std::string> leftovers(const std::filesystem::path& ota_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(ota_dir, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.starts_with(".download-") || name.starts_with(".staging-")) out.push_back(name);
  }
  return out;
}

}  // namespace trovana::ota::testing
