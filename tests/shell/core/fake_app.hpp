#pragma once
// A display-less App for running service commands in tests: events are recorded, main-loop work runs
// at once, and each command's answer can be waited for.
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "app/config.hpp"
#include "shell/service.hpp"
#include "shell/tasks.hpp"

namespace trovana::testing {

struct Answer {
  bool ok = false;
  json::Json value;  // the answer, or the error text
};

class FakeApp : public shell::App {
 public:
  explicit FakeApp(std::filesystem::path data_dir = "/nonexistent/app-data")
      : data_dir_(std::move(data_dir)) {}

  const config::AppConfig& config() const override { return config::app_config(); }
  const std::vector<std::string>& args() const override { return args_; }
  Result<std::filesystem::path> app_data_dir() const override { return data_dir_; }
  shell::TaskRuntime& tasks() override { return tasks_; }
  shell::ResourceTable& resources() override { return resources_; }
  void emit(std::string_view, const json::Json&) override {}
  void emit_to(std::string_view, std::string_view, const json::Json&) override {}
  void run_on_main(std::function<void()> fn) override { fn(); }
  [[noreturn]] void restart() override { std::abort(); }

  // Calls `command` of `service` and waits (at most 10 s) for its answer.
  Answer call(const shell::Service& service, const std::string& command, json::Json args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    shell::Reply reply([promise](bool ok, json::Json value) {
      promise->set_value(Answer{ok, std::move(value)});
    });
    auto it = service.commands.find(command);
    if (it == service.commands.end()) return Answer{false, "no such command in the test"};
    it->second(*this, shell::Invocation{service.name, command, std::move(args), "main", reply});
    reply = shell::Reply([](bool, json::Json) {});  // drop our copy so a lost reply shows up
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return Answer{false, "timed out"};
    return future.get();
  }

 private:
  std::filesystem::path data_dir_;
  std::vector<std::string> args_;
  shell::TaskRuntime tasks_{4};
  shell::ResourceTable resources_;
};

}  // namespace trovana::testing
