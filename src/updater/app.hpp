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

// What the updater service and the loop build each updater from, read once by the program.
struct UpdaterSetup {
  Settings settings;
  Updater::Options options;
};
[[nodiscard]] Result<UpdaterSetup> updater_setup(const config::AppConfig& config);

// A new updater from the setup (built afresh for every check).
[[nodiscard]] Result<Updater> configured_updater(const UpdaterSetup& setup);

// What the loop shows the user, handed in by the program: the question box and the opener of the
// download page (both belong to the desktop, which the updater does not include).
struct LoopUi {
  std::function<Result<bool>(const DialogTexts& texts)> ask;
  OpenUrlFn open_url;
};

// The loop's dependencies in the running application: the configured updater, the handed-in
// question box and opener, the restart, plain sleeps on the loop's worker.
[[nodiscard]] LoopDeps app_loop_deps(shell::App& app, UpdaterSetup setup, LoopUi ui);

// Starts the loop of the application's setup step on a blocking worker and returns at once.
void start_update_loop(shell::App& app, UpdaterSetup setup, LoopUi ui);

// The `updater` service. Its commands (check, download, install, download_and_install) answer,
// but no window is granted them.
[[nodiscard]] shell::Service make_updater_service(UpdaterSetup setup);

}  // namespace trovana::updater
