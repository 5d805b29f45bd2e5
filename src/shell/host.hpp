#pragma once
// Shell internals shared by the files that talk to GTK. GTK types are only declared here; the
// files that use them include GTK themselves.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/dispatch.hpp"
#include "shell/service.hpp"
#include "shell/shell.hpp"
#include "shell/tasks.hpp"

struct _GtkWindow;
struct _WebKitWebView;
struct _WebKitUserContentManager;

namespace trovana::shell {

class AppHost;

struct WindowHost {
  std::string label;
  _GtkWindow* window = nullptr;
  _WebKitWebView* view = nullptr;
  _WebKitUserContentManager* content = nullptr;
  AppHost* app = nullptr;
  bool iconified = false;
};

class AppHost final : public App {
 public:
  AppHost(ShellOptions options, std::string command_key, std::vector<Service> services,
          std::function<Status(App&)> setup_step);
  ~AppHost() override;

  // App
  [[nodiscard]] const config::AppConfig& config() const override { return *options_.config; }
  [[nodiscard]] const std::vector<std::string>& args() const override { return options_.args; }
  [[nodiscard]] Result<std::filesystem::path> app_data_dir() const override;
  [[nodiscard]] TaskRuntime& tasks() override { return *tasks_; }
  [[nodiscard]] ResourceTable& resources() override { return resources_; }
  void emit(std::string_view event, const Json& payload) override;
  void emit_to(std::string_view window_label, std::string_view event, const Json& payload) override;
  void run_on_main(std::function<void()> fn) override;
  [[noreturn]] void restart() override;

  // The listeners of `event` (of one window, when a label is given) get it on the main loop.
  void deliver(std::string_view event, std::optional<std::string_view> window_label, const Json& payload);

  // Runs every service's setup hook in order.
  [[nodiscard]] Status setup_services();
  [[nodiscard]] Result<int> run();

  [[nodiscard]] ShellOptions& options() { return options_; }
  [[nodiscard]] const std::string& command_key() const { return command_key_; }
  [[nodiscard]] const std::vector<Service>& services() const { return services_; }
  [[nodiscard]] const std::vector<std::unique_ptr<WindowHost>>& windows() const { return windows_; }
  // The window with that label, or nullptr.
  [[nodiscard]] WindowHost* window(std::string_view label) const;
  [[nodiscard]] bridge::EventRegistry& events() { return events_; }

  // Called by the GTK signal handlers.
  // False when the call carries the wrong key: it gets no answer at all, not even a refusal.
  [[nodiscard]] bool on_call(WindowHost& window, std::string_view message,
                             std::function<void(bool ok, Json value)> reply);
  void on_page_load(WindowHost& window, bool finished);
  void on_run_event(RunEvent event, std::string_view window_label);
  void on_window_destroyed(WindowHost& window);
  void run_script(WindowHost& window, const std::string& script);
  void park_unanswered(std::shared_ptr<void> handle);

 private:
#ifdef TROVANA_TEST_VARIANT
  friend void create_test_windows(AppHost& app);
#endif
  // The services' hooks for the end of the program (RunEvent::ExitRequested), on the main thread.
  void run_exit_hooks();
  [[nodiscard]] const Service* find_service(std::string_view name) const;
  void create_window(std::string label, std::string_view title, int width, int height, int min_width,
                     int min_height, std::string_view url);
  void loop_started();
  void watch_system_resume();  // resuming from suspend counts as resuming the application

  ShellOptions options_;
  std::string command_key_;
  std::vector<Service> services_;
  std::function<Status(App&)> setup_step_;
  std::unique_ptr<TaskRuntime> tasks_;
  std::unique_ptr<TaskRuntime> command_threads_;
  CommandDispatcher dispatcher_;
  ResourceTable resources_;
  bridge::EventRegistry events_;
  std::vector<std::unique_ptr<WindowHost>> windows_;
  std::optional<std::string> startup_error_;
  // Calls with a wrong key stay unanswered; their handles are kept (a bounded number) so that the
  // page's promise neither resolves nor rejects.
  std::deque<std::shared_ptr<void>> unanswered_;
  int exit_code_ = 0;
};

// The shell's own command areas (app, event, resources, window, webview, menu, tray).
[[nodiscard]] std::vector<Service> core_services();
[[nodiscard]] Service make_menu_service();

#ifdef TROVANA_TEST_VARIANT
// Test builds only: the control socket through which end-to-end tests drive the program.
void start_test_channel(AppHost& app);
// Test builds only: start-up measurement at the first finished load of the main page.
void test_page_loaded(AppHost& app, WindowHost& window);
// Test builds only: the extra windows of the permission tests (a second window with another label).
void create_test_windows(AppHost& app);
#endif

}  // namespace trovana::shell
