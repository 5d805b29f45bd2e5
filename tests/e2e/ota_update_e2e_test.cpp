// Over-the-air web bundle updates as a user gets them: the test variant's bundle host is a loopback
// HTTPS server (localhost:47443, test CA) that serves what trovana-publish made; the running program
// installs a bundle for the next start, serves it then, rolls back on a rollback pointer and returns
// to the embedded bundle when the channel is disabled.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "e2e/harness.hpp"
#include "support/loopback_server.hpp"

namespace trovana::e2e {
namespace {

namespace fs = std::filesystem;
using trovana::testing::LoopbackServer;
using trovana::testing::Reply;

constexpr int kBundleHostPort = 47443;
const std::string kChannelPath = "/trovana-production-catalog/ota/production-global/";

std::string env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (!v) throw std::runtime_error(std::string(name) + " is not set");
  return v;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spill(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Runs a command; its output, or an error with the output when it fails.
Result<std::string> sh(const std::string& cmd) {
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return fail("{} failed: {}", cmd, out);
  return out;
}

class OtaUpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = make_temp_dir("trovana-ota-e2e");
    home_ = work_ / "home";
    fs::create_directories(home_);
    fs::create_directories(work_ / "pub");
    // "localhost" may reach either loopback address, so the bundle host holds the port on both.
    try {
      server_ = std::make_unique<BundleHost>();
    } catch (const std::exception& e) {
      GTEST_FAIL() << "cannot serve the bundle host on port " << kBundleHostPort << ": " << e.what();
    }
  }
  void TearDown() override {
    server_.reset();
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  std::string tool() const { return env_dir("TROVANA_BINARY_DIR") + "/tools/publish/trovana-publish"; }
  std::string key() const {
    return env_dir("TROVANA_SOURCE_DIR") + "/dev-keys-NOT-FOR-RELEASE/bundle-signing.dev.pem";
  }

  // The embedded web bundle with an extra inline script and a marker file naming `version`, packed
  // and signed by trovana-publish, served by the bundle host.
  // Without `marker_file` the only file that differs between two versions is index.html.
  void publish_bundle(const std::string& version, const std::string& created_at, bool marker_file = true) {
    fs::path www = work_ / ("www-" + version);
    fs::copy(env_dir("TROVANA_SOURCE_DIR") + "/web/dist-native", www, fs::copy_options::recursive);
    std::string index = slurp(www / "index.html");
    auto head = index.find("</head>");
    ASSERT_NE(head, std::string::npos);
    index.insert(head, "<script>window.__otaMarker = \"" + version + "\";</script>");
    spill(www / "index.html", index);
    if (marker_file) spill(www / "ota-marker.txt", version);
    auto packed = sh(tool() + " pack --key " + key() + " --www " + www.string() + " --version " + version +
                     " --app-version 1.58.0 --created-at " + created_at + " --out " +
                     (work_ / "pub" / (version + ".tar.gz")).string());
    ASSERT_TRUE(packed) << packed.error();
    server_->serve(kChannelPath + version + ".tar.gz", slurp(work_ / "pub" / (version + ".tar.gz")));
  }

  // The delta files pack wrote beside the archive: the version's manifest and signature, and the
  // file store, which holds the objects of every version packed so far. Like a host with nginx's
  // gzip_static, it sends a file's ".gz" variant, where pack wrote one, to a client offering gzip.
  void serve_delta_files(const std::string& version) {
    std::vector<fs::path> files = {work_ / "pub" / version / "manifest.json", work_ / "pub" / version / "manifest.sig"};
    for (const auto& e : fs::directory_iterator(work_ / "pub" / "files"))
      if (e.path().extension() != ".gz") files.push_back(e.path());
    for (const auto& file : files) {
      std::string plain = slurp(file);
      std::optional<std::string> packed;
      if (fs::exists(file.string() + ".gz")) packed = slurp(file.string() + ".gz");
      server_->handle(kChannelPath + fs::relative(file, work_ / "pub").generic_string(),
                      [plain, packed](const trovana::testing::RecordedRequest& r) {
                        auto offered = r.headers.find("accept-encoding");
                        if (packed && offered != r.headers.end() && offered->second.find("gzip") != std::string::npos)
                          return Reply{.body = *packed, .headers = {{"Content-Encoding", "gzip"}}};
                        return Reply{.body = plain};
                      });
    }
  }

  // The SHA-256 of a published web file, as sha256sum gives it: the name of its object.
  std::string object_of(const std::string& version, const std::string& path) {
    auto sum = sh("sha256sum " + (work_ / ("www-" + version) / path).string());
    EXPECT_TRUE(sum) << sum.error();
    return sum ? sum->substr(0, 64) : "";
  }

  // latest.json naming an archive published before (or none); `extra` are more tool options.
  void publish_pointer(const std::string& version, const std::string& issued_at,
                       const std::string& extra = "") {
    std::string archive = version.empty() ? ""
                                          : " --archive " + (work_ / "pub" / (version + ".tar.gz")).string() +
                                                " --url " + version + ".tar.gz";
    // The pointers carry fixed dates years ahead of the clock: hence --force.
    auto made = sh(tool() + " pointer --key " + key() + archive + " --force --issued-at " + issued_at + " " +
                   extra + " --out " + (work_ / "pub" / "latest.json").string());
    ASSERT_TRUE(made) << made.error();
    auto verified =
        sh(tool() + " verify --dir " + (work_ / "pub").string() + " --pubkey-file " +
           env_dir("TROVANA_SOURCE_DIR") + "/dev-keys-NOT-FOR-RELEASE/bundle-signing.dev.pub.b64");
    ASSERT_TRUE(verified) << verified.error();
    server_->serve(kChannelPath + "latest.json", slurp(work_ / "pub" / "latest.json"));
  }

  // Starts the program on the test's HOME and waits until its worker's first check has ended, so
  // that what a test publishes afterwards reaches the program only through its own checks.
  std::unique_ptr<Program> start() {
    auto p = Program::start(Options{.home = home_});
    EXPECT_TRUE(p) << p.error();
    if (!p) return nullptr;
    auto ready = (*p)->wait_ready();
    EXPECT_TRUE(ready) << ready.error();
    bool first_pass = (*p)->wait_output("OTA check", 30s);
    EXPECT_TRUE(first_pass) << (*p)->stdout_text();
    return ready ? std::move(*p) : nullptr;
  }

  static Json status(Program& p) {
    auto r = p.invoke("plugin:trovana|ota_status");
    EXPECT_TRUE(r) << r.error();
    return r && (*r)["ok"] == true ? (*r)["value"] : Json();
  }

  static std::string ota_check(Program& p) {
    auto r = p.invoke("plugin:trovana|ota_check");
    EXPECT_TRUE(r) << r.error();
    if (!r) return "";
    if ((*r)["ok"] != true) return "rejected: " + (*r)["error"].dump();
    return (*r)["value"].get<std::string>();
  }

  // What the page shows of the served bundle: the inline script's mark and the marker file.
  static Json served_marks(Program& p) {
    auto r = p.eval(R"(
        const marker = await fetch('/ota-marker.txt').then(r => r.ok ? r.text() : null, () => null);
        return { inline: window.__otaMarker ?? null, marker, mounted: window.__trovanaMounted === true };)");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }

  // The bundle plugin's WARN lines so far (other services warn too, e.g. the native update check).
  static std::vector<std::string> plugin_warnings(const Program& p) {
    std::vector<std::string> out;
    std::istringstream lines(p.stdout_text());
    for (std::string line; std::getline(lines, line);)
      if (line.find("[trovana_plugin") != std::string::npos && line.find("[WARN]") != std::string::npos)
        out.push_back(line);
    return out;
  }

  static Json state_json(Program& p) {
    auto text = slurp(p.app_data_dir() / "ota" / "state.json");
    auto j = Json::parse(text, nullptr, false);
    return j.is_discarded() ? Json() : j;
  }

  fs::path work_, home_;
  struct BundleHost {
    LoopbackServer v4{LoopbackServer::Options{
        .scheme = LoopbackServer::Scheme::Https, .port = kBundleHostPort, .wait_for_port = 180s}};
    LoopbackServer v6{LoopbackServer::Options{.scheme = LoopbackServer::Scheme::Https,
                                              .bind_address = "::1",
                                              .port = kBundleHostPort,
                                              .wait_for_port = 180s}};
    void serve(const std::string& path, const Reply& reply) {
      v4.serve(path, reply);
      v6.serve(path, reply);
    }
    void serve(const std::string& path, const std::string& body) { serve(path, Reply{.body = body}); }
    void handle(const std::string& path, const std::function<Reply(const trovana::testing::RecordedRequest&)>& h) {
      v4.handle(path, h);
      v6.handle(path, h);
    }
    void remove(const std::string& path) {
      v4.remove(path);
      v6.remove(path);
    }
    // Whether a request for `path` offered gzip (and so got the file's gzip variant, where there is one).
    bool offered_gzip(const std::string& path) const {
      for (const auto* server : {&v4, &v6})
        for (const auto& r : server->requests()) {
          auto offered = r.headers.find("accept-encoding");
          if (r.path == path && offered != r.headers.end() && offered->second.find("gzip") != std::string::npos)
            return true;
        }
      return false;
    }
    // Where the request log of each listener stands now.
    std::pair<std::size_t, std::size_t> mark() const { return {v4.requests().size(), v6.requests().size()}; }
    // The paths below the channel's directory requested since `mark`, sorted.
    std::vector<std::string> requested_since(std::pair<std::size_t, std::size_t> mark) const {
      std::vector<std::string> out;
      auto take = [&](const LoopbackServer& server, std::size_t from) {
        auto log = server.requests();
        for (std::size_t i = from; i < log.size(); ++i) {
          const auto& path = log[i].path;
          out.push_back(path.starts_with(kChannelPath) ? path.substr(kChannelPath.size()) : path);
        }
      };
      take(v4, mark.first);
      take(v6, mark.second);
      std::sort(out.begin(), out.end());
      return out;
    }
  };
  std::unique_ptr<BundleHost> server_;
};

TEST_F(OtaUpdateE2E, InstallServeConfirmRollBackAndDisable) {
  // Run 1: nothing published yet, then the page's "Check for updates" button installs 1.59.0.
  server_->serve(kChannelPath + "latest.json", Reply{.status = 404, .body = "not yet"});
  std::string embedded;
  {
    auto p = start();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->wait_output("OTA check failed: GET https://localhost:47443" + kChannelPath +
                               "latest.json: HTTP status 404 Not Found"))
        << p->stdout_text();
    auto s = status(*p);
    embedded = s["embeddedVersion"].get<std::string>();
    EXPECT_EQ(s["ota"], false);
    EXPECT_EQ(s["bundleVersion"], embedded);

    publish_bundle("1.59.0", "2030-01-01T00:00:00.000Z");
    publish_pointer("1.59.0", "2030-01-02T00:00:00.000Z");
    auto clicked = p->eval(R"(
        const button = document.querySelector('#check-updates');
        const result = document.querySelector('#check-result');
        button.click();
        for (let i = 0; i < 600 && (result.textContent === '' || result.textContent.startsWith('Checking')); ++i)
          await new Promise(r => setTimeout(r, 100));
        return result.textContent;)",
                           "main", 90s);
    ASSERT_TRUE(clicked) << clicked.error();
    EXPECT_EQ(*clicked, "bundle 1.59.0 runs from the next start");
    EXPECT_EQ(status(*p)["pending"], "1.59.0");
    EXPECT_EQ(status(*p)["bundleVersion"], embedded);  // the running page does not change
    EXPECT_TRUE(p->wait_output("OTA check: bundle 1.59.0 runs from the next start")) << p->stdout_text();
  }

