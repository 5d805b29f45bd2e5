// Benchmark, run by hand: one self-update install through the updater (download, verification,
// install over a stand-in AppImage), as its own process, so that a whole-process timer can report
// its peak memory. Prints the peak resident size (VmHWM) at the end as well.
//
//   bench_appimage_install URL SIGNATURE_FILE TARGET_DIR
//
// URL: the release file on a loopback server started for the run (see README.md); SIGNATURE_FILE:
// minisign's .minisig for it, signed with the development key and "version:1.59.0"; TARGET_DIR: where
// the stand-in AppImage is made and replaced.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "common/crypto.hpp"
#include "common/fs.hpp"
#include "updater/updater.hpp"

namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

long peak_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace trovana;
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_appimage_install URL SIGNATURE_FILE TARGET_DIR\n");
    return 2;
  }
  const std::filesystem::path source(TROVANA_SOURCE_DIR);
  std::string pubkey = read_all(source / "dev-keys-NOT-FOR-RELEASE" / "native-update.dev.pub.b64");
  while (!pubkey.empty() && (pubkey.back() == '\n' || pubkey.back() == '\r')) pubkey.pop_back();
  updater::Settings settings{{"https://update.invalid/update.json"}, pubkey};
  updater::Updater::Options options;
  options.current_version = "1.58.0";
  auto u = updater::Updater::build(std::move(settings), std::move(options));
  if (!u) {
    std::fprintf(stderr, "%s\n", u.error().c_str());
    return 1;
  }
  const std::filesystem::path target = std::filesystem::path(argv[3]) / "Trovana.AppImage";
  std::ofstream(target) << "old AppImage";
  std::filesystem::permissions(target, std::filesystem::perms(0755));
  updater::Update update;
  update.current_version = "1.58.0";
  update.version = "1.59.0";
  update.download_url = argv[1];
  update.signature = crypto::base64_encode(read_all(argv[2]));
  std::uint64_t received = 0;
  auto ok = u->download_and_install(
      update, target, [&](std::size_t n, std::optional<std::uint64_t>) { received += n; }, {});
  if (!ok) {
    std::fprintf(stderr, "install failed: %s\n", ok.error().c_str());
    return 1;
  }
  fmt::print("installed {} bytes, peak resident {} KiB\n", received, peak_kib());
  return 0;
}
