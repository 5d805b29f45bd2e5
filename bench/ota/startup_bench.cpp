// The part of start-up the bundle plugin adds: the start decision, which on a downloaded bundle
// verifies every file before serving it. Run once with a data directory holding an installed bundle
// and once with an empty one (the embedded bundle) to see the extra cost.
// Usage: ota_startup_bench DATA_DIR PUBLIC_KEY_BASE64
#include <chrono>
#include <cstdio>
#include <memory>

#include "plugin/ota/decide.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DATA_DIR PUBLIC_KEY_BASE64\n", argv[0]);
    return 2;
  }
  using namespace trovana::ota;
  PluginSettings settings;
  settings.embedded = {"1.58.0+local", "2026-10-09T14:45:00.031Z"};
  settings.app_version = "1.58.0";
  settings.channel = "production-global";
  settings.trusted_key = argv[2];
  auto state = std::make_shared<PluginState>(std::move(settings));
  auto started = std::chrono::steady_clock::now();
  const ServedBundle& served = decide(*state, std::filesystem::path(argv[1]));
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  const auto* downloaded = std::get_if<DownloadedBundle>(&served);
  std::printf("%s in %.2f ms\n", downloaded ? downloaded->slot.version.c_str() : "embedded", ms);
  return 0;
}