  // Run 2: 1.59.0 is served, its own inline script ran under the policy, and the page confirms it.
  {
    auto p = start();
    ASSERT_TRUE(p);
    auto s = status(*p);
    EXPECT_EQ(s["bundleVersion"], "1.59.0");
    EXPECT_EQ(s["ota"], true);
    EXPECT_EQ(s["pending"], nullptr);
    auto marks = served_marks(*p);
    EXPECT_EQ(marks["inline"], "1.59.0");
    EXPECT_EQ(marks["marker"], "1.59.0");
    EXPECT_EQ(marks["mounted"], true);
    Json st;
    for (int i = 0; i < 100; ++i) {
      st = state_json(*p);
      if (st.is_object() && st["active"].is_object() && st["active"]["confirmed"] == true) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(st.is_object());
    EXPECT_EQ(st["active"]["version"], "1.59.0");
    EXPECT_EQ(st["active"]["confirmed"], true);  // bundle_ready from the page

    publish_bundle("1.60.0", "2030-02-01T00:00:00.000Z");
    publish_pointer("1.60.0", "2030-02-02T00:00:00.000Z");
    EXPECT_EQ(ota_check(*p), "bundle 1.60.0 runs from the next start");
  }

  // Run 3: 1.60.0 is served; a rollback pointer brings back 1.59.0 and blacklists 1.60.0.
  {
    auto p = start();
    ASSERT_TRUE(p);
    EXPECT_EQ(status(*p)["bundleVersion"], "1.60.0");
    EXPECT_EQ(served_marks(*p)["inline"], "1.60.0");
    publish_pointer("1.59.0", "2030-03-01T00:00:00.000Z", "--rollback-to 1.59.0");
    EXPECT_EQ(ota_check(*p), "bundle 1.59.0 runs from the next start");
    auto st = state_json(*p);
    EXPECT_EQ(st["blacklist"], Json::array({"1.60.0"}));
    EXPECT_EQ(st["pending"]["version"], "1.59.0");
  }

  // Run 4: 1.59.0 again; then the channel is disabled.
  {
    auto p = start();
    ASSERT_TRUE(p);
    EXPECT_EQ(status(*p)["bundleVersion"], "1.59.0");
    EXPECT_EQ(served_marks(*p)["inline"], "1.59.0");
    publish_pointer("", "2030-04-01T00:00:00.000Z", "--disabled");
    EXPECT_EQ(ota_check(*p), "the embedded bundle " + embedded + " runs from the next start");
    EXPECT_EQ(status(*p)["pending"], embedded);
  }

  // Run 5: the embedded bundle is back.
  {
    auto p = start();
    ASSERT_TRUE(p);
    auto s = status(*p);
    EXPECT_EQ(s["ota"], false);
    EXPECT_EQ(s["bundleVersion"], embedded);
    auto marks = served_marks(*p);
    EXPECT_EQ(marks["inline"], nullptr);
    // The embedded bundle has no marker file (unknown paths fall back to its start page).
    EXPECT_NE(marks["marker"], "1.59.0");
    EXPECT_EQ(marks["mounted"], true);
    EXPECT_EQ(ota_check(*p), "OTA disabled");
  }
}

// Releases that change one file reach the program as that file alone: the host's request log shows
// latest.json, the manifest, its signature and one object. The installed bundle is served at the
// next start under its own page hashes. A damaged object, and a host that has only the archive
// although the pointer names the delta files (as for a program that knows only the archive), each
// end in the archive's install.
TEST_F(OtaUpdateE2E, DeltaUpdatesFetchOnlyTheChangedFileAndFallBackToTheArchive) {
  // Run 1: 1.59.0 by its archive, its pointer naming no delta files.
  publish_bundle("1.59.0", "2030-01-01T00:00:00.000Z", false);
  publish_pointer("1.59.0", "2030-01-02T00:00:00.000Z");
  {
    auto mark = server_->mark();
    auto p = start();
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->wait_output("OTA check: bundle 1.59.0 runs from the next start")) << p->stdout_text();
    EXPECT_EQ(server_->requested_since(mark), (std::vector<std::string>{"1.59.0.tar.gz", "latest.json"}));
  }

