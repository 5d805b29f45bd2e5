#pragma once
// The seam between the window shell and the services it hosts. Services are plain values: a name,
// hooks and command handlers. Nothing here depends on GTK, so services test without a display.
#include <any>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "common/result.hpp"

namespace trovana::config {
struct AppConfig;
}

namespace trovana::shell {

using json::Json;
class App;
class TaskRuntime;

// The answer to one command call. Copyable; may be completed from any thread, once (later calls
// are ignored). A reply dropped without an answer rejects the call with "command gave no answer".
class Reply {
 public:
  using Sink = std::function<void(bool ok, Json value)>;  // value: the answer, or the error string
  explicit Reply(Sink sink);
  void resolve(Json value) const;
  void reject(std::string message) const;
  // Resolves with the value, or rejects with the error, put after "<context>: " when a context is
  // given (say "path.join").
  template <class T>
  void settle(Result<T> result, std::string_view context = {}) const {
    if (result) return resolve(Json(std::move(*result)));
    if (context.empty()) return reject(std::move(result.error()));
    reject(std::string(context) + ": " + result.error());
  }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string service;       // namespace, e.g. "store"
  std::string command;       // e.g. "set"
  Json args;                 // always an object
  std::string window_label;  // the calling window
  Reply reply;
};

using CommandHandler = std::function<void(App& app, Invocation call)>;

enum class RunEvent { Ready, Resumed, WindowFocused, ExitRequested };

struct PageLoadEvent {
  std::string window_label;
  std::string url;
  bool finished;  // false when the load started
};

struct Service {
  std::string name;
  // Called once while the application is built, before any window exists. Settings are the
  // service's own, handed to its factory by the program. An error stops start-up.
  std::function<Status(App& app)> setup;
  std::function<void(App& app, const PageLoadEvent& event)> on_page_load;
  std::function<void(App& app, RunEvent event, const std::string& window_label)> on_run_event;
  std::map<std::string, CommandHandler, std::less<>> commands;
  // Commands that must run on the main thread because they touch the window, the web view or
  // other GTK objects. Every other command runs on a command thread and may block there.
  std::set<std::string, std::less<>> main_thread_commands;
  // Scripts added to every page of the app's own origin, before the page's own scripts.
  std::vector<std::string> page_scripts;
};

// A resource that pages hold by a numeric handle (a store, an image); released by resources|close.
class Resource {
 public:
  virtual ~Resource() = default;
  virtual void close() {}
};

class ResourceTable {
 public:
  std::uint32_t add(std::shared_ptr<Resource> r);
  [[nodiscard]] std::shared_ptr<Resource> get(std::uint32_t id) const;
  template <class T>
  [[nodiscard]] std::shared_ptr<T> get_as(std::uint32_t id) const {
    return std::dynamic_pointer_cast<T>(get(id));
  }
  // Removes the resource and calls its close(); false when there is no such handle.
  bool close(std::uint32_t id);

 private:
  mutable std::mutex mutex_;
  std::uint32_t next_ = 1;
  std::unordered_map<std::uint32_t, std::shared_ptr<Resource>> items_;
};

// The running application as services see it.
class App {
 public:
  virtual ~App() = default;

  [[nodiscard]] virtual const config::AppConfig& config() const = 0;
  [[nodiscard]] virtual const std::vector<std::string>& args() const = 0;  // after the program path
  [[nodiscard]] virtual Result<std::filesystem::path> app_data_dir() const = 0;
  [[nodiscard]] virtual TaskRuntime& tasks() = 0;
  [[nodiscard]] virtual ResourceTable& resources() = 0;

  // Events to pages: to every window, or to the window with that label.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  virtual void emit_to(std::string_view window_label, std::string_view event, const Json& payload) = 0;
  // Runs `fn` on the main loop; callable from any thread.
  virtual void run_on_main(std::function<void()> fn) = 0;
  // Runs the services' exit hooks as a normal exit does (pending store saves are made), then starts
  // the program again with the same arguments and exits with status 0.
  [[noreturn]] virtual void restart() = 0;

  // Application state registry: one shared value per type. manage() keeps an existing value.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(state_mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    std::lock_guard lock(state_mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  mutable std::mutex state_mutex_;
  std::unordered_map<std::type_index, std::any> states_;
};

}  // namespace trovana::shell
