#pragma once
// A stand-in for the running application: records emitted events, runs main-loop work at once,
// and keeps its data directory in a temporary directory of the test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/config.hpp"
#include "shell/service.hpp"
#include "shell/tasks.hpp"

namespace trovana::testing {

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "trovana-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct Emitted {
  std::string event;
  json::Json payload;
};

class FakeApp : public shell::App {
 public:
  explicit FakeApp(std::filesystem::path data_dir, std::vector<std::string> args = {})
      : data_dir_(std::move(data_dir)), args_(std::move(args)) {}

  const config::AppConfig& config() const override { return config::app_config(); }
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
  void run_on_main(std::function<void()> fn) override { fn(); }
  [[noreturn]] void restart() override { throw std::logic_error("restart is not expected in this test"); }

  std::vector<Emitted> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::filesystem::path data_dir_;
  std::vector<std::string> args_;
  shell::TaskRuntime tasks_;
  shell::ResourceTable resources_;
  mutable std::mutex mutex_;
  std::vector<Emitted> events_;
};

// Calls a command of `service` as a page would and waits for its answer.
struct Answer {
  bool ok;
  json::Json value;  // the answer, or the error text
};
inline Answer call(shell::App& app, const shell::Service& service, const std::string& command,
                   json::Json args, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto it = service.commands.find(command);
  if (it == service.commands.end()) throw std::logic_error("no command " + command);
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
  // Through text, as the page's arguments arrive: numbers are read back the way the bridge reads them.
  auto parsed = json::parse_strict(args.dump());
  if (!parsed) throw std::logic_error(parsed.error());
  it->second(app, shell::Invocation{service.name, command, std::move(*parsed), "main", reply});
  reply = shell::Reply(nullptr);  // drop our copy so a handler that forgets to answer is noticed
  std::unique_lock lock(w->m);
  if (!w->cv.wait_for(lock, timeout, [&] { return w->done; }))
    throw std::runtime_error("no answer to " + command);
  return w->answer;
}

}  // namespace trovana::testing
