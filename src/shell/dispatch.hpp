#pragma once
// Where a granted call runs. The window's loop only hands calls over: commands that must touch the
// window, the web view or other GTK objects run on the main loop, every other command on a command
// thread, so the window never waits for a disk write, a network answer or a lock held across one.
// The calls of one service run one after another in the order the pages sent them, whatever
// thread runs them; calls of different services run side by side.
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "shell/service.hpp"
#include "shell/tasks.hpp"

namespace trovana::shell {

class CommandDispatcher {
 public:
  // `threads`: the command threads; they must outlive the dispatcher's queued calls.
  explicit CommandDispatcher(TaskRuntime& threads) : threads_(threads) {}

  // Called on the main thread with a call the permission check granted to `service`. A handler
  // that throws rejects its call with "<service>|<command> failed: <what>".
  void dispatch(App& app, const Service& service, CommandHandler handler, Invocation call);

 private:
  void drain(const std::string& service);

  TaskRuntime& threads_;
  std::mutex mutex_;
  struct Lane {
    std::deque<std::function<void()>> queue;
    bool running = false;
  };
  std::map<std::string, Lane, std::less<>> lanes_;
};

// Runs `handler` for `call` here and now, turning an exception into a rejection.
void run_command(App& app, const CommandHandler& handler, Invocation call);

}  // namespace trovana::shell
