// When the plugin checks for updates: the ota_check command on a blocking worker, the worker's
// passes, and checks started by focus and resume events.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "plugin/bundle_plugin.hpp"
#include "support/fake_app.hpp"
#include "plugin/ota/bundle_test_support.hpp"
#include "plugin/ota/check.hpp"
#include "plugin/ota/store.hpp"
#include "plugin/ota/support.hpp"
#include "publish/publish.hpp"
#include "support/loopback_server.hpp"

namespace trovana::plugin {
namespace {

namespace t = trovana::ota::testing;
namespace stdfs = std::filesystem;
using json::Json;
using trovana::testing::LoopbackServer;
using trovana::testing::Reply;
using namespace std::chrono_literals;

// The pointer path the loopback server answers on; pointer_url points here, and pointer_requests
// counts hits on this path alone, so that count is the number of checks that reached the host.
constexpr std::string_view kLatest = "/ota/production-global/latest.json";

// Held behind a shared_ptr so the promise outlives call itself, since the reply may fire on
// another thread after call has returned.
struct Answer {
  std::promise<std::pair<bool, Json>> promise;
};

// Starts a command; the future gives (ok, value) once it answers.
std::future<std::pair<bool, Json>> call(shell::Service& service, shell::App& app,
                                        const std::string& command) {
  auto answer = std::make_shared<Answer>();
  auto future = answer->promise.get_future();
  // The lambda keeps its own copy of the shared_ptr, so the promise lives as long as the reply
  // does; a second reply would make set_value throw.
  shell::Reply reply([answer](bool ok, Json value) { answer->promise.set_value({ok, std::move(value)}); });
  // at throws std::out_of_range for an unregistered command name, so a misspelt command fails the
  // test at once instead of leaving the future pending.
  service.commands.at(command)(app, shell::Invocation{"trovana", command, Json::object(), "main", reply});
  return future;
}

// Polls every 10 ms until limit has passed, then tests once more so a condition that turned true
// during the last sleep still counts; the default 10 s allows about a thousand polls.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// Exact match only: a message that merely contains the text does not count.
bool logged(const t::LogRecorder& log, std::string_view message) {
  for (const auto& m : log.messages())
    if (m == message) return true;
  return false;
}

// Wall-clock seconds since the Unix epoch, the unit these tests use for State::last_check and
// PluginState::last_attempt.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

class CheckSchedule : public ::testing::Test {
 protected:
  // Both worker timings default to an hour so the background worker stays idle for the whole test
  // and any request comes from a command or event; worker tests pass short timings.
  std::shared_ptr<ota::PluginState> new_state(std::chrono::milliseconds worker_delay = 1h,
                                              std::chrono::milliseconds worker_period = 1h) {
    ota::PluginSettings s;
    s.embedded = {"1.58.0", "2030-01-01T00:00:00.000Z"};
    s.app_version = "1.58.0";
    s.channel = "production-global";
    s.pointer_url = server_.url(std::string(kLatest));
    s.trusted_key = t::dev_public_key_b64();
    s.worker_delay = worker_delay;
    s.worker_period = worker_period;
    return std::make_shared<ota::PluginState>(std::move(s));
  }
  // Serves a pointer with disabled set, signed with the development private key whose public half
  // new_state trusts, so a check succeeds with the answer "OTA disabled". A nonzero stall delays
  // the reply, keeping a check in flight long enough to race it.
  void serve_disabled_pointer(std::chrono::milliseconds stall = 0ms) {
    auto text = publish::pointer_json({.issued_at = "2030-05-01T00:00:00.000Z", .disabled = true});
    auto sig = publish::sign(t::read_file(t::dev_private_key()), text);
    Reply r{.body = publish::envelope_json(text, *sig)};
    if (stall > 0ms) r.stall_for = stall;
    server_.serve(std::string(kLatest), r);
  }
  // Writes where the plugin looks after setup: FakeApp is given data(), and the state lives in its
  // ota subdirectory.
  void save_state(const ota::State& s) { t::write_file(data() / "ota" / "state.json", ota::write_state(s)); }
  stdfs::path data() const { return tmp_.path() / "data"; }
  // Cumulative for the fixture's single server, so tests that start several services compare
  // against a count taken beforehand.
  std::size_t pointer_requests() const { return server_.hits(kLatest); }

