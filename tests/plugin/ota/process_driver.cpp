// One process of the program as far as the OTA directory goes, for the two-process test: runs the
// start decision on a data directory, reports it, then runs update checks on request.
//
//   ota_process_driver DATA_DIR TRUSTED_KEY_B64
//
// Prints "served VERSION owner yes|no" (VERSION "embedded" for the embedded bundle) once decided,
// then reads commands, one per line: "check" runs a forced update check and prints "check: " and
// its outcome, or "check failed: " and its error; "ready" reports the page ready (bundle_ready)
// and prints "ready". The end of input ends the process.
#include <iostream>
#include <memory>
#include <string>
#include <variant>

#include "plugin/ota/check.hpp"
#include "plugin/ota/decide.hpp"
#include "plugin/ota/plugin_state.hpp"

int main(int argc, char** argv) {
  using namespace trovana::ota;
  if (argc != 3) {
    std::cerr << "usage: ota_process_driver DATA_DIR TRUSTED_KEY_B64\n";
    return 2;
  }
  PluginSettings settings;
  settings.embedded = BundleMeta{"4.0.0", "2030-01-01T00:00:00.000Z"};
  settings.app_version = "1.58.0";
  settings.channel = "production-global";
  settings.trusted_key = argv[2];
  // No pointer URL: a check that gets as far as the network stops at the URL rule.
  auto plugin = std::make_shared<PluginState>(std::move(settings));

  const ServedBundle& served = decide(*plugin, std::filesystem::path(argv[1]));
  const auto* downloaded = std::get_if<DownloadedBundle>(&served);
  // The decision's notes go to standard error, where a failing test shows them.
  for (const auto& note : plugin->take_notes()) std::cerr << "ota_process_driver: " << note << std::endl;
  std::cout << "served " << (downloaded ? downloaded->slot.version : "embedded") << " owner "
            << (plugin->owns_ota_dir() ? "yes" : "no") << std::endl;

  const CheckContext context = plugin_check_context(plugin, trovana::http::ClientOptions{});
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "ready") {
      confirm(*plugin);
      std::cout << "ready" << std::endl;
    }
    if (line != "check") continue;
    auto outcome = check_for_update(context, true);
    if (outcome) {
      std::cout << "check: " << *outcome << std::endl;
    } else {
      std::cout << "check failed: " << outcome.error() << std::endl;
    }
  }
  return 0;
}
