#pragma once
// The test variant's bundle host: a loopback HTTPS server on localhost:47443 (test CA) serving what
// trovana-publish makes from a copy of the embedded web bundle. Tests publish bundles and pointers
// while the program runs; its checks see them at once.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

  void handle(const std::string& path,
              const std::function<trovana::testing::Reply(const trovana::testing::RecordedRequest&)>& h) {
    v4_.handle(path, h);
    v6_.handle(path, h);
  }
  void remove(const std::string& path) {
    v4_.remove(path);
    v6_.remove(path);
  }

  // The embedded web bundle with an extra inline script (window.__otaMarker), one that adds a script
  // whose hash no policy lists (window.__otaInserted; the added one would set window.__otaUnlisted),
  // and a marker file
  // (/ota-marker.txt) naming `version`, packed and signed by trovana-publish, then served. Without
  // `marker_file` the only file that differs between two versions is index.html.
  void publish_bundle(const std::string& version, const std::string& created_at, bool marker_file = true) {
    namespace fs = std::filesystem;
    fs::path www = work_ / ("www-" + version);
    fs::copy(env_dir("TROVANA_SOURCE_DIR") + "/web/dist-native", www, fs::copy_options::recursive);
    std::string index = slurp(www / "index.html");
    auto head = index.find("</head>");
    ASSERT_NE(head, std::string::npos);
    index.insert(head, "<script>window.__otaMarker = \"" + version + "\";</script>"
                       "<script>const unlisted = document.createElement('script');"
                       " unlisted.textContent = 'window.__otaUnlisted = true;';"
                       " document.head.appendChild(unlisted); window.__otaInserted = true;</script>");
    spill(www / "index.html", index);
    if (marker_file) spill(www / "ota-marker.txt", version);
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

  // The delta files pack wrote beside the archive: the version's manifest and signature, and the
  // file store, which holds the objects of every version packed so far. Like a host with nginx's
  // gzip_static, it sends a file's ".gz" variant, where pack wrote one, to a client offering gzip.
  void serve_delta_files(const std::string& version) {
    namespace fs = std::filesystem;
    std::vector<fs::path> files = {work_ / "pub" / version / "manifest.json", work_ / "pub" / version / "manifest.sig"};
    for (const auto& e : fs::directory_iterator(work_ / "pub" / "files"))
      if (e.path().extension() != ".gz") files.push_back(e.path());
    for (const auto& file : files) {
      std::string plain = slurp(file);
      std::optional<std::string> packed;
      if (fs::exists(file.string() + ".gz")) packed = slurp(file.string() + ".gz");
      handle(kChannelPath + fs::relative(file, work_ / "pub").generic_string(),
             [plain, packed](const trovana::testing::RecordedRequest& r) {
               auto offered = r.headers.find("accept-encoding");
               if (packed && offered != r.headers.end() && offered->second.find("gzip") != std::string::npos)
                 return trovana::testing::Reply{.body = *packed, .headers = {{"Content-Encoding", "gzip"}}};
               return trovana::testing::Reply{.body = plain};
             });
    }
  }

  // The SHA-256 of a published web file, as sha256sum gives it: the name of its object.
  std::string object_of(const std::string& version, const std::string& path) const {
    auto sum = sh("sha256sum " + (work_ / ("www-" + version) / path).string());
    EXPECT_TRUE(sum) << sum.error();
    return sum ? sum->substr(0, 64) : "";
  }

  // Whether a request for `path` offered gzip (and so got the file's gzip variant, where there is one).
  bool offered_gzip(const std::string& path) const {
    for (const auto* server : {&v4_, &v6_})
      for (const auto& r : server->requests()) {
        auto offered = r.headers.find("accept-encoding");
        if (r.path == path && offered != r.headers.end() && offered->second.find("gzip") != std::string::npos)
          return true;
      }
    return false;
  }
  // Where the request log of each listener stands now.
  std::pair<std::size_t, std::size_t> mark() const { return {v4_.requests().size(), v6_.requests().size()}; }
  // The paths below the channel's directory requested since `mark`, sorted.
  std::vector<std::string> requested_since(std::pair<std::size_t, std::size_t> mark) const {
    std::vector<std::string> out;
    auto take = [&](const trovana::testing::LoopbackServer& server, std::size_t from) {
      auto log = server.requests();
      for (std::size_t i = from; i < log.size(); ++i) {
        const auto& path = log[i].path;
        out.push_back(path.starts_with(kChannelPath) ? path.substr(kChannelPath.size()) : path);
      }
    };
    take(v4_, mark.first);
    take(v6_, mark.second);
    std::sort(out.begin(), out.end());
    return out;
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
