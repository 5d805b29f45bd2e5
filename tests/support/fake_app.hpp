#pragma once
// A stand-in for the running application without a window: records emitted events, runs main-loop
// work at once (or hands it to `on_main`), has a real task runtime and resource table, and a data
// directory only when the test gives one. `call` runs a command as a page would and waits for it.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/config.hpp"
#include "shell/service.hpp"
#include "shell/tasks.hpp"
#include "support/temp_dir.hpp"

namespace trovana::testing {

struct Emitted {
  std::string event;
  json::Json payload;
};

class FakeApp : public shell::App {
 public:
  // No data directory: app_data_dir() fails with "no data directory in tests".
  FakeApp() : FakeApp(fail("no data directory in tests")) {}
  explicit FakeApp(config::AppConfig config) : FakeApp() { config_ = std::move(config); }
  // A path or an error (fail("...")) for app_data_dir().
  explicit FakeApp(Result<std::filesystem::path> data_dir, std::vector<std::string> args = {},
                   config::AppConfig config = config::app_config())
      : config_(std::move(config)), data_dir_(std::move(data_dir)), args_(std::move(args)) {}

  const config::AppConfig& config() const override { return config_; }
  const std::vector<std::string>& args() const override { return args_; }
  Result<std::filesystem::path> app_data_dir() const override { return data_dir_; }
  shell::TaskRuntime& tasks() override { return tasks_; }
  shell::ResourceTable& resources() override { return resources_; }
  void emit(std::string_view event, const json::Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  void emit_to(std::string_view, std::string_view event, const json::Json& payload) override {
    emit(event, payload);
  }
  void run_on_main(std::function<void()> fn) override {
    if (on_main) {
      on_main(std::move(fn));
    } else {
      fn();
    }
  }
  [[noreturn]] void restart() override { throw std::logic_error("restart is not expected in this test"); }

  // Every event emitted so far, in order (emit_to included).
  std::vector<Emitted> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Where run_on_main sends its functions; unset: run them at once on the calling thread.
  std::function<void(std::function<void()>)> on_main;

 private:
  config::AppConfig config_;
  Result<std::filesystem::path> data_dir_;
  std::vector<std::string> args_;
  shell::TaskRuntime tasks_;
  shell::ResourceTable resources_;
  mutable std::mutex mutex_;
  std::vector<Emitted> events_;
};

struct Answer {
  bool ok = false;
  json::Json value;  // the answer, or the error text
};

namespace detail {
// Runs `handler` with `invocation` fields and waits for its answer; throws when none comes in time.
inline Answer invoke(shell::App& app, const shell::CommandHandler& handler, const std::string& service,
                     const std::string& command, json::Json args, std::chrono::milliseconds timeout) {
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Answer answer{false, nullptr};
  };
  auto w = std::make_shared<Wait>();
  shell::Reply reply([w](bool ok, json::Json value) {
    std::lock_guard lock(w->m);
    w->answer = {ok, std::move(value)};
    w->done = true;
    w->cv.notify_all();
  });
  handler(app, shell::Invocation{service, command, std::move(args), "main", reply});
  reply = shell::Reply(nullptr);  // drop our copy so a handler that forgets to answer is noticed
  std::unique_lock lock(w->m);
  if (!w->cv.wait_for(lock, timeout, [&] { return w->done; }))
    throw std::runtime_error("no answer to " + service + "|" + command);
  return w->answer;
}
}  // namespace detail

// Calls a command of `service` as a page would and waits for its answer. The arguments go through
// text, as the page's arguments arrive: numbers are read back the way the bridge reads them.
inline Answer call(shell::App& app, const shell::Service& service, const std::string& command,
                   json::Json args, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto it = service.commands.find(command);
  if (it == service.commands.end()) throw std::logic_error("no command " + command);
  auto parsed = json::parse_strict(args.dump());
  if (!parsed) throw std::logic_error(parsed.error());
  return detail::invoke(app, it->second, service.name, command, std::move(*parsed), timeout);
}

// Calls a command handler directly with `args` and waits for its answer.
inline Answer call(shell::App& app, const shell::CommandHandler& handler,
                   json::Json args = json::Json::object(),
                   std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  return detail::invoke(app, handler, "", "", std::move(args), timeout);
}

}  // namespace trovana::testing