  // Run 2: 1.59.0 is served; 1.60.0 changes the inline script of index.html and nothing else.
  {
    auto p = start();
    ASSERT_TRUE(p);
    EXPECT_EQ(status(*p)["bundleVersion"], "1.59.0");
    EXPECT_EQ(served_marks(*p)["inline"], "1.59.0");
    publish_bundle("1.60.0", "2030-02-01T00:00:00.000Z", false);
    serve_delta_files("1.60.0");
    publish_pointer("1.60.0", "2030-02-02T00:00:00.000Z", "--delta");
    auto mark = server_->mark();
    EXPECT_EQ(ota_check(*p), "bundle 1.60.0 runs from the next start");
    EXPECT_EQ(server_->requested_since(mark),
              (std::vector<std::string>{"1.60.0/manifest.json", "1.60.0/manifest.sig",
                                        "files/" + object_of("1.60.0", "index.html"), "latest.json"}));
    // The manifest and the object came as their gzip variants.
    ASSERT_TRUE(fs::exists(work_ / "pub/1.60.0/manifest.json.gz"));
    EXPECT_TRUE(server_->offered_gzip(kChannelPath + "1.60.0/manifest.json"));
    EXPECT_TRUE(server_->offered_gzip(kChannelPath + "files/" + object_of("1.60.0", "index.html")));
    EXPECT_TRUE(p->wait_output("OTA check: bundle 1.60.0 runs from the next start")) << p->stdout_text();
    EXPECT_EQ(plugin_warnings(*p), std::vector<std::string>{});
  }

