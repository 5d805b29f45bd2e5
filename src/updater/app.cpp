/*
 * Connects the updater to the shell. It builds updater options and settings from the app config,
 * gives the background update loop its callbacks, and offers check, download, install and
 * download_and_install commands to the page. The parsed setup sits in a shared, immutable Result,
 * so every callback and command builds a fresh Updater from it and reports the same setup error.
 * Network and file work runs on blocking workers, and only the restart is posted to the main loop.
 * A download parks its staged file in a DownloadedRelease resource, and `install` takes that file
 * once through the resource's handle.
 */
#include "updater/app.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "app/config.hpp"
#include "common/log.hpp"
#include "shell/tasks.hpp"
#include "updater/install.hpp"

namespace trovana::updater {

namespace {

// A stalled download must not hold up the loop for good; an hour is ample for a release file.
constexpr std::chrono::seconds kDownloadTimeout{3600};

// The AppImage to install over: APPIMAGE, read afresh (a restart and an install that follow each
// other name the same file).
Result<std::string> install_target() {
  const char* appimage = std::getenv("APPIMAGE");
  if (appimage == nullptr) return fail("not running as an AppImage: APPIMAGE is not set");
  // An empty value is refused here, though app_loop_deps treats a present but empty APPIMAGE as an
  // AppImage run.
  if (*appimage == '\0') return fail("not running as an AppImage: APPIMAGE is empty");
  return std::string(appimage);
}

// Staged releases that a process ended mid-download left beside the AppImage.
void tidy_beside_appimage() {
  // Without a target there is nowhere to look, so nothing is removed or logged.
  auto target = install_target();
  if (!target) return;
  if (const std::size_t n = remove_abandoned_releases(*target); n > 0) {
    log::info(kLogTarget, "removed {} unfinished download(s) left beside {}", n, *target);
  }
}

json::Json describe(const Update& u) {
  // A missing date or set of notes becomes JSON null; the notes go out under "body".
  return json::Json{{"currentVersion", u.current_version},
                    {"version", u.version},
                    {"date", u.date ? json::Json(*u.date) : json::Json()},
                    {"body", u.notes ? json::Json(*u.notes) : json::Json()},
                    {"rawJson", u.raw}};
}

// A downloaded and verified release held for `install`, in its file beside the AppImage.
struct DownloadedRelease : shell::Resource {
  Update update;
  // Guards `file`, so two concurrent installs of the same handle cannot both take it.
  std::mutex mutex;
  std::optional<StagedRelease> file;  // taken by the install
};

// Runs `work` on a blocking worker and answers the call with its result.
void answer_on_worker(shell::App& app, shell::Invocation call,
                      std::function<Result<json::Json>(shell::App&, const json::Json&)> work) {
  // `app` is captured by reference and must outlive the task; the reply is settled once, by settle
  // or by reject if `work` throws.
  app.tasks().spawn_blocking([&app, call = std::move(call), work = std::move(work)] {
    try {
      call.reply.settle(work(app, call.args));
    } catch (const std::exception& e) {
      call.reply.reject(e.what());
    }
  });
}

using SharedSetup = std::shared_ptr<const Result<UpdaterSetup>>;

Result<Updater> updater_from(const SharedSetup& setup) {
  // A failed setup is reported again as its own error message, and a good one builds a fresh
  // Updater on each call.
  if (!*setup) return fail((*setup).error());
  return configured_updater(**setup);
}

Result<std::optional<Update>> check_configured(const SharedSetup& setup) {
  auto updater = updater_from(setup);
  if (!updater) return fail(updater.error());
  return updater->check();
}

}  // namespace

ProgressFeed::ProgressFeed(ProgressView view, Language language, std::chrono::milliseconds interval)
    : view_(std::move(view)), language_(language), interval_(interval) {}

void ProgressFeed::on_chunk(std::size_t chunk, std::optional<std::uint64_t> total) {
  // received_ accumulates across chunks. The first chunk always reports; later ones are dropped
  // within `interval` of the last report, except the chunk reaching `total`. With a total of 1000,
  // a 100 ms interval and 100-byte chunks every 10 ms, the first chunk reports and the tenth
  // reports because it reaches 1000.
  received_ += chunk;
  const auto now = std::chrono::steady_clock::now();
  const bool complete = total && received_ >= *total;
  if (last_ && now - *last_ < interval_ && !complete) return;
  last_ = now;
  if (!view_.update) return;
  std::optional<double> fraction;
  // With an unknown or zero total there is no fraction; otherwise it is capped at 1.
  if (total && *total > 0) fraction = std::min(1.0, static_cast<double>(received_) / static_cast<double>(*total));
  view_.update(fraction, progress_text(language_, received_, total));
}

Updater::Options updater_options(const config::AppConfig& config) {
  Updater::Options o;
  o.current_version = std::string(config.version);
  o.bundle_type = config.bundle_type;
  o.client.extra_ca_file = std::string(config.extra_ca_file);
  // Both HTTP timeouts are given in seconds in the config; downloads get the fixed hour instead.
  o.client.connect_timeout = std::chrono::seconds(config.timings.http_connect_timeout_s);
  o.client.timeout = std::chrono::seconds(config.timings.http_timeout_s);
  o.download_timeout = kDownloadTimeout;
  // trovana-publish always signs the version; a signature without one could be replayed under any
  // newer version number.
  o.signed_version = minisign::SignedVersion::Required;
  return o;
}

Result<UpdaterSetup> updater_setup(const config::AppConfig& config) {
  // A strict parse; its errors are prefixed with "updater settings:".
  auto parsed = json::parse_strict(config.updater_settings);
  if (!parsed) return fail("updater settings: {}", parsed.error());
  // The updater's own messages ("Updater does not have any endpoints set.") as they are.
  auto settings = parse_settings(*parsed);
  if (!settings) return fail(settings.error());
  return UpdaterSetup{std::move(*settings), updater_options(config)};
}

Result<Updater> configured_updater(const UpdaterSetup& setup) {
  return Updater::build(setup.settings, setup.options);
}

LoopDeps app_loop_deps(shell::App& app, Result<UpdaterSetup> setup, LoopUi ui) {
  const config::AppConfig& config = app.config();
  // Check and install share one immutable setup, while `restart` keeps `app` by reference, so the
  // App must outlive the loop.
  auto shared = std::make_shared<const Result<UpdaterSetup>>(std::move(setup));
  LoopDeps d;
  d.check = [shared] {
    // Each scheduled check first clears partial downloads beside the AppImage.
    tidy_beside_appimage();
    return check_configured(shared);
  };
  d.env = &process_env;
  // Present, even empty, makes this an AppImage run.
  if (const char* appimage = std::getenv("APPIMAGE")) d.appimage = std::string(appimage);
  d.can_replace = [](const std::string& appimage) { return check_replaceable(appimage); };
  d.ask = std::move(ui.ask);
  // Without a progress UI the install runs silently. With one, the view is closed after the
  // install whether it succeeded or failed, and the feed's cancelled flag can stop the download.
  d.install = [shared, show_progress = std::move(ui.show_progress)](const Update& update) -> Status {
    auto updater = updater_from(shared);
    if (!updater) return fail(updater.error());
    auto target = install_target();
    if (!target) return fail(target.error());
    if (!show_progress) return updater->download_and_install(update, *target, {}, {});
    const Language language = dialog_language(&process_env);
    ProgressView view = show_progress(progress_texts(language, update.version));
    // Copied before `view` is moved into the feed.
    const auto close = view.close;
    ProgressFeed feed(std::move(view), language);
    auto ok = updater->download_and_install(
        update, *target, [&feed](std::size_t n, std::optional<std::uint64_t> total) { feed.on_chunk(n, total); },
        {}, [&feed] { return feed.cancelled(); });
    if (close) close();
    return ok;
  };
  d.open_url = std::move(ui.open_url);
  // The shell's restart touches the windows, so it runs on the main loop; this worker just waits
  // for the process to end.
  d.restart = [&app] { app.run_on_main([&app] { app.restart(); }); };
  // Sleeps on the loop's worker thread, not on the main loop.
  d.sleep = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  d.download_page = std::string(config.download_page);
  d.first_wait = std::chrono::seconds(config.timings.updater_first_wait_s);
  d.period = std::chrono::seconds(config.timings.updater_period_s);
  return d;
}

void start_update_loop(shell::App& app, Result<UpdaterSetup> setup, LoopUi ui) {
  LoopDeps deps = app_loop_deps(app, std::move(setup), std::move(ui));
  // The loop owns its dependencies and runs on a blocking worker for as long as run_loop keeps
  // going.
  app.tasks().spawn_blocking([deps = std::move(deps)] { run_loop(deps); });
}

shell::Service make_updater_service(Result<UpdaterSetup> setup) {
  auto shared = std::make_shared<const Result<UpdaterSetup>>(std::move(setup));
  shell::Service s;
  s.name = "updater";
  s.commands["check"] = [shared](shell::App& app, shell::Invocation call) {
    answer_on_worker(app, std::move(call), [shared](shell::App&, const json::Json&) -> Result<json::Json> {
      auto found = check_configured(shared);
      if (!found) return fail(found.error());
      return *found ? describe(**found) : json::Json();
    });
  };
  s.commands["download"] = [shared](shell::App& app, shell::Invocation call) {
    answer_on_worker(app, std::move(call), [shared](shell::App& a, const json::Json&) -> Result<json::Json> {
      auto updater = updater_from(shared);
      if (!updater) return fail(updater.error());
      // Checks again instead of trusting an earlier check, then stages the file beside the current
      // AppImage and answers with its handle and version.
      auto found = updater->check();
      if (!found) return fail(found.error());
      if (!*found) return fail("no update available");
      auto target = install_target();
      if (!target) return fail(target.error());
      auto file = updater->download(**found, *target, {}, {});
      if (!file) return fail(file.error());
      auto release = std::make_shared<DownloadedRelease>();
      release->update = std::move(**found);
      release->file.emplace(std::move(*file));
      // The version is copied before the release is handed to the resource table.
      const std::string version = release->update.version;
      const auto id = a.resources().add(release);
      return json::Json{{"rid", id}, {"version", version}};
    });
  };
  s.commands["install"] = [](shell::App& app, shell::Invocation call) {
    answer_on_worker(app, std::move(call), [](shell::App& a, const json::Json& args) -> Result<json::Json> {
      auto r = json::ObjectReader::of(args);
      if (!r) return fail(r.error());
      // The handle must fit a uint32, as with resources close.
      auto rid = r->u32("rid");
      if (!rid) return fail(rid.error());
      auto release = a.resources().get_as<DownloadedRelease>(*rid);
      if (!release) return fail("no downloaded release with handle {}", *rid);
      auto target = install_target();
      if (!target) return fail(target.error());
      std::optional<StagedRelease> file;
      {
        std::lock_guard lock(release->mutex);
        // The swap empties the resource's slot under the lock, so a second install of the same
        // handle fails at the next check instead of installing twice.
        file.swap(release->file);
      }
      if (!file) return fail("the release with handle {} is being installed already", *rid);
      (void)a.resources().close(*rid);
      // Staged beside the AppImage found at download time; the install needs that same directory.
      if (auto ok = install_appimage(*target, std::move(*file)); !ok) return fail(ok.error());
      return json::Json();
    });
  };
  s.commands["download_and_install"] = [shared](shell::App& app, shell::Invocation call) {
    // Check, download and install in one step, with no resource; answers null on success.
    answer_on_worker(app, std::move(call), [shared](shell::App&, const json::Json&) -> Result<json::Json> {
      auto updater = updater_from(shared);
      if (!updater) return fail(updater.error());
      auto target = install_target();
      if (!target) return fail(target.error());
      auto found = updater->check();
      if (!found) return fail(found.error());
      if (!*found) return fail("no update available");
      if (auto ok = updater->download_and_install(**found, *target, {}, {}); !ok) {
        return fail(ok.error());
      }
      return json::Json();
    });
  };
  return s;
}

}  // namespace trovana::updater
