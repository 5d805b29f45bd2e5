// The application host: services, their hooks, events to pages, exit and restart.
#include <gtk/gtk.h>
#include <spawn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <future>

#include "app/config.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "shell/host.hpp"
#include "shell/main_thread.hpp"

extern char** environ;

namespace trovana::shell {

namespace {

constexpr std::string_view kTarget = "trovana_lib::shell";
// Calls of one service run one after another, so this bounds how many services work at once.
constexpr std::size_t kCommandThreads = 16;

}  // namespace

AppHost::AppHost(ShellOptions options, std::string command_key, std::vector<Service> services,
                 std::function<Status(App&)> setup_step)
    : options_(std::move(options)),
      command_key_(std::move(command_key)),
      services_(std::move(services)),
      setup_step_(std::move(setup_step)),
      tasks_(std::make_unique<TaskRuntime>()),
      command_threads_(std::make_unique<TaskRuntime>(kCommandThreads)),
      dispatcher_(*command_threads_) {}

AppHost::~AppHost() {
  // Queued calls finish while the dispatcher and the services they use still exist.
  command_threads_.reset();
}

Result<std::filesystem::path> AppHost::app_data_dir() const {
  return paths::app_data_dir(config().identifier);
}

void AppHost::run_on_main(std::function<void()> fn) {
  post_to_main(std::move(fn));
}

WindowHost* AppHost::window(std::string_view label) const {
  for (const auto& w : windows_) {
    if (w->label == label) return w.get();
  }
  return nullptr;
}

void AppHost::emit(std::string_view event, const Json& payload) { deliver(event, std::nullopt, payload); }

void AppHost::emit_to(std::string_view window_label, std::string_view event, const Json& payload) {
  deliver(event, window_label, payload);
}

void AppHost::deliver(std::string_view event, std::optional<std::string_view> window_label, const Json& payload) {
  auto targets = events_.targets(event, window_label);
  if (targets.empty()) return;
  std::string name(event);
  run_on_main([this, targets = std::move(targets), name, payload] {
    for (const auto& t : targets) {
      if (auto* w = window(t.window_label))
        run_script(*w, bridge::dispatch_script(t.frame, t.handler, name, t.event_id, payload));
    }
  });
}

void AppHost::run_exit_hooks() {
  if (on_main_thread()) {
    on_run_event(RunEvent::ExitRequested, "");
    return;
  }
  // The hooks run where they run at a normal exit; a loop that does not take them in time does not
  // hold the caller forever.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  post_to_main([this, done] {
    on_run_event(RunEvent::ExitRequested, "");
    done->set_value();
  });
  if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    log::warn(kTarget, "exit hooks did not finish within 10 s; restarting without them");
}

void AppHost::restart() {
  // Whatever the services do when the program is closed (saving pending store changes) is done
  // before the new instance starts, so that it reads their result.
  run_exit_hooks();
  // The same program (the AppImage when run from one) with the same arguments, as a new process.
  std::string program;
  if (auto own = paths::own_program()) program = own->path.string();
  // GTK may only be touched from the main thread; from elsewhere the windows go with the process.
  if (on_main_thread()) {
    for (const auto& w : windows_) {
      if (w->window) gtk_widget_hide(GTK_WIDGET(w->window));
    }
  }
  std::vector<std::string> argv_text;
  argv_text.push_back(program);
  for (const auto& a : options_.args) argv_text.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::optional<ChildEnvironment> child;
  if (options_.restart_environment) {
    try {
      child = options_.restart_environment();
    } catch (const std::exception& e) {
      log::warn(kTarget, "restarting with this process's environment: {}", e.what());
    }
  }
  std::vector<char*> envp;
  if (child) {
    for (auto& e : child->env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (child && child->working_dir) {
    std::error_code ec;
    // A directory removed meanwhile is no reason not to restart.
    if (std::filesystem::is_directory(*child->working_dir, ec))
      posix_spawn_file_actions_addchdir_np(&actions, child->working_dir->c_str());
  }
  pid_t pid = 0;
  int rc = program.empty() ? ENOENT
                           : posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(),
                                         child ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    log::error(kTarget, "failed to restart app: {}: {} (os error {})", program, std::strerror(rc), rc);
  std::fflush(nullptr);
  // The loop and its threads end with the process; nothing may run after the new instance starts.
  std::_Exit(0);
}

void AppHost::on_page_load(WindowHost& w, bool finished) {
  // A new page starts without listeners; the old page's handlers are gone.
  if (!finished) events_.forget_window(w.label);
  const char* uri = webkit_web_view_get_uri(w.view);
  PageLoadEvent event{w.label, uri ? uri : "", finished};
  for (auto& s : services_) {
    if (!s.on_page_load) continue;
    try {
      s.on_page_load(*this, event);
    } catch (const std::exception& e) {
      log::error(kTarget, "page-load hook of {} failed: {}", s.name, e.what());
    }
  }
#ifdef TROVANA_TEST_VARIANT
  if (finished) test_page_loaded(*this, w);
#endif
}

void AppHost::on_run_event(RunEvent event, std::string_view label) {
  std::string l(label);
  for (auto& s : services_) {
    if (!s.on_run_event) continue;
    try {
      s.on_run_event(*this, event, l);
    } catch (const std::exception& e) {
      log::error(kTarget, "run-event hook of {} failed: {}", s.name, e.what());
    }
  }
}

void AppHost::on_window_destroyed(WindowHost& w) {
  events_.forget_window(w.label);
  if (w.view) g_signal_handlers_disconnect_by_data(w.view, &w);
  if (w.content) g_signal_handlers_disconnect_by_data(w.content, &w);
  if (w.window) g_signal_handlers_disconnect_by_data(w.window, &w);
  w.content = nullptr;
  w.window = nullptr;
  w.view = nullptr;
  std::erase_if(windows_, [&](const auto& p) { return p.get() == &w; });
  if (windows_.empty()) {
    run_exit_hooks();
    gtk_main_quit();
  }
}

Status AppHost::setup_services() {
  for (auto& s : services_) {
    if (!s.setup) continue;
    Status r;
    try {
      r = s.setup(*this);
    } catch (const std::exception& e) {
      r = fail("{}", e.what());
    }
    if (!r) return fail("{}: {}", s.name, r.error());
  }
  return {};
}

void AppHost::loop_started() {
  const auto& wc = config().main_window;
  create_window(std::string(wc.label), wc.title, wc.width, wc.height, wc.min_width, wc.min_height, wc.url);
#ifdef TROVANA_TEST_VARIANT
  create_test_windows(*this);
#endif
  if (options_.on_windows_created) options_.on_windows_created(*this);
  if (setup_step_) {
    Status r;
    try {
      r = setup_step_(*this);
    } catch (const std::exception& e) {
      r = fail("{}", e.what());
    }
    if (!r) {
      startup_error_ = "error encountered during setup hook: " + r.error();
      gtk_main_quit();
      return;
    }
  }
  watch_system_resume();
  on_run_event(RunEvent::Ready, "");
}

Result<int> AppHost::run() {
#ifdef TROVANA_TEST_VARIANT
  start_test_channel(*this);
#endif
  post_to_main([this] { loop_started(); });
  gtk_main();
  if (startup_error_) return fail(*startup_error_);
  return exit_code_;
}

}  // namespace trovana::shell