  // Run 3: 1.60.0 runs its own inline script, so its page got its own hashes. Then 1.61.0's one
  // object is damaged on the host.
  {
    auto p = start();
    ASSERT_TRUE(p);
    EXPECT_EQ(status(*p)["bundleVersion"], "1.60.0");
    auto marks = served_marks(*p);
    EXPECT_EQ(marks["inline"], "1.60.0");
    EXPECT_EQ(marks["mounted"], true);
    publish_bundle("1.61.0", "2030-03-01T00:00:00.000Z", false);
    serve_delta_files("1.61.0");
    const std::string object = "files/" + object_of("1.61.0", "index.html");
    auto bytes = slurp(work_ / "pub" / object);
    bytes[bytes.size() / 2] ^= 0x20;
    server_->serve(kChannelPath + object, bytes);
    publish_pointer("1.61.0", "2030-03-02T00:00:00.000Z", "--delta");
    auto mark = server_->mark();
    EXPECT_EQ(ota_check(*p), "bundle 1.61.0 runs from the next start");
    auto requested = server_->requested_since(mark);
    EXPECT_EQ(std::count(requested.begin(), requested.end(), object), 1) << ::testing::PrintToString(requested);
    EXPECT_EQ(std::count(requested.begin(), requested.end(), "1.61.0.tar.gz"), 1)
        << ::testing::PrintToString(requested);
    EXPECT_TRUE(p->wait_output("OTA check: bundle 1.61.0 runs from the next start")) << p->stdout_text();
    auto warnings = plugin_warnings(*p);
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_TRUE(warnings[0].ends_with(
        "delta update failed, downloading the full archive: index.html does not match the manifest"))
        << warnings[0];
  }

