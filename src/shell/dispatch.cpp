/*
 * Runs granted calls either at once on the calling thread or through one lane per service.
 * dispatch queues a job under the mutex and starts a drain on a command thread only when the lane
 * was idle. drain pops jobs one at a time until the queue is empty, then marks the lane idle under
 * the same lock, so a job queued in the meantime is either picked up by the running drain or
 * starts a new one. run_command wraps every handler, whichever path runs it, so a throw becomes a
 * rejection.
 */
#include "shell/dispatch.hpp"

#include <fmt/format.h>

#include <exception>

namespace trovana::shell {

void run_command(App& app, const CommandHandler& handler, Invocation call) {
  // A copy of the reply is kept because `call` itself is moved into the handler; the copy is what
  // rejects the call if the handler throws.
  Reply keep = call.reply;
  // Built before the move, so the failure text can still name the call, e.g. "menu|popup failed:
  // ...".
  std::string what = call.service + "|" + call.command;
  try {
    handler(app, std::move(call));
  } catch (const std::exception& e) {
    keep.reject(fmt::format("{} failed: {}", what, e.what()));
  } catch (...) {
    keep.reject(fmt::format("{} failed", what));
  }
}

void CommandDispatcher::dispatch(App& app, const Service& service, CommandHandler handler, Invocation call) {
  // Commands listed as main-thread run right here, on the thread that called dispatch, and skip
  // the lane entirely.
  if (service.main_thread_commands.contains(call.command)) {
    run_command(app, handler, std::move(call));
    return;
  }
  auto job = [&app, handler = std::move(handler), call = std::move(call)]() mutable {
    run_command(app, handler, std::move(call));
  };
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    // operator[] creates an idle lane the first time a service name is seen; lanes are never
    // erased.
    auto& lane = lanes_[service.name];
    lane.queue.push_back(std::move(job));
    // Only the call that finds the lane idle spawns a drain, so each service has at most one drain
    // running at a time.
    start = !lane.running;
    lane.running = true;
  }
  if (start) threads_.spawn_blocking([this, name = service.name] { drain(name); });
}

void CommandDispatcher::drain(const std::string& service) {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      auto& lane = lanes_[service];
      if (lane.queue.empty()) {
        // Clearing `running` under the lock before returning means a dispatch that comes after
        // sees an idle lane and spawns a fresh drain.
        lane.running = false;
        return;
      }
      // The job is taken out under the lock but run after it is released, so other services'
      // dispatches are not held up by this one.
      job = std::move(lane.queue.front());
      lane.queue.pop_front();
    }
    job();  // run_command catches what the handler throws
  }
}

}  // namespace trovana::shell
