#include "plugin/bundle_plugin.hpp"

#include <thread>

#include "app/config.hpp"
#include "common/log.hpp"
#include "plugin/ota/check.hpp"
#include "plugin/ota/decide.hpp"
#include "plugin/ota/overlay.hpp"
#include "plugin/ota/store.hpp"
#include "shell/tasks.hpp"

namespace trovana::plugin {

using json::Json;

ota::PluginSettings settings_from_config(const config::AppConfig& config, ota::BundleMeta embedded,
                                         std::string pointer_url) {
  ota::PluginSettings s;
  s.embedded = std::move(embedded);
  s.app_version = std::string(config.version);
  s.channel = std::string(config.channel);
  s.pointer_url = std::move(pointer_url);
  s.trusted_key = std::string(config.bundle_pubkey);
  s.enabled = true;
  s.ready_timeout = std::chrono::seconds(config.timings.ota_ready_timeout_s);
  s.worker_delay = std::chrono::seconds(config.timings.ota_worker_delay_s);
  s.worker_period = std::chrono::seconds(config.timings.ota_worker_period_s);
  return s;
}

BundlePlugin make_bundle_plugin(const config::AppConfig& config, ota::BundleMeta embedded,
                                std::string pointer_url,
                                std::shared_ptr<assets::AssetProvider> embedded_provider,
                                const assets::EmbeddedAssetTable* embedded_files) {
  auto settings = settings_from_config(config, std::move(embedded), std::move(pointer_url));
  settings.embedded_files = embedded_files;
  auto state = std::make_shared<ota::PluginState>(std::move(settings));
  auto overlay = std::make_shared<ota::AssetOverlay>(std::move(embedded_provider), state);
  return BundlePlugin{std::move(state), std::move(overlay)};
}

Json ota_status(ota::PluginState& state) {
  const auto& s = state.settings;
  const ota::ServedBundle* served = state.served.get();
  const auto* downloaded = served ? std::get_if<ota::DownloadedBundle>(served) : nullptr;

  Json pending = nullptr;
  Json last_check = nullptr;
  {
    std::lock_guard lock(state.state_mutex);
    if (state.state.pending) {
      if (const auto* slot = std::get_if<ota::Slot>(&*state.state.pending)) {
        pending = slot->version;
      } else {
        pending = s.embedded.bundle_version;
      }
    }
    if (state.state.last_check != 0) last_check = state.state.last_check;
  }

  Json out = Json::object();
  out["nativeApiLevel"] = ota::kNativeApiLevel;
  out["appVersion"] = s.app_version;
  out["channel"] = s.channel;
  out["enabled"] = s.enabled;
  out["bundleVersion"] = downloaded ? downloaded->slot.version : s.embedded.bundle_version;
  out["createdAt"] = downloaded ? downloaded->slot.created_at : s.embedded.created_at;
  out["ota"] = downloaded != nullptr;
  out["embeddedVersion"] = s.embedded.bundle_version;
  out["pending"] = std::move(pending);
  out["lastCheck"] = std::move(last_check);
  return out;
}

void replay_notes(ota::PluginState& state) {
  for (const auto& note : state.take_notes()) log::info(ota::kLogTarget, "{}", note);
}

namespace {

// The HTTP settings of update checks: "Trovana/<version> (OTA)", the configured time limits, ten
// redirects and the configured extra CA file.
http::ClientOptions check_http(const config::AppConfig& config) {
  return ota::check_http_options(config.version, config.timings.http_timeout_s,
                                 config.timings.http_connect_timeout_s, config.extra_ca_file);
}

// The background worker: runs until the process ends.
void worker_main(std::shared_ptr<ota::PluginState> state, http::ClientOptions http) {
  std::this_thread::sleep_for(state->settings.worker_delay);
  // Logging is set up by now; the start decision's notes were logged before it was.
  replay_notes(*state);
  // The periodic update checks run from here on, every worker_period (the first one forced when no
  // check was attempted yet).
  ota::run_periodic_checks(ota::plugin_check_context(state, std::move(http)), state->settings.worker_period);
}

Status setup(shell::App& app, const std::shared_ptr<ota::PluginState>& state) {
  std::optional<std::filesystem::path> data_dir;
  if (auto dir = app.app_data_dir()) {
    data_dir = std::move(*dir);
  } else {
    log::error(kPluginLogTarget, "OTA: no app data directory: {}", dir.error());
  }
  (void)ota::decide(*state, data_dir);
  (void)app.manage(state);
  if (state->settings.enabled) std::thread(worker_main, state, check_http(app.config())).detach();
  return {};
}

}  // namespace

shell::Service make_trovana_service(std::shared_ptr<ota::PluginState> state) {
  shell::Service service;
  service.name = std::string(kServiceName);
  service.setup = [state](shell::App& app) { return setup(app, state); };
  service.on_page_load = [state](shell::App&, const shell::PageLoadEvent& event) {
    if (event.finished) (void)ota::arm_watchdog(state);
  };
  // Resumed and focus events start an update check when one is due; that check lives with the
  // update check itself.
  service.on_run_event = [state](shell::App& app, shell::RunEvent event, const std::string&) {
    if (event != shell::RunEvent::Resumed && event != shell::RunEvent::WindowFocused) return;
    (void)ota::check_on_event(ota::plugin_check_context(state, check_http(app.config())));
  };
  // Commands find the state the setup hook registered (the first one registered wins).
  service.commands.emplace("ota_status", [](shell::App& app, shell::Invocation call) {
    auto registered = app.state<ota::PluginState>();
    if (!registered) return call.reply.reject("state not managed for field `state` on command `ota_status`");
    call.reply.resolve(ota_status(*registered));
  });
  service.commands.emplace("bundle_ready", [](shell::App& app, shell::Invocation call) {
    auto registered = app.state<ota::PluginState>();
    if (!registered)
      return call.reply.reject("state not managed for field `state` on command `bundle_ready`");
    ota::confirm(*registered);
    call.reply.resolve(nullptr);
  });
  // The check runs on a blocking worker so that the command does not hold up other calls; a second
  // check while one runs answers "a check is already running" at once.
  service.commands.emplace("ota_check", [](shell::App& app, shell::Invocation call) {
    auto registered = app.state<ota::PluginState>();
    if (!registered) return call.reply.reject("state not managed for field `state` on command `ota_check`");
    app.tasks().spawn_blocking(
        [context = ota::plugin_check_context(registered, check_http(app.config())), reply = call.reply] {
          reply.settle(ota::check_for_update(context, true));
        });
  });
  return service;
}

}  // namespace trovana::plugin
