#pragma once
// The shared task runtime: a pool of blocking workers for work that may sleep or wait (network,
// disk, modal dialogs). Results go back to the main loop through App::run_on_main.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace trovana::shell {

class TaskRuntime {
 public:
  // Workers are started on demand up to `max_workers`; an idle worker is reused.
  explicit TaskRuntime(std::size_t max_workers = 64);
  ~TaskRuntime();  // joins the workers after the queued tasks ran
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // Runs `task` on a blocking worker. Exceptions thrown by the task are caught and dropped.
  void spawn_blocking(std::function<void()> task);

  // Workers waiting for a task (including notified ones that have not taken theirs yet).
  [[nodiscard]] std::size_t idle_workers();

 private:
  void worker_loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  std::size_t max_workers_;
  bool stopping_ = false;
};

}  // namespace trovana::shell
