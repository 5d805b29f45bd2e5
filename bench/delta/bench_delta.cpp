// Benchmark, run by hand: bundle installs by the delta path against the archive, through the
// program's own install code, from a loopback HTTPS host serving what trovana-publish wrote, on
// the 775-file bundle of make-bundle.py.
//
//   bench_delta [--runs N] [--scale S]
//
// (a) A release that changes one script, installed over the previous release: bytes the host
//     sends for the delta path over the archive's size, and the install's wall time against the
//     archive install (today's path) of the same release.
// (b) A release that changes every file: the install (which must choose the archive) against the
//     archive install.
// Each install starts from a copy of one OTA directory holding the previous release, made outside
// the timing; the two ways alternate and the figures are ratios of medians.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "common/http.hpp"
#include "plugin/ota/bundle.hpp"
#include "plugin/ota/delta.hpp"
#include "publish/publish.hpp"
#include "support/loopback_server.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace trovana;

[[noreturn]] void die(const std::string& message) {
  fmt::print(stderr, "bench_delta: {}\n", message);
  std::exit(1);
}

void sh(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("failed: " + command);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The shared benchmark data (make-bundle.py); TROVANA_BENCH_DATA overrides the default.
std::string bench_data_dir() {
  const char* d = std::getenv("TROVANA_BENCH_DATA");
  return d ? d : "/work/shared";
}

const std::string kKeyDir = std::string(TROVANA_SOURCE_DIR) + "/dev-keys-NOT-FOR-RELEASE";

// Packs `www` as `version` into `pub` (archive, manifest beside it, file store) and describes it as
// latest.json would, delta files included.
ota::PointerBundle publish_release(const stdfs::path& www, const std::string& version, const stdfs::path& pub,
                           const std::string& created_at) {
  auto key = fs::read_file(kKeyDir + "/bundle-signing.dev.pem");
  if (!key) die(key.error());
  const auto archive = pub / (version + ".tar.gz");
  auto packed = publish::pack(
      {.www_dir = www, .bundle_version = version, .created_at = created_at, .app_version = "1.58.0"}, *key,
      archive);
  if (!packed) die("pack: " + packed.error());
  auto bundle = publish::describe_archive(archive, version + ".tar.gz");
  if (!bundle) die(bundle.error());
  auto delta = publish::describe_delta(archive, bundle->url);
  if (!delta) die(delta.error());
  bundle->delta = *delta;
  return *bundle;
}

struct Host {
  testing::LoopbackServer server{
      testing::LoopbackServer::Options{.scheme = testing::LoopbackServer::Scheme::Https, .no_delay = true}};
  std::map<std::string, std::uint64_t> sizes;  // path -> body size

  std::map<std::string, std::uint64_t> gzip_sizes;  // path -> size of its gzip variant

  // Serves every file below `pub` under /ota/, as nginx's gzip_static does: to a client that
  // offers gzip, the file's ".gz" variant, where pack wrote one, with Content-Encoding gzip.
  void serve(const stdfs::path& pub) {
    for (const auto& e : stdfs::recursive_directory_iterator(pub)) {
      const std::string name = e.path().filename().string();
      const bool variant_file = name.ends_with(".gz") && !name.ends_with(".tar.gz");
      if (!e.is_regular_file() || variant_file) continue;
      auto path = "/ota/" + stdfs::relative(e.path(), pub).generic_string();
      if (sizes.count(path)) continue;
      auto bytes = fs::read_file(e.path());
      if (!bytes) die(bytes.error());
      sizes[path] = bytes->size();
      std::optional<std::string> variant;
      if (stdfs::exists(e.path().string() + ".gz")) {
        auto gz = fs::read_file(e.path().string() + ".gz");
        if (!gz) die(gz.error());
        gzip_sizes[path] = gz->size();
        variant = std::move(*gz);
      }
      server.handle(path, [plain = std::move(*bytes), variant = std::move(variant)](const testing::RecordedRequest& r) {
        if (variant && offers_gzip(r)) {
          return testing::Reply{.body = *variant, .headers = {{"Content-Encoding", "gzip"}}};
        }
        return testing::Reply{.body = plain};
      });
    }
  }
  static bool offers_gzip(const testing::RecordedRequest& r) {
    auto it = r.headers.find("accept-encoding");
    return it != r.headers.end() && it->second.find("gzip") != std::string::npos;
  }
  std::string pointer_url() const { return server.url("/ota/latest.json"); }

  struct Sent {
    std::uint64_t bytes = 0;
    std::size_t requests = 0;
    std::size_t objects = 0;
    std::size_t gzip = 0;  // replies sent as their gzip variant
    bool archive = false;
  };
  // What the host sent for requests from index `from` on.
  Sent sent_since(std::size_t from) const {
    Sent s;
    auto log = server.requests();
    for (std::size_t i = from; i < log.size(); ++i) {
      ++s.requests;
      auto gz = gzip_sizes.find(log[i].path);
      auto it = sizes.find(log[i].path);
      if (gz != gzip_sizes.end() && offers_gzip(log[i])) {
        s.bytes += gz->second;
        ++s.gzip;
      } else if (it != sizes.end()) {
        s.bytes += it->second;
      }
      s.objects += log[i].path.starts_with("/ota/files/");
      s.archive |= log[i].path.ends_with(".tar.gz");
    }
    return s;
  }
};

http::ClientOptions client_options() {
  return {.user_agent = "Trovana/1.58.0 (OTA)",
          .timeout = std::chrono::seconds(300),
          .connect_timeout = std::chrono::seconds(15),
          .extra_ca_file = testing::TestCa::ca_file().string()};
}

struct Timed {
  double seconds = 0;
  Host::Sent sent;
};

// One install into a fresh copy of `base_ota` (copied outside the timing).
Timed install_once(Host& host, const stdfs::path& base_ota, const stdfs::path& ota, const std::string& key,
                   const ota::PointerBundle& bundle, bool delta, const std::string& previous) {
  stdfs::remove_all(ota);
  sh(fmt::format("cp -a '{}' '{}' && sync", base_ota.string(), ota.string()));
  http::Client client(client_options());
  const auto from = host.server.requests().size();
  const auto start = std::chrono::steady_clock::now();
  Status st;
  if (delta) {
    st = ota::install_bundle(client, ota, host.pointer_url(), bundle, key,
                             ota::LocalSources{.bundle_dirs = {ota / ota::bundle_dir_name(previous)}});
  } else {
    st = ota::install_archive(client, ota, host.pointer_url(), bundle, key);
  }
  Timed t;
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!st) die(fmt::format("install {}: {}", bundle.bundle_version, st.error()));
  t.sent = host.sent_since(from);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  double scale = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--runs") runs = std::stoi(argv[i + 1]);
    if (k == "--scale") scale = std::stod(argv[i + 1]);
  }
  char tmpl[] = "/tmp/trovana-bench-delta-XXXXXX";
  if (!::mkdtemp(tmpl)) die("mkdtemp");
  const stdfs::path work = tmpl;
  const auto pub = work / "pub";
  stdfs::create_directories(pub);
  const auto make_bundle = bench_data_dir() + "/bench/make-bundle.py";

  // 1.59.0; 1.60.0 = 1.59.0 with one script changed; 2.0.0 = another seed, every file different.
  sh(fmt::format("python3 '{}' '{}' --scale {} >/dev/null", make_bundle, (work / "www-1.59.0").string(), scale));
  sh(fmt::format("cp -a '{0}/www-1.59.0' '{0}/www-1.60.0'", work.string()));
  stdfs::path changed;
  for (const auto& e : stdfs::directory_iterator(work / "www-1.60.0/assets")) {
    if (e.path().extension() == ".js" && (changed.empty() || e.path() < changed)) changed = e.path();
  }
  sh(fmt::format("printf '\\n;globalThis.__release=\"1.60.0\";\\n' >> '{}'", changed.string()));
  sh(fmt::format("python3 '{}' '{}' --seed 2 --scale {} >/dev/null", make_bundle, (work / "www-2.0.0").string(),
                 scale));

  const auto b159 = publish_release(work / "www-1.59.0", "1.59.0", pub, "2030-01-01T00:00:00.000Z");
  const auto b160 = publish_release(work / "www-1.60.0", "1.60.0", pub, "2030-02-01T00:00:00.000Z");
  const auto b200 = publish_release(work / "www-2.0.0", "2.0.0", pub, "2030-03-01T00:00:00.000Z");
  Host host;
  host.serve(pub);
  auto pubkey = fs::read_file(kKeyDir + "/bundle-signing.dev.pub.b64");
  if (!pubkey) die(pubkey.error());
  const std::string key = pubkey->substr(0, 44);

  // The OTA directory every install starts from: 1.59.0 installed from its archive.
  const auto base_ota = work / "base-ota";
  {
    http::Client client(client_options());
    if (auto st = ota::install_archive(client, base_ota, host.pointer_url(), b159, key); !st) die(st.error());
  }
  std::size_t files = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(work / "www-1.60.0")) files += e.is_regular_file();
  fmt::print("bundle: {} files; archives: 1.60.0 {:.2f} MB, 2.0.0 {:.2f} MB; changed script {} ({} bytes)\n", files,
             b160.size / 1e6, b200.size / 1e6, stdfs::relative(changed, work / "www-1.60.0").string(),
             stdfs::file_size(changed));

  struct Series {
    std::vector<double> delta, full;
    Host::Sent delta_sent, full_sent;
  };
  auto measure = [&](const ota::PointerBundle& b) {
    Series s;
    for (int i = 0; i < runs; ++i) {
      // Alternate which way goes first, so neither always meets a warmer cache.
      for (bool delta : i % 2 ? std::vector<bool>{false, true} : std::vector<bool>{true, false}) {
        auto t = install_once(host, base_ota, work / "ota", key, b, delta, b159.bundle_version);
        (delta ? s.delta : s.full).push_back(t.seconds);
        (delta ? s.delta_sent : s.full_sent) = t.sent;
      }
    }
    return s;
  };

  auto one = measure(b160);
  fmt::print(
      "(a) one script changed: delta path sent {} bytes in {} requests ({} objects, {} gzip-encoded), the archive "
      "is {} bytes: ratio {:.4f} ({:.2f}%)\n",
      one.delta_sent.bytes, one.delta_sent.requests, one.delta_sent.objects, one.delta_sent.gzip, b160.size,
      double(one.delta_sent.bytes) / double(b160.size), 100.0 * one.delta_sent.bytes / b160.size);
  fmt::print("    install time delta / archive: median {:.1f} ms / {:.1f} ms, ratio {:.3f} ({} runs each)\n",
             1e3 * median(one.delta), 1e3 * median(one.full), median(one.delta) / median(one.full), runs);
  if (one.delta_sent.archive) die("the one-script release was installed from its archive");

  auto all = measure(b200);
  fmt::print("(b) every file changed: the install took the {} ({} bytes in {} requests, {} objects)\n",
             all.delta_sent.archive && all.delta_sent.objects == 0 ? "archive" : "DELTA PATH",
             all.delta_sent.bytes, all.delta_sent.requests, all.delta_sent.objects);
  fmt::print("    install time / archive install: median {:.1f} ms / {:.1f} ms, ratio {:.3f} ({} runs each)\n",
             1e3 * median(all.delta), 1e3 * median(all.full), median(all.delta) / median(all.full), runs);
  stdfs::remove_all(work);
  return 0;
}