  t::TempDir tmp_;
  LoopbackServer server_;
};

TEST_F(CheckSchedule, OtaCheckResolvesWithTheOutcomeOrRejectsWithTheError) {
  auto state = new_state();
  auto service = make_trovana_service(state);
  testing::FakeApp app(data());
  ASSERT_TRUE(service.setup(app));

  serve_disabled_pointer();
  auto ok = call(service, app, "ota_check");
  ASSERT_EQ(ok.wait_for(20s), std::future_status::ready);
  auto [resolved, value] = ok.get();
  EXPECT_TRUE(resolved);
  EXPECT_EQ(value, "OTA disabled");
  EXPECT_NE(state->state.last_check, 0u);

  // Serving the same path again replaces the reply, so the next check fails at the HTTP layer and
  // its error carries the method, URL and status line.
  server_.serve(std::string(kLatest), Reply{.status = 503});
  auto bad = call(service, app, "ota_check");
  ASSERT_EQ(bad.wait_for(20s), std::future_status::ready);
  auto [rejected_ok, error] = bad.get();
  EXPECT_FALSE(rejected_ok);
  EXPECT_EQ(error, "GET " + server_.url(std::string(kLatest)) + ": HTTP status 503 Service Unavailable");
}

TEST_F(CheckSchedule, ASecondOtaCheckWhileOneRunsAnswersAtOnce) {
  auto state = new_state();
  auto service = make_trovana_service(state);
  testing::FakeApp app(data());
  ASSERT_TRUE(service.setup(app));
  // The 1500 ms stall keeps the first check waiting on the host while the second call is made.
  serve_disabled_pointer(1500ms);

  auto first = call(service, app, "ota_check");
  // Waiting until the host has seen the request makes sure the first check is already running
  // before the second call, rather than racing it to the start.
  ASSERT_TRUE(eventually([&] { return pointer_requests() == 1; }));
  auto second = call(service, app, "ota_check");
  ASSERT_EQ(second.wait_for(1s), std::future_status::ready);  // long before the first ends
  auto [ok2, v2] = second.get();
  EXPECT_TRUE(ok2);
  EXPECT_EQ(v2, "a check is already running");
  ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
  auto [ok1, v1] = first.get();
  EXPECT_TRUE(ok1);
  EXPECT_EQ(v1, "OTA disabled");
  EXPECT_EQ(pointer_requests(), 1u);
}

TEST_F(CheckSchedule, OtaCheckBeforeSetupIsRefused) {
  auto service = make_trovana_service(new_state());
  testing::FakeApp app(data());
  auto r = call(service, app, "ota_check");
  ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
  auto [ok, v] = r.get();
  EXPECT_FALSE(ok);
  // Without setup the command is rejected with an error naming the unmanaged state field and the
  // command.
  EXPECT_EQ(v, "state not managed for field `state` on command `ota_check`");
}

TEST_F(CheckSchedule, OtaCheckWithoutDataDirectoryFails) {
  auto state = new_state();
  auto service = make_trovana_service(state);
  // A failing data-directory lookup does not stop setup, but the command rejects and never
  // contacts the host.
  testing::FakeApp app(fail("no home"));
  ASSERT_TRUE(service.setup(app));
  auto r = call(service, app, "ota_check");
  ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
  auto [ok, v] = r.get();
  EXPECT_FALSE(ok);
  EXPECT_EQ(v, "OTA has no data directory");
  EXPECT_EQ(pointer_requests(), 0u);
}

TEST_F(CheckSchedule, WorkersFirstPassIsForcedUnlessACheckWasAttempted) {
  {
    SCOPED_TRACE("nothing attempted");
    // A check completed a minute ago: only a forced pass asks the host.
    ota::State s;
    s.last_check = unix_now() - 60;
    save_state(s);
    serve_disabled_pointer();
    // Made before setup so it captures what the worker logs from its first pass.
    t::LogRecorder log;
    auto state = new_state(300ms, 1h);
    auto service = make_trovana_service(state);
    testing::FakeApp app(data());
    ASSERT_TRUE(service.setup(app));
    EXPECT_TRUE(eventually([&] { return logged(log, "OTA check: OTA disabled"); }))
        << ::testing::PrintToString(log.messages());
    EXPECT_EQ(pointer_requests(), 1u);
  }
  {
    SCOPED_TRACE("attempted before");
    // An event check started just before the worker's first pass; the state is due in every other
    // respect, and the ten minutes after that attempt run out in a few seconds. An unforced pass
    // (every 100 ms) asks the host only then; a forced first pass would ask at once.
    const auto before = pointer_requests();
    ota::State s;
    s.last_check = unix_now() - 100000;
    save_state(s);
    serve_disabled_pointer();
    t::LogRecorder log;
    auto state = new_state(300ms, 100ms);
    const auto started = std::chrono::steady_clock::now();
    // The retry spacing, counted from this attempt, runs out three seconds after this line;
    // requiring at least 2 s below leaves a second of margin for scheduling.
    state->last_attempt = unix_now() - ota::kRetrySpacing + 3;
    auto service = make_trovana_service(state);
    testing::FakeApp app(data());
    ASSERT_TRUE(service.setup(app));
    // Both blocks share server_, so the first block's request is already counted and before is the
    // baseline.
    ASSERT_TRUE(eventually([&] { return pointer_requests() > before; }, 20s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 2s) << "the first pass asked the host";
    EXPECT_TRUE(eventually([&] { return logged(log, "OTA check: OTA disabled"); }));
    // One request: the 100 ms passes made before the spacing ran out did not ask.
    EXPECT_EQ(pointer_requests(), before + 1);
  }
}

TEST_F(CheckSchedule, WorkerLogsAFailedPassAndKeepsItsPeriod) {
  server_.serve(std::string(kLatest), Reply{.status = 500});
  t::LogRecorder log;
  // First pass after 50 ms, later passes every 200 ms, so about five passes fall within the
  // one-second sleep below.
  auto state = new_state(50ms, 200ms);
  auto service = make_trovana_service(state);
  testing::FakeApp app(data());
  ASSERT_TRUE(service.setup(app));
  const std::string warning = "OTA check failed: GET " + server_.url(std::string(kLatest)) +
                              ": HTTP status 500 Internal Server Error";
  ASSERT_TRUE(eventually([&] {
    for (const auto& l : log.lines())
      if (l.message == warning) return true;
    return false;
  })) << ::testing::PrintToString(log.messages());
  // Later passes are unforced: within ten minutes of the failed attempt they do not ask again.
  std::this_thread::sleep_for(1s);
  // Those later passes made no request, and the count below shows they logged no further warning
  // either.
  EXPECT_EQ(pointer_requests(), 1u);
  int warnings = 0;
  for (const auto& l : log.lines()) {
    if (l.message == warning) {
      ++warnings;
      EXPECT_EQ(l.level, log::Level::Warn);
      EXPECT_EQ(l.target, "trovana_plugin::ota");
    }
  }
  EXPECT_EQ(warnings, 1);
}

TEST_F(CheckSchedule, FocusAndResumeStartACheckOnlyWhenDue) {
  struct Case {
    std::string what;
    shell::RunEvent event;
    std::uint64_t last_check_ago;
    bool expect_request;
  };
  // Six hours ago is due and five hours is not, so the threshold lies between them; the Ready and
  // ExitRequested cases, though long overdue, show that the event kind decides as well as the age.
  const std::vector<Case> cases = {
      {"focus, due", shell::RunEvent::WindowFocused, 21600, true},
      {"resume, due", shell::RunEvent::Resumed, 100000, true},
      {"focus, checked 5 hours ago", shell::RunEvent::WindowFocused, 5 * 3600, false},
      {"ready event", shell::RunEvent::Ready, 100000, false},
      {"exit requested", shell::RunEvent::ExitRequested, 100000, false},
  };
  // Each case builds a new service over the same data directory and server, so the state file is
  // rewritten and the request count retaken.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ota::State s;
    s.last_check = unix_now() - c.last_check_ago;
    save_state(s);
    serve_disabled_pointer();
    auto before = pointer_requests();
    auto state = new_state();
    auto service = make_trovana_service(state);
    testing::FakeApp app(data());
    ASSERT_TRUE(service.setup(app));
    service.on_run_event(app, c.event, "main");
    if (c.expect_request) {
      EXPECT_TRUE(eventually([&] { return pointer_requests() == before + 1; }));
      // The check finished: a second focus right after is not due any more.
      EXPECT_TRUE(eventually([&] {
        // The lock is needed because the check writing last_check runs on another thread; five
        // seconds of slack covers the clock ticking over during the check.
        std::lock_guard lock(state->state_mutex);
        return state->state.last_check >= unix_now() - 5;
      }));
      service.on_run_event(app, c.event, "main");
      // 300 ms is ample for a started check to reach the loopback host, so an unchanged count
      // means no check started.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(pointer_requests(), before + 1);
    } else {
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(pointer_requests(), before);
    }
  }
}

TEST_F(CheckSchedule, FocusCheckRacingThePeriodicOneAsksTheHostOnce) {
  // The worker's first pass starts after 50 ms and the host answers after 300 ms: a focus before,
  // at and during that pass finds the check lock taken or the check no longer due.
  for (auto focus_after : {0ms, 50ms, 120ms}) {
    SCOPED_TRACE(::testing::PrintToString(focus_after.count()) + " ms");
    ota::State s;
    s.last_check = unix_now() - 100000;
    save_state(s);
    serve_disabled_pointer(300ms);
    auto before = pointer_requests();
    auto state = new_state(50ms, 1h);
    auto service = make_trovana_service(state);
    testing::FakeApp app(data());
    ASSERT_TRUE(service.setup(app));
    std::thread focus([&] {
      std::this_thread::sleep_for(focus_after);
      service.on_run_event(app, shell::RunEvent::WindowFocused, "main");
    });
    focus.join();
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(state->state_mutex);
      return state->state.last_check >= unix_now() - 5;
    }));
    // 500 ms outlasts the 300 ms stall, so a second check that got past the lock would have been
    // counted.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(pointer_requests(), before + 1);
  }
}

