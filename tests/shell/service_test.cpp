#include "shell/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "shell/tasks.hpp"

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

}  // namespace
}  // namespace trovana::shell
