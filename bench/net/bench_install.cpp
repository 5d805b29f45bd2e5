// Benchmark, run by hand: installing a bundle archive from a loopback server with install_bundle
// against the shell pipeline `curl | tee >(sha256sum) | tar xz` followed by `sha256sum` of every
// unpacked file, alternating the two in one run; and the peak memory of an install for two archive
// sizes. Prints ratios of medians.
//
//   bench_install [--scale S] [--big-random-mib N] [--runs N]
//
// make-bundle.py's bundles unpack to about 2.2 times their archive size, so the large archive is a
// --scale 1 bundle plus N MiB of incompressible files: about 120 MB that unpacks under 128 MiB.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/fs.hpp"
#include "plugin/ota/bundle.hpp"
#include "plugin/ota/delta.hpp"
#include "publish/publish.hpp"
#include "support/loopback_server.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace trovana;

struct Run {
  double seconds;
};

// Runs argv as a child process; its wall time.
Run run_child(const std::vector<std::string>& args) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "child failed: {}\n", args.back());
    std::exit(1);
  }
  return {secs};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string source_dir() {
  return TROVANA_SOURCE_DIR;
}
// The shared benchmark data (make-bundle.py); TROVANA_BENCH_DATA overrides the default.
std::string bench_data_dir() {
  const char* d = std::getenv("TROVANA_BENCH_DATA");
  return d ? d : "/work/shared";
}

struct Prepared {
  stdfs::path archive;
  ota::PointerBundle bundle;
  std::string bytes;
};

// A bundle made by make-bundle.py at `scale`, plus `random_mib` MiB of incompressible files in
// pieces of 2 MiB (so that a large archive still unpacks to less than the 128 MiB limit).
Prepared prepare(const stdfs::path& work, double scale, const std::string& version, int random_mib = 0) {
  auto www = work / ("www-" + version);
  if (std::system(fmt::format("python3 {}/bench/make-bundle.py '{}' --scale {} >/dev/null", bench_data_dir(),
                              www.string(), scale)
                      .c_str()) != 0) {
    fmt::print(stderr, "make-bundle.py failed\n");
    std::exit(1);
  }
  for (int i = 0; i < random_mib / 2; ++i) {
    auto blob = www / "blobs" / fmt::format("blob-{}.bin", i);
    stdfs::create_directories(blob.parent_path());
    if (std::system(fmt::format("head -c 2097152 /dev/urandom > '{}'", blob.string()).c_str()) != 0)
      std::exit(1);
  }
  auto key = fs::read_file(source_dir() + "/dev-keys-NOT-FOR-RELEASE/bundle-signing.dev.pem");
  Prepared p;
  p.archive = work / (version + ".tar.gz");
  auto packed =
      publish::pack({.www_dir = www, .bundle_version = version, .app_version = "1.58.0"}, *key, p.archive);
  if (!packed) {
    fmt::print(stderr, "pack: {}\n", packed.error());
    std::exit(1);
  }
  p.bundle = {.bundle_version = version,
              .created_at = packed->manifest.created_at,
              .url = version + ".tar.gz",
              .sha256 = packed->sha256,
              .size = packed->size,
              .native_api_level = 2};
  p.bytes = *fs::read_file(p.archive);
  return p;
}

// Peak resident memory of this process image in KiB (VmHWM starts afresh at exec, unlike the
// rusage figure, which keeps the forking parent's size).
long peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

