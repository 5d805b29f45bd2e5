#pragma once
// The self-updater in the running application: the update loop's start and the `updater` service.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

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

// A window that shows one download's progress. Every member may be called from any thread.
struct ProgressView {
  // The share received (nothing when the length is unknown) and the text to show with it.
  std::function<void(std::optional<double> fraction, std::string text)> update;
  CancelFn cancelled;           // true once the user asked to stop
  std::function<void()> close;  // the download has ended, one way or the other
};

// What the loop shows the user, handed in by the program: the question box, the opener of the
// download page and the download's progress window (all belong to the desktop, which the updater
// does not include). Without `show_progress` the download runs without a window.
struct LoopUi {
  std::function<Result<bool>(const DialogTexts& texts)> ask;
  OpenUrlFn open_url;
  std::function<ProgressView(const ProgressTexts& texts)> show_progress;
};

// Reports a download to a progress view: a running total, at most every `interval` and once at the
// end of the body, so that a fast download does not flood the window's main loop.
class ProgressFeed {
 public:
  ProgressFeed(ProgressView view, Language language,
               std::chrono::milliseconds interval = std::chrono::milliseconds(100));
  void on_chunk(std::size_t chunk, std::optional<std::uint64_t> total);
  [[nodiscard]] bool cancelled() const { return view_.cancelled && view_.cancelled(); }
  [[nodiscard]] std::uint64_t received() const { return received_; }

 private:
  ProgressView view_;
  Language language_;
  std::chrono::milliseconds interval_;
  std::uint64_t received_ = 0;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

// The loop's dependencies in the running application: the configured updater, the handed-in
// question box and opener, the restart, plain sleeps on the loop's worker. A setup that failed
// (the configured settings are not valid) fails every pass with its error, which the loop logs:
// the program runs on without updates.
[[nodiscard]] LoopDeps app_loop_deps(shell::App& app, Result<UpdaterSetup> setup, LoopUi ui);

// Starts the loop of the application's setup step on a blocking worker and returns at once.
void start_update_loop(shell::App& app, Result<UpdaterSetup> setup, LoopUi ui);

// The `updater` service. Its commands (check, download, install, download_and_install) answer,
// but no window is granted them. With a failed setup each command answers with its error.
[[nodiscard]] shell::Service make_updater_service(Result<UpdaterSetup> setup);

}  // namespace trovana::updater
