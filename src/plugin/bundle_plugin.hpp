#pragma once
// The program's own shell plugin "trovana": it keeps the web bundle current over the air. This is
// its wiring: the shared plugin state, the asset overlay in front of the embedded provider, and the
// service with its hooks, commands and background worker.
#include <memory>

#include "app/assets/provider.hpp"
#include "plugin/ota/plugin_state.hpp"
#include "shell/service.hpp"

namespace trovana::config {
struct AppConfig;
}

namespace trovana::plugin {

inline constexpr std::string_view kServiceName = "trovana";
inline constexpr std::string_view kPluginLogTarget = "trovana_plugin";

// The plugin's settings from the compiled-in configuration, the embedded bundle's metadata and the
// address of latest.json (both worked out by the application at start).
[[nodiscard]] ota::PluginSettings settings_from_config(const config::AppConfig& config,
                                                       ota::BundleMeta embedded, std::string pointer_url);

// What the application puts in place before the shell is built: the shared state, and the asset
// provider every web file goes through (the overlay in front of `embedded_provider`).
struct BundlePlugin {
  std::shared_ptr<ota::PluginState> state;
  std::shared_ptr<assets::AssetProvider> assets;
};
// `embedded_files`, the table behind `embedded_provider`, lets updates reuse its files.
[[nodiscard]] BundlePlugin make_bundle_plugin(const config::AppConfig& config, ota::BundleMeta embedded,
                                              std::string pointer_url,
                                              std::shared_ptr<assets::AssetProvider> embedded_provider,
                                              const assets::EmbeddedAssetTable* embedded_files = nullptr);

// The service registered as "trovana".
[[nodiscard]] shell::Service make_trovana_service(std::shared_ptr<ota::PluginState> state);

// The answer of ota_status, keys in their fixed order.
[[nodiscard]] json::Json ota_status(ota::PluginState& state);

// Replays the start decision's notes into the log (the worker does this once logging is set up).
void replay_notes(ota::PluginState& state);

}  // namespace trovana::plugin
