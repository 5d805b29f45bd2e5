#pragma once
// A running application without a window: configuration given by the test, a real task runtime,
// `run_on_main` handed to a function the test chooses.
#include <functional>
#include <future>
#include <stdexcept>

#include "app/config.hpp"
#include "shell/service.hpp"
#include "shell/tasks.hpp"

namespace trovana::updater::test {

class FakeApp : public shell::App {
 public:
  explicit FakeApp(config::AppConfig config = config::app_config()) : config_(config) {}

  const config::AppConfig& config() const override { return config_; }
  const std::vector<std::string>& args() const override { return args_; }
  Result<std::filesystem::path> app_data_dir() const override { return fail("no data directory in tests"); }
  shell::TaskRuntime& tasks() override { return tasks_; }
  shell::ResourceTable& resources() override { return resources_; }
  void emit(std::string_view, const json::Json&) override {}
  void emit_to(std::string_view, std::string_view, const json::Json&) override {}
  void run_on_main(std::function<void()> fn) override {
    if (on_main) {
      on_main(std::move(fn));
    } else {
      fn();
    }
  }
  [[noreturn]] void restart() override { throw std::logic_error("restart in a test"); }

  // Where run_on_main sends its functions; unset: run them at once on the calling thread.
  std::function<void(std::function<void()>)> on_main;
  config::AppConfig config_;

 private:
  std::vector<std::string> args_;
  shell::TaskRuntime tasks_;
  shell::ResourceTable resources_;
};

// Calls a command handler and waits for its answer: {ok, value-or-error}.
inline std::pair<bool, json::Json> call(shell::App& app, const shell::CommandHandler& handler,
                                        json::Json args = json::Json::object()) {
  auto answer = std::make_shared<std::promise<std::pair<bool, json::Json>>>();
  auto future = answer->get_future();
  shell::Invocation inv{.service = "updater",
                        .command = "",
                        .args = std::move(args),
                        .window_label = "main",
                        .reply = shell::Reply([answer](bool ok, json::Json v) {
                          answer->set_value({ok, std::move(v)});
                        })};
  handler(app, std::move(inv));
  return future.get();
}

}  // namespace trovana::updater::test
