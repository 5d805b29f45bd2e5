#pragma once
// The self-updater in the running application: the update loop's start and the `updater` service.
#include "shell/service.hpp"
#include "updater/loop.hpp"
#include "updater/updater.hpp"

namespace trovana::config {
struct AppConfig;
}

namespace trovana::updater {

// The updater's request settings from the compiled-in configuration.
[[nodiscard]] Updater::Options updater_options(const config::AppConfig& config);

// A new updater from the configured settings (built afresh for every check).
[[nodiscard]] Result<Updater> configured_updater(const config::AppConfig& config);

// The loop's dependencies in the running application: the configured updater, the message box on
// the main loop, the restart, plain sleeps on the loop's worker.
[[nodiscard]] LoopDeps app_loop_deps(shell::App& app, OpenUrlFn open_url);

// Starts the update loop of the application's setup step, with the desktop's opener for the
// download page.
void start_update_loop(shell::App& app);

// The `updater` service. Its commands (check, download, install, download_and_install) answer,
// but no window is granted them.
[[nodiscard]] shell::Service make_service();

}  // namespace trovana::updater