int child_install(int argc, char** argv) {
  // child URL_DIR VERSION CREATED_AT SHA256 SIZE OTA_DIR PEAK_FILE
  if (argc != 9) return 2;
  ota::PointerBundle b{.bundle_version = argv[3],
                       .created_at = argv[4],
                       .url = std::string(argv[3]) + ".tar.gz",
                       .sha256 = argv[5],
                       .size = std::stoull(argv[6]),
                       .native_api_level = 2};
  auto pub = fs::read_file(source_dir() + "/dev-keys-NOT-FOR-RELEASE/bundle-signing.dev.pub.b64");
  std::string key = pub->substr(0, 44);
  http::Client client({.user_agent = "Trovana/1.58.0 (OTA)",
                       .timeout = std::chrono::seconds(300),
                       .connect_timeout = std::chrono::seconds(15)});
  auto st = ota::install_archive(client, argv[7], std::string(argv[2]) + "/latest.json", b, key);
  if (!st) {
    fmt::print(stderr, "install: {}\n", st.error());
    return 1;
  }
  std::ofstream(argv[8]) << peak_rss_kib();
  return 0;
}

long read_peak(const stdfs::path& file) {
  std::ifstream in(file);
  long v = -1;
  in >> v;
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "child") return child_install(argc, argv);
  double scale = 3.6;        // about a 20 MB archive
  int big_random_mib = 114;  // with make-bundle --scale 1: about a 120 MB archive, 127 MiB unpacked
  int runs = 7;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--scale") scale = std::stod(argv[i + 1]);
    if (k == "--big-random-mib") big_random_mib = std::stoi(argv[i + 1]);
    if (k == "--runs") runs = std::stoi(argv[i + 1]);
  }
  char tmpl[] = "/tmp/trovana-bench-net-XXXXXX";
  stdfs::path work = ::mkdtemp(tmpl);
  const std::string self = stdfs::read_symlink("/proc/self/exe").string();

  auto small = prepare(work, scale, "2.0.0");
  testing::LoopbackServer server;
  server.serve("/b/" + small.bundle.url, small.bytes);
  const std::string url = server.url("/b/" + small.bundle.url);
  fmt::print("archive {:.1f} MB (make-bundle --scale {})\n", small.bundle.size / 1e6, scale);

  std::vector<double> ours, pipeline;
  long small_rss = 0;
  for (int i = 0; i < runs; ++i) {
    auto dir = work / fmt::format("ota-{}", i);
    auto a = run_child({self, "child", server.url("/b"), small.bundle.bundle_version, small.bundle.created_at,
                        small.bundle.sha256, std::to_string(small.bundle.size), dir.string(),
                        (work / "peak").string()});
    ours.push_back(a.seconds);
    small_rss = std::max(small_rss, read_peak(work / "peak"));
    stdfs::remove_all(dir);

    auto out = work / fmt::format("tar-{}", i);
    stdfs::create_directories(out);
    auto script = fmt::format(
        "set -eo pipefail; curl -s '{0}' | tee >(sha256sum >/dev/null) | tar xz -C '{1}'; "
        "find '{1}' -type f -print0 | xargs -0 sha256sum >/dev/null",
        url, out.string());
    auto b = run_child({"/bin/bash", "-c", script});
    pipeline.push_back(b.seconds);
    stdfs::remove_all(out);
  }
  fmt::print("install_bundle / curl|tee|tar + sha256sum: median ratio {:.2f} ({} runs, alternating)\n",
             median(ours) / median(pipeline), runs);

  auto big = prepare(work, 1, "3.0.0", big_random_mib);
  server.serve("/b/" + big.bundle.url, big.bytes);
  long big_rss = 0;
  for (int i = 0; i < 3; ++i) {
    auto dir = work / fmt::format("ota-big-{}", i);
    (void)run_child({self, "child", server.url("/b"), big.bundle.bundle_version, big.bundle.created_at,
                     big.bundle.sha256, std::to_string(big.bundle.size), dir.string(),
                     (work / "peak").string()});
    big_rss = std::max(big_rss, read_peak(work / "peak"));
    stdfs::remove_all(dir);
  }
  fmt::print("peak memory of an install, {:.0f} MB archive / {:.0f} MB archive: ratio {:.2f}\n",
             big.bundle.size / 1e6, small.bundle.size / 1e6, double(big_rss) / double(small_rss));
  fmt::print(stderr, "(peak resident memory: {} KiB and {} KiB)\n", small_rss, big_rss);
  stdfs::remove_all(work);
  return 0;
}
