#include "main/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "app/assets/embedded.hpp"
#include "app/assets/serve.hpp"
#include "app/config.hpp"
#include "desktop/appdir.hpp"
#include "desktop/deep_link.hpp"
#include "desktop/dialog.hpp"
#include "desktop/logging.hpp"
#include "desktop/message_box.hpp"
#include "desktop/opener.hpp"
#include "desktop/progress_window.hpp"
#include "desktop/store.hpp"
#include "desktop/user_env.hpp"
#include "plugin/bundle_plugin.hpp"
#include "shell/shell.hpp"
#include "updater/app.hpp"
#include "updater/install.hpp"

namespace trovana::app {

namespace {

constexpr std::size_t kContextStack = 8u << 20;

// The window icon from the bundle's 32 x 32 icon; none when the bundle carries no such file.
std::shared_ptr<shell::Icon> load_icon(assets::AssetProvider& provider) {
  for (std::string_view path : {"/icons/32x32.png", "/icons/icon-32.png", "/favicon-32x32.png"}) {
    auto bytes = provider.get(assets::AssetPath(path));
    if (!bytes) continue;
    auto icon = shell::decode_icon(*bytes);
    if (icon && icon->width == 32 && icon->height == 32)
      return std::make_shared<shell::Icon>(std::move(*icon));
  }
  return nullptr;
}

Result<AppContext> make_context() {
  const auto& c = config::app_config();
  AppContext ctx;
  ctx.config = &c;
  ctx.provider = assets::make_embedded_provider();
  if (!ctx.provider) return fail("no embedded web bundle");
  ctx.package = PackageInfo{c.product_name, c.version, c.authors, c.description};
  ctx.icon = load_icon(*ctx.provider);
  return ctx;
}

[[noreturn]] void stop(std::string_view message, int status) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(nullptr);
  std::exit(status);
}

}  // namespace

Result<AppContext> build_context() {
  struct Job {
    Result<AppContext> result = fail("the context thread ended without a result");
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          j->result = make_context();
        } catch (const std::exception& e) {
          j->result = fail("{}", e.what());
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) stop("unable to create thread with 8MiB stack", 101);
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

void run(std::vector<std::string> args) {
  // First of all, while no other thread runs and before WebKit starts a helper: an AppDir's WebKit
  // finds its helpers relative to the working directory.
  if (auto entered = desktop::enter_own_appdir(); !entered)
    stop(fmt::format("error while running Trovana: {}", entered.error()), 1);

  // The compiled-in context: configuration, embedded bundle, window icon.
  auto context = build_context();
  if (!context) stop(fmt::format("failed to build the application context: {}", context.error()), 101);
  const config::AppConfig& cfg = *context->config;

  // What the bundle plugin compares updates with: the embedded bundle's metadata and the address of
  // this channel's latest.json.
  ota::BundleMeta embedded =
      ota::embedded_meta(context->provider->get(assets::AssetPath("/trovana-bundle.json")), cfg.version);
  std::string pointer = config::pointer_url(cfg);

  // The provider every web file goes through from here on: the bundle plugin's overlay in front
  // of the embedded bundle.
  auto bundle_plugin = plugin::make_bundle_plugin(cfg, embedded, std::move(pointer), context->provider,
                                                  &assets::embedded_asset_table());
  std::shared_ptr<assets::AssetProvider> provider = bundle_plugin.assets;

  // The shell, with this run's command key.
  shell::ShellOptions options;
  options.config = &cfg;
  options.args = std::move(args);
  options.serve = [provider, &cfg](std::string_view url) { return assets::serve(url, *provider, cfg); };
  options.on_windows_created = [provider](shell::App& app) { provider->setup(app); };
  if (context->icon) options.icon = *context->icon;
  options.restart_environment = [] {
    desktop::UserEnvironment user = desktop::user_environment();
    return shell::ChildEnvironment{std::move(user.env), std::move(user.working_dir)};
  };
  shell::Builder builder(std::move(options));

  // Each service's own settings, read once here from the configuration.
  auto deep_link_settings = desktop::parse_deep_link_settings(cfg.deep_link_settings);
  if (!deep_link_settings) stop(fmt::format("error while running Trovana: {}", deep_link_settings.error()), 1);
  // A logout or a kill from the terminal leaves no partial release beside the AppImage either.
  updater::remove_unfinished_releases_on_signals();
  // Settings the self-updater cannot use do not stop the program: each update pass reports them.
  auto updater_setup = updater::updater_setup(cfg);

  // Services, in this order (one line each).
  builder.service(updater::make_updater_service(updater_setup));
  builder.service(desktop::make_dialog_service());
  builder.service(desktop::make_opener_service());
  builder.service(desktop::make_store_service());
  builder.service(desktop::make_deep_link_service(*deep_link_settings));
  builder.service(plugin::make_trovana_service(bundle_plugin.state));
  // The page's `log` command; records are written only once the setup step installed logging.
  builder.service(desktop::make_log_service());

  // The setup step, run once when the loop starts: link scheme registration (its failure ends
  // start-up), the update loop in the background, then logging.
  builder.setup([deep_link = *deep_link_settings, updater = updater_setup](shell::App& app) -> Status {
    if (auto r = desktop::register_desktop_schemes(deep_link, app.config()); !r) return r;
    updater::start_update_loop(
        app, updater, {.ask = [&app](const updater::DialogTexts& t) {
                return desktop::ask(app, desktop::MessageBox{t.title, t.message, t.yes_label, t.no_label});
              },
              .open_url = [](std::string_view url) { return desktop::open_url(url); },
              .show_progress = [&app](const updater::ProgressTexts& t) {
                auto window = desktop::ProgressWindow::show(app, {t.title, t.message, t.cancel_label});
                return updater::ProgressView{
                    .update = [window](std::optional<double> fraction,
                                       std::string text) { window->update(fraction, std::move(text)); },
                    .cancelled = [window] { return window->cancelled(); },
                    .close = [window] { window->close(); }};
              }});
    return desktop::add_logging(app);
  });

  // Build: the shell's own command areas, then every service's setup hook in the order above.
  auto shell = builder.build();
  if (!shell) stop(fmt::format("error while running Trovana: {}", shell.error()), 1);

  // The main loop; its exit code is the program's.
  auto code = (*shell)->run();
  if (!code) stop(fmt::format("Failed to setup app: {}", code.error()), 1);
  // A download still running (the window was closed meanwhile) leaves no partial release behind.
  updater::remove_unfinished_releases();
  std::fflush(nullptr);
  // Services' threads run until the process ends; nothing may tear down state under them.
  std::_Exit(*code);
}

}  // namespace trovana::app
