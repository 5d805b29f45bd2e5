#include "shell/tasks.hpp"

#include <cstdio>
#include <exception>

namespace trovana::shell {

TaskRuntime::TaskRuntime(std::size_t max_workers) : max_workers_(max_workers) {}

TaskRuntime::~TaskRuntime() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
}

void TaskRuntime::spawn_blocking(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  // An idle worker counts as idle until it has taken a task, so a notified worker that has not
  // woken yet is already promised to an earlier task: every queued task beyond the idle workers
  // gets a worker of its own, and a quick task never waits behind a slow one while there is room.
  if (queue_.size() > idle_ && workers_.size() < max_workers_) {
    workers_.emplace_back([this] { worker_loop(); });
  }
  lock.unlock();
  wake_.notify_one();
}

std::size_t TaskRuntime::idle_workers() {
  std::lock_guard lock(mutex_);
  return idle_;
}

void TaskRuntime::worker_loop() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping and nothing left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "task failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "task failed\n");
    }
    lock.lock();
  }
}

}  // namespace trovana::shell
