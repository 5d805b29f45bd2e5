#pragma once
// The program's configuration, fixed when it is built (see CMakeLists.txt for the deployment values
// a variant may set). Nothing here is read from a file at run time.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace trovana::config {

struct WindowConfig {
  std::string_view label;
  std::string_view url;  // path on the app scheme
  std::string_view title;
  int width, height;
  int min_width, min_height;
  bool center, resizable, maximizable, minimizable, closable;
  bool focus, visible, decorations, drag_drop_enabled;
  bool fullscreen, maximized, always_on_top, skip_taskbar;
  bool zoom_hotkeys_enabled, incognito;
};

// One directive of the page security policy: its sources as one space-separated text.
struct CspDirective {
  std::string_view name;
  std::string_view sources;
};

struct AppConfig {
  // Identity
  std::string_view product_name;     // "Trovana Global"
  std::string_view executable_name;  // "trovana-global"
  std::string_view version;          // "1.58.0"
  std::string_view identifier;       // "dev.quillmark.trovana.global"
  // How this build was packaged: "appimage", "deb", ... or "unknown" when no packaging step set it.
  // Chosen at build time (TROVANA_BUNDLE_TYPE); the self-updater asks for this bundle's release.
  std::string_view bundle_type;
  std::string_view authors;
  std::string_view description;
  std::string_view channel;  // release channel of the web bundle updates

  WindowConfig main_window;

  std::span<const CspDirective> csp;
  std::span<const std::string_view> csp_exempt;  // directives never extended with nonces/hashes

  std::string_view frontend_dist;  // web bundle directory compiled in
  std::string_view dev_url;        // kept for completeness; not used by any build
  std::span<const std::string_view> icons;

  // Deployment values
  std::string_view media_host;  // bundle host and update host; may carry ":port"
  std::string_view api_hosts[2];
  std::string_view analytics_ingest_host;
  std::string_view analytics_assets_host;
  std::string_view download_page;
  std::string_view bundle_pubkey;   // 44 characters of base64: Ed25519 key that signs bundles
  std::string_view updater_pubkey;  // 152 characters of base64: minisign public key file
  std::string_view extra_ca_file;   // CA file trusted besides the system store (test builds only)

  // Service settings, as JSON texts handed to the services at set-up.
  std::string_view deep_link_settings;
  std::string_view updater_settings;

  // Timings. Releases use the documented values; test variants shorten some of them at build time.
  struct Timings {
    std::uint32_t ota_worker_delay_s;      // 5
    std::uint32_t ota_worker_period_s;     // 3600
    std::uint32_t ota_ready_timeout_s;     // 15
    std::uint32_t http_timeout_s;          // 300
    std::uint32_t http_connect_timeout_s;  // 15
    std::uint32_t updater_first_wait_s;    // 10
    std::uint32_t updater_period_s;        // 21600
  } timings;

  // Release builds (the release preset): the web inspector stays closed. Development and test
  // builds open it on request.
  bool release_build;

};

[[nodiscard]] const AppConfig& app_config();

// "https://" + media host + "/trovana-production-catalog/ota/" + channel + "/latest.json"
[[nodiscard]] std::string pointer_url(const AppConfig& c);
// "https://" + media host + "/trovana-production-catalog/downloads/linux/global/update.json"
[[nodiscard]] std::string updater_endpoint(const AppConfig& c);
// The policy sources of one directive, or empty when it is not configured.
[[nodiscard]] std::string_view csp_sources(const AppConfig& c, std::string_view directive);

}  // namespace trovana::config
