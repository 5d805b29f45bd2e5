#include "shell/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "shell/dispatch.hpp"
#include "shell/tasks.hpp"
#include "support/fake_app.hpp"

namespace trovana::shell {
namespace {

struct Answer {
  int calls = 0;
  bool ok = false;
  Json value;
};

TEST(Reply, AnswersOnceAndRejectsWhenDropped) {
  Answer a;
  {
    Reply r([&](bool ok, Json v) {
      ++a.calls;
      a.ok = ok;
      a.value = std::move(v);
    });
    Reply copy = r;
    copy.resolve(1);
    r.reject("late");
  }
  EXPECT_EQ(a.calls, 1);
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, 1);

  Answer dropped;
  {
    Reply r([&](bool ok, Json v) { ++dropped.calls, dropped.ok = ok, dropped.value = std::move(v); });
  }
  EXPECT_EQ(dropped.calls, 1);
  EXPECT_FALSE(dropped.ok);
  EXPECT_EQ(dropped.value, "command gave no answer");
}

TEST(Reply, MayBeCompletedFromAnotherThread) {
  std::promise<Json> p;
  Reply r([&](bool, Json v) { p.set_value(std::move(v)); });
  TaskRuntime tasks(2);
  tasks.spawn_blocking([r] { r.resolve("from a worker"); });
  EXPECT_EQ(p.get_future().get(), "from a worker");
}

struct Counted : Resource {
  std::atomic<int>* closed;
  explicit Counted(std::atomic<int>* c) : closed(c) {}
  void close() override { ++*closed; }
};

TEST(ResourceTable, HandsOutHandlesAndClosesOnce) {
  ResourceTable t;
  std::atomic<int> closed{0};
  auto a = t.add(std::make_shared<Counted>(&closed));
  auto b = t.add(std::make_shared<Counted>(&closed));
  EXPECT_NE(a, b);
  EXPECT_NE(t.get_as<Counted>(a), nullptr);
  EXPECT_TRUE(t.close(a));
  EXPECT_FALSE(t.close(a));
  EXPECT_EQ(t.get(a), nullptr);
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(t.close(9999));
  EXPECT_NE(t.get(b), nullptr);
}

TEST(TaskRuntime, RunsEveryQueuedTaskBeforeItEnds) {
  std::atomic<int> done{0};
  {
    TaskRuntime tasks(3);
    for (int i = 0; i < 50; ++i) tasks.spawn_blocking([&] { ++done; });
    tasks.spawn_blocking([] { throw std::runtime_error("a failing task does not end the pool"); });
    for (int i = 0; i < 50; ++i) tasks.spawn_blocking([&] { ++done; });
  }
  EXPECT_EQ(done, 100);
}

TEST(TaskRuntime, QuickTaskRunsWhileASlowOneBlocks) {
  // One idle worker, then two tasks back to back: the second must get a worker of its own even
  // when the idle one has not woken for the first yet. The slow task waits for the quick one; it
  // gives up only so that a failure ends the test instead of hanging it.
  for (int round = 0; round < 20; ++round) {
    TaskRuntime tasks(8);
    std::promise<void> warm;
    tasks.spawn_blocking([&] { warm.set_value(); });
    warm.get_future().wait();
    while (tasks.idle_workers() != 1) std::this_thread::yield();

    std::promise<void> quick_ran;
    auto quick = quick_ran.get_future().share();
    std::promise<bool> slow_saw_quick;
    tasks.spawn_blocking([&, quick] {
      slow_saw_quick.set_value(quick.wait_for(std::chrono::seconds(5)) == std::future_status::ready);
    });
    tasks.spawn_blocking([&] { quick_ran.set_value(); });
    ASSERT_TRUE(slow_saw_quick.get_future().get()) << "round " << round << ": the quick task waited";
  }
}

// The main loop as the dispatcher's caller sees it: the test's own thread.
TEST(CommandDispatcher, BlockingCommandLeavesTheMainLoopFree) {
  testing::FakeApp app;
  // Like the program, the command threads are joined before the dispatcher goes: a drain that
  // answered its last call still looks at the lanes once more.
  auto threads = std::make_unique<TaskRuntime>(4);
  CommandDispatcher dispatcher(*threads);
  const auto main = std::this_thread::get_id();

  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<std::thread::id> slow_thread;
  Service store;
  store.name = "store";
  store.commands["save"] = [&, released](App&, Invocation call) {
    slow_thread.set_value(std::this_thread::get_id());
    // Stands for a write and fsync under the store's lock; bounded only so a failure cannot hang.
    released.wait_for(std::chrono::seconds(10));
    call.reply.resolve("saved");
  };
  store.commands["get"] = [](App&, Invocation call) { call.reply.resolve("value"); };
  Service window;
  window.name = "window";
  window.commands["title"] = [&](App&, Invocation call) {
    call.reply.resolve(std::this_thread::get_id() == main);
  };
  window.main_thread_commands = {"title"};
  Service other;
  other.name = "trovana";
  other.commands["ota_status"] = [](App&, Invocation call) { call.reply.resolve("status"); };

  struct Got {
    std::promise<Json> answer;
    Reply reply() {
      return Reply([this](bool, Json v) { answer.set_value(std::move(v)); });
    }
  };
  auto call = [&](Service& s, const char* command, Got& got) {
    dispatcher.dispatch(app, s, s.commands[command], Invocation{s.name, command, Json::object(), "main", got.reply()});
  };

  Got saved, status, title, value;
  call(store, "save", saved);  // returns at once although the handler blocks
  EXPECT_NE(slow_thread.get_future().get(), main);
  call(other, "ota_status", status);  // another service is served meanwhile
  EXPECT_EQ(status.answer.get_future().get(), "status");
  call(window, "title", title);  // a GTK command runs on the main loop itself
  auto title_answer = title.answer.get_future();
  ASSERT_EQ(title_answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(title_answer.get(), true);
  // A later call of the same service keeps its place behind the blocking one.
  call(store, "get", value);
  auto value_answer = value.answer.get_future();
  auto saved_answer = saved.answer.get_future();
  EXPECT_EQ(value_answer.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  release.set_value();
  EXPECT_EQ(saved_answer.get(), "saved");
  EXPECT_EQ(value_answer.get(), "value");
  threads.reset();
}

TEST(CommandDispatcher, ThrowingHandlerRejectsItsCall) {
  testing::FakeApp app;
  // Like the program, the command threads are joined before the dispatcher goes: a drain that
  // answered its last call still looks at the lanes once more.
  auto threads = std::make_unique<TaskRuntime>(2);
  CommandDispatcher dispatcher(*threads);
  Service s;
  s.name = "store";
  s.commands["set"] = [](App&, Invocation) { throw std::runtime_error("disk on fire"); };
  std::promise<std::pair<bool, Json>> got;
  dispatcher.dispatch(app, s, s.commands["set"],
                      Invocation{"store", "set", Json::object(), "main",
                                 Reply([&](bool ok, Json v) { got.set_value({ok, std::move(v)}); })});
  auto [ok, v] = got.get_future().get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(v, "store|set failed: disk on fire");
  threads.reset();
}

}  // namespace
}  // namespace trovana::shell
