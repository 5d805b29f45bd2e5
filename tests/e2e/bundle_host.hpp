#pragma once
// The test variant's bundle host: a loopback HTTPS server on localhost:47443 (test CA) serving what
// trovana-publish makes from a copy of the embedded web bundle. Tests publish bundles and pointers
// while the program runs; its checks see them at once.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "common/result.hpp"
#include "support/loopback_server.hpp"

namespace trovana::e2e {

inline constexpr int kBundleHostPort = 47443;
inline const std::string kChannelPath = "/trovana-production-catalog/ota/production-global/";

inline std::string env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (!v) throw std::runtime_error(std::string(name) + " is not set");
  return v;
}

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spill(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Runs a command; its output, or an error with the output when it fails.
inline Result<std::string> sh(const std::string& cmd) {
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return fail("{}: cannot start", cmd);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return fail("{} failed: {}", cmd, out);
  return out;
}

class BundleHost {
 public:
  // Publishes from `work` (made by the caller, removed by it).
  explicit BundleHost(std::filesystem::path work) : work_(std::move(work)) {
    std::filesystem::create_directories(work_ / "pub");
  }

  void serve(const std::string& path, const trovana::testing::Reply& reply) {
    v4_.serve(path, reply);
    v6_.serve(path, reply);
  }
  void serve(const std::string& path, const std::string& body) { serve(path, trovana::testing::Reply{.body = body}); }

  // The embedded web bundle with an extra inline script (window.__otaMarker) and a marker file
  // (/ota-marker.txt) naming `version`, packed and signed by trovana-publish, then served.
  void publish_bundle(const std::string& version, const std::string& created_at) {
    namespace fs = std::filesystem;
    fs::path www = work_ / ("www-" + version);
    fs::copy(env_dir("TROVANA_SOURCE_DIR") + "/web/dist-native", www, fs::copy_options::recursive);
    std::string index = slurp(www / "index.html");
    auto head = index.find("</head>");
    ASSERT_NE(head, std::string::npos);
    index.insert(head, "<script>window.__otaMarker = \"" + version + "\";</script>");
    spill(www / "index.html", index);
    spill(www / "ota-marker.txt", version);
    auto packed = sh(tool() + " pack --key " + key() + " --www " + www.string() + " --version " + version +
                     " --app-version 1.58.0 --created-at " + created_at + " --out " +
                     (work_ / "pub" / (version + ".tar.gz")).string());
    ASSERT_TRUE(packed) << packed.error();
    serve(kChannelPath + version + ".tar.gz", slurp(work_ / "pub" / (version + ".tar.gz")));
  }

  // latest.json naming an archive published before (or none); `extra` are more tool options.
  void publish_pointer(const std::string& version, const std::string& issued_at, const std::string& extra = "") {
    std::string archive = version.empty() ? ""
                                          : " --archive " + (work_ / "pub" / (version + ".tar.gz")).string() +
                                                " --url " + version + ".tar.gz";
    // The pointers carry fixed dates years ahead of the clock: hence --force.
    auto made = sh(tool() + " pointer --key " + key() + archive + " --force --issued-at " + issued_at + " " +
                   extra + " --out " + (work_ / "pub" / "latest.json").string());
    ASSERT_TRUE(made) << made.error();
    auto verified = sh(tool() + " verify --dir " + (work_ / "pub").string() + " --pubkey-file " +
                       env_dir("TROVANA_SOURCE_DIR") + "/dev-keys-NOT-FOR-RELEASE/bundle-signing.dev.pub.b64");
    ASSERT_TRUE(verified) << verified.error();
    serve(kChannelPath + "latest.json", slurp(work_ / "pub" / "latest.json"));
  }

 private:
  static std::string tool() { return env_dir("TROVANA_BINARY_DIR") + "/tools/publish/trovana-publish"; }
  static std::string key() {
    return env_dir("TROVANA_SOURCE_DIR") + "/dev-keys-NOT-FOR-RELEASE/bundle-signing.dev.pem";
  }

  std::filesystem::path work_;
  // "localhost" may reach either loopback address, so the host holds the port on both.
  trovana::testing::LoopbackServer v4_{trovana::testing::LoopbackServer::Options{
      .scheme = trovana::testing::LoopbackServer::Scheme::Https, .port = kBundleHostPort, .wait_for_port = std::chrono::seconds(180)}};
  trovana::testing::LoopbackServer v6_{trovana::testing::LoopbackServer::Options{
      .scheme = trovana::testing::LoopbackServer::Scheme::Https,
      .bind_address = "::1",
      .port = kBundleHostPort,
      .wait_for_port = std::chrono::seconds(180)}};
};

}  // namespace trovana::e2e