  // Run 4: 1.61.0 is served. 1.62.0's pointer names delta files the host does not have.
  {
    auto p = start();
    ASSERT_TRUE(p);
    EXPECT_EQ(status(*p)["bundleVersion"], "1.61.0");
    EXPECT_EQ(served_marks(*p)["inline"], "1.61.0");
    for (const auto& e : fs::directory_iterator(work_ / "pub" / "files"))
      server_->remove(kChannelPath + "files/" + e.path().filename().string());
    publish_bundle("1.62.0", "2030-04-01T00:00:00.000Z", false);
    publish_pointer("1.62.0", "2030-04-02T00:00:00.000Z", "--delta");
    auto mark = server_->mark();
    EXPECT_EQ(ota_check(*p), "bundle 1.62.0 runs from the next start");
    auto requested = server_->requested_since(mark);
    EXPECT_EQ(std::count(requested.begin(), requested.end(), "1.62.0.tar.gz"), 1)
        << ::testing::PrintToString(requested);
    auto warnings = plugin_warnings(*p);
    ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
    EXPECT_NE(warnings[0].find("delta update failed, downloading the full archive: GET https://localhost:47443" +
                               kChannelPath + "1.62.0/manifest.json: HTTP status 404"),
              std::string::npos)
        << warnings[0];
  }

  // Run 5: 1.62.0 is served.
  {
    auto p = start();
    ASSERT_TRUE(p);
    EXPECT_EQ(status(*p)["bundleVersion"], "1.62.0");
    auto marks = served_marks(*p);
    EXPECT_EQ(marks["inline"], "1.62.0");
    EXPECT_EQ(marks["mounted"], true);
  }
}

}  // namespace
}  // namespace trovana::e2e