TEST_F(CheckSchedule, FocusStartsACheckOnlyWithADataDirectory) {
  struct Case {
    std::string what;
    bool data_dir;
  };
  for (const Case& c : {Case{"with a data directory", true}, Case{"without one", false}}) {
    SCOPED_TRACE(c.what);
    ota::State s;
    s.last_check = unix_now() - 100000;
    save_state(s);
    serve_disabled_pointer();
    const auto before = pointer_requests();
    auto state = new_state();
    auto service = make_trovana_service(state);
    // Either the fixture's path or a failure, the latter making the data-directory lookup fail as
    // in the ota_check test above.
    Result<stdfs::path> dir = data();
    if (!c.data_dir) dir = fail("no home");
    testing::FakeApp app(dir);
    ASSERT_TRUE(service.setup(app));
    // Created after setup, so only lines from the direct check below are recorded.
    t::LogRecorder log;
    // What the focus handler runs: its answer says whether it started a check.
    const auto& config = app.config();
    const auto http = ota::check_http_options(config.version, config.timings.http_timeout_s,
                                              config.timings.http_connect_timeout_s, config.extra_ca_file);
    EXPECT_EQ(ota::check_on_event(ota::plugin_check_context(state, http)), c.data_dir);
    if (c.data_dir) {
      EXPECT_TRUE(eventually([&] { return logged(log, "OTA check: OTA disabled"); }))
          << ::testing::PrintToString(log.messages());
      EXPECT_EQ(pointer_requests(), before + 1);
    } else {
      EXPECT_EQ(pointer_requests(), before);
      // Without a data directory nothing is logged at all, not even a warning.
      EXPECT_EQ(log.lines().size(), 0u) << ::testing::PrintToString(log.messages());
    }
  }
}

}  // namespace
}  // namespace trovana::plugin
