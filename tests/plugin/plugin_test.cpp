/*
 * Tests the plugin service through a fake app: the ota_status and bundle_ready commands, setup
 * without a data directory, note replay by the worker, and the ready watchdog. Each test installs
 * a signed bundle and a state.json in a temporary data directory, builds a PluginState with
 * new_state, makes the service from it and runs setup. It then acts through call and on_page_load
 * and checks the saved state with load_state. Watchdog tests use WatchdogTurn and eventually to
 * wait for its background thread without fixed sleeps. A final test checks that make_bundle_plugin
 * carries configuration values into the settings and serves the embedded provider when nothing has
 * been downloaded.
 */
#include "plugin/bundle_plugin.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "support/map_provider.hpp"
#include "plugin/ota/decide.hpp"
#include "plugin/ota/store.hpp"
#include "plugin/ota/support.hpp"
#include "support/fake_app.hpp"

namespace trovana::plugin {
namespace {

namespace t = trovana::ota::testing;
namespace stdfs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// done stays false if the command never invokes its reply, which separates "no answer" from
// "answered with failure".
struct Answer {
  bool done = false;
  bool ok = false;
  Json value;
};

// Calls a command of the service and returns its answer (commands here answer synchronously).
Answer call(shell::Service& service, shell::App& app, const std::string& command) {
  // Held through a shared_ptr because the Reply keeps its own copy of the callback. The answer
  // outlives the callback whichever is destroyed first.
  auto answer = std::make_shared<Answer>();
  shell::Reply reply([answer](bool ok, Json value) {
    answer->done = true;
    answer->ok = ok;
    answer->value = std::move(value);
  });
  // Reading *answer right after this call relies on the command replying before it returns.
  service.commands.at(command)(app, shell::Invocation{"trovana", command, Json::object(), "main", reply});
  return *answer;
}

// Polls every 10 ms until the limit, then checks once more after the deadline, so a condition that
// turns true in the last interval is not missed.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// The ready watchdog's turn: its thread holds the plugin state from arming until it has acted or
// found the bundle ready, and it never acts before its timeout. Made before the page load that arms it.
class WatchdogTurn {
 public:
  // holders_ is the holder count before the watchdog exists. earliest_ is set now, before the page
  // load, so it is no later than the watchdog's own deadline.
  explicit WatchdogTurn(const std::shared_ptr<ota::PluginState>& state)
      : state_(state), holders_(state.use_count()), earliest_(std::chrono::steady_clock::now() + state->settings.ready_timeout) {}
  // Waits until the watchdog's thread has let the state go and its timeout has passed.
  [[nodiscard]] bool over() const {
    // Holding a reference rather than a copy keeps this object out of use_count. The count falls
    // back to holders_ only once the watchdog thread has dropped its share of the state.
    const bool released = eventually([&] { return state_.use_count() <= holders_; }, 30s);
    // Even after the thread lets go, the test waits out the full timeout, so a quiet watchdog is
    // known to have had its chance to act.
    std::this_thread::sleep_until(earliest_);
    return released;
  }

 private:
  // The referenced shared_ptr must outlive this object; in the tests it is a local declared
  // earlier in the same scope.
  const std::shared_ptr<ota::PluginState>& state_;
  long holders_;
  std::chrono::steady_clock::time_point earliest_;
};

class BundlePlugin : public ::testing::Test {
 protected:
  // One key pair for the whole suite, because generating keys is slow. Every test's bundles are
  // signed with it.
  static void SetUpTestSuite() {
    keys_ = new t::TempDir();
    key_ = new t::KeyPair(t::generate_key(keys_->path(), "signer"));
  }
  // The key is deleted before its directory, in reverse order of creation.
  static void TearDownTestSuite() {
    delete key_;
    delete keys_;
  }

  // The worker replays notes after `worker_delay`; tests that count log lines keep it out of the way.
  std::shared_ptr<ota::PluginState> new_state(std::chrono::milliseconds ready_timeout = 15s,
                                              std::chrono::milliseconds worker_delay = 1h) {
    ota::PluginSettings s;
    s.embedded = {"4.0.0", "2030-01-01T00:00:00.000Z"};
    s.app_version = "1.58.0";
    s.channel = "production-global";
    s.trusted_key = key_->public_b64;
    s.ready_timeout = ready_timeout;
    s.worker_delay = worker_delay;
    return std::make_shared<ota::PluginState>(std::move(s));
  }

  // The bundle goes into the directory named by bundle_dir_name, and state.json is written after
  // it so the state always names a bundle that exists.
  void install(const std::string& version, const ota::State& state) {
    t::BundleSpec spec;
    spec.version = version;
    spec.created_at = "2030-02-01T00:00:00.000Z";
    (void)t::make_bundle(ota() / ota::bundle_dir_name(version), spec, key_->pem);
    t::write_file(ota() / "state.json", ota::write_state(state));
  }
  // Every test works with 4.13.0 and the created time used by install, so only the confirmed flag
  // and the boot count vary.
  static ota::State active(bool confirmed, std::uint32_t boots) {
    ota::State st;
    st.active = ota::Slot{"4.13.0", "2030-02-01T00:00:00.000Z", confirmed, boots};
    return st;
  }

  stdfs::path data() const { return tmp_.path() / "data"; }
  stdfs::path ota() const { return data() / "ota"; }

  static t::TempDir* keys_;
  static t::KeyPair* key_;
  t::TempDir tmp_;
};

t::TempDir* BundlePlugin::keys_ = nullptr;
t::KeyPair* BundlePlugin::key_ = nullptr;

TEST_F(BundlePlugin, OtaStatusAnswersInItsFixedShape) {
  struct Case {
    const char* name;
    std::optional<ota::State> state;
    bool bundle_on_disk;
    std::string expected;
  } cases[] = {
      {"fresh install", std::nullopt, false,
       R"({"nativeApiLevel":2,"appVersion":"1.58.0","channel":"production-global","enabled":true,"bundleVersion":"4.0.0","createdAt":"2030-01-01T00:00:00.000Z","ota":false,"embeddedVersion":"4.0.0","pending":null,"lastCheck":null})"},
      {"downloaded bundle served, return to embedded scheduled later", active(true, 0), true,
       R"({"nativeApiLevel":2,"appVersion":"1.58.0","channel":"production-global","enabled":true,"bundleVersion":"4.13.0","createdAt":"2030-02-01T00:00:00.000Z","ota":true,"embeddedVersion":"4.0.0","pending":null,"lastCheck":null})"},
  };
  // The OTA directory is removed at the end of each case, so the fresh-install case and the
  // installed case never see each other's files.
  for (const auto& c : cases) {
    if (c.state) install("4.13.0", *c.state);
    // A fresh state and service per case, so nothing decided by an earlier case is cached.
    auto state = new_state();
    auto service = make_trovana_service(state);
    ASSERT_EQ(service.name, "trovana");
    trovana::testing::FakeApp app(data());
    ASSERT_TRUE(service.setup(app));
    // The whole JSON text is compared, so key order and null fields are part of the contract.
    auto answer = call(service, app, "ota_status");
    ASSERT_TRUE(answer.ok) << c.name;
    EXPECT_EQ(answer.value.dump(), c.expected) << c.name;
    stdfs::remove_all(ota());
  }
}

TEST_F(BundlePlugin, OtaStatusReportsPendingAndLastCheckUnderTheLock) {
  // No setup runs here. ota_status is called directly on a state changed by hand under its mutex,
  // as the plugin would do.
  auto state = new_state();
  {
    std::lock_guard lock(state->state_mutex);
    state->state.pending = ota::Pending{ota::PendingEmbedded{}};
    state->state.last_check = 1767225600;
  }
  // served is still null afterwards, so ota_status reports "undecided" without calling decide.
  Json status = ota_status(*state);
  EXPECT_EQ(status["pending"], "4.0.0") << "a scheduled return names the embedded version";
  EXPECT_EQ(status["lastCheck"], 1767225600u);
  EXPECT_EQ(status["bundleVersion"], "4.0.0") << "undecided reads as embedded and does not decide";
  EXPECT_EQ(state->served.get(), nullptr);
  {
    std::lock_guard lock(state->state_mutex);
    // A pending downloaded bundle reports its own version rather than the embedded one.
    state->state.pending = ota::Pending{ota::Slot{"4.14.0", "x", false, 0}};
  }
  EXPECT_EQ(ota_status(*state)["pending"], "4.14.0");
}

TEST_F(BundlePlugin, BundleReadyConfirmsOnceAndSaves) {
  // Unconfirmed with zero boots. Setup's decision counts this start, so the saved slot shows boots
  // 1.
  install("4.13.0", active(false, 0));
  auto state = new_state();
  auto service = make_trovana_service(state);
  trovana::testing::FakeApp app(data());
  ASSERT_TRUE(service.setup(app));
  EXPECT_EQ(ota::load_state(ota()).active, (ota::Slot{"4.13.0", "2030-02-01T00:00:00.000Z", false, 1}));

  // The recorder starts after setup, so only messages from bundle_ready are counted.
  t::LogRecorder logs;
  auto first = call(service, app, "bundle_ready");
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.value, nullptr);
  // Confirming sets the flag and resets boots from 1 to 0 in the saved state.
  EXPECT_EQ(ota::load_state(ota()).active, (ota::Slot{"4.13.0", "2030-02-01T00:00:00.000Z", true, 0}));
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"OTA: bundle confirmed"});

  // Removing the file makes any second save visible as a recreated state.json.
  stdfs::remove(ota() / "state.json");
  auto second = call(service, app, "bundle_ready");
  EXPECT_TRUE(second.ok);
  EXPECT_EQ(second.value, nullptr);
  EXPECT_FALSE(stdfs::exists(ota() / "state.json")) << "the second call saves nothing";
  EXPECT_EQ(logs.messages().size(), 1u);
}

TEST_F(BundlePlugin, BundleReadyOnTheEmbeddedBundleOnlySetsTheFlag) {
  auto state = new_state();
  auto service = make_trovana_service(state);
  trovana::testing::FakeApp app(data());
  ASSERT_TRUE(service.setup(app));
  // Setup had written state.json; it is removed so the test can show that bundle_ready on the
  // embedded bundle does not write it again.
  stdfs::remove(ota() / "state.json");
  auto answer = call(service, app, "bundle_ready");
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, nullptr);
  EXPECT_TRUE(state->ready.load());
  EXPECT_FALSE(stdfs::exists(ota() / "state.json"));
}

TEST_F(BundlePlugin, WithoutDataDirectoryItLogsAndStillAnswers) {
  auto state = new_state();
  auto service = make_trovana_service(state);
  // The app is given a failure in place of a data directory. Setup must still succeed and log the
  // reason once as an error.
  trovana::testing::FakeApp app(fail("neither XDG_DATA_HOME nor HOME is set"));
  t::LogRecorder logs;
  ASSERT_TRUE(service.setup(app));
  auto lines = logs.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].level, log::Level::Error);
  EXPECT_EQ(lines[0].target, "trovana_plugin");
  EXPECT_EQ(lines[0].message, "OTA: no app data directory: neither XDG_DATA_HOME nor HOME is set");
  // No OTA directory is recorded, and ota_status still answers, reporting ota false.
  EXPECT_EQ(state->ota_dir.get(), nullptr);
  EXPECT_EQ(call(service, app, "ota_status").value["ota"], false);
  EXPECT_FALSE(stdfs::exists(data()));
}

TEST_F(BundlePlugin, CommandsBeforeSetupAreRefusedAndTheFirstStateWins) {
  auto state = new_state();
  auto service = make_trovana_service(state);
  trovana::testing::FakeApp app(data());
  // Before setup, both commands must still answer, and the answer is a failure.
  for (const char* command : {"ota_status", "bundle_ready"}) {
    auto answer = call(service, app, command);
    EXPECT_TRUE(answer.done) << command;
    EXPECT_FALSE(answer.ok) << command;
  }
  auto other = new_state();
  // A state managed on the app before setup is the one kept, not the state the service was built
  // with.
  app.manage(other);
  ASSERT_TRUE(service.setup(app));
  EXPECT_EQ(app.state<ota::PluginState>(), other);
}

TEST_F(BundlePlugin, WorkerReplaysTheNotesOnce) {
  install("4.13.0", active(true, 0));
  // A 50 ms worker delay lets the replay happen within the test, and the log recorder exists
  // before setup so the setup-time note is counted.
  auto state = new_state(15s, 50ms);
  auto service = make_trovana_service(state);
  trovana::testing::FakeApp app(data());
  t::LogRecorder logs;
  ASSERT_TRUE(service.setup(app));
  const std::string note = "OTA: serving bundle 4.13.0";
  auto count = [&] {
    auto m = logs.messages();
    return std::count(m.begin(), m.end(), note);
  };
  // Setup logs the note once. The worker's replay should bring the count to exactly 2.
  EXPECT_EQ(count(), 1);
  // After the replay the worker makes its first pass, which fails here (no pointer address) and
  // says so: by then any second replay would have been logged.
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : logs.messages())
      if (m.starts_with("OTA check failed: ")) return true;
    return false;
  })) << ::testing::PrintToString(logs.messages());
  EXPECT_EQ(count(), 2);
  // After the replay the note queue is drained.
  EXPECT_TRUE(state->take_notes().empty());
}

TEST_F(BundlePlugin, WatchdogMarksAnUnconfirmedBundleAndTheNextStartRollsBack) {
  install("4.13.0", active(false, 0));
  // A one-second ready timeout keeps the wait short. The watchdog must mark the bundle after this
  // time passes with no report.
  auto state = new_state(1s);
  auto service = make_trovana_service(state);
  trovana::testing::FakeApp app(data());
  ASSERT_TRUE(service.setup(app));
  t::LogRecorder logs;
  // A page-load event whose finished flag is false must not arm the watchdog.
  service.on_page_load(app, {"main", "trovana://localhost/index.html", false});
  EXPECT_FALSE(state->armed.load()) << "a load that only started does not arm";
  service.on_page_load(app, {"main", "trovana://localhost/index.html", true});
  EXPECT_TRUE(state->armed.load());
  // A second attempt to arm fails because the watchdog was already armed by the finished load.
  EXPECT_FALSE(ota::arm_watchdog(state)) << "armed once per process";

  const std::string expected =
      "OTA: the bundle did not report ready within 1s; rolling back on the next start";
  // Setup raised boots from 0 to 1. The watchdog's mark raises it to 2, which the next start
  // treats as a failed boot.
  ASSERT_TRUE(eventually([&] { return ota::load_state(ota()).active->boots == 2; }));
  std::vector<t::LogLine> errors;
  for (const auto& l : logs.lines()) {
    if (l.level == log::Level::Error) errors.push_back(l);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].target, "trovana_plugin::ota");
  EXPECT_EQ(errors[0].message, expected);

  // The following start blacklists it and serves the embedded bundle.
  auto next = new_state();
  // A fresh state deciding on the same data directory adds the version to the blacklist, deletes
  // its files and serves the embedded bundle.
  const auto& served = ota::decide(*next, data());
  EXPECT_TRUE(std::holds_alternative<ota::EmbeddedBundle>(served));
  EXPECT_EQ(ota::load_state(ota()).blacklist, std::vector<std::string>{"4.13.0"});
  EXPECT_FALSE(stdfs::exists(ota() / "4.13.0"));
}

TEST_F(BundlePlugin, WatchdogStaysQuietWhenReadyOrConfirmed) {
  struct Case {
    const char* name;
    bool confirmed;
    bool ready_first;
    // arms says whether the finished page load should arm the watchdog. It stays false when ready
    // was already reported or the bundle is confirmed.
    bool arms;
  } cases[] = {{"ready within the time", false, false, true},
               {"ready before the load finished", false, true, false},
               {"confirmed bundle", true, false, false}};
  for (const auto& c : cases) {
    install("4.13.0", active(c.confirmed, 0));
    // Long enough that a busy machine never lets it expire between arming and bundle_ready.
    auto state = new_state(2s);
    auto service = make_trovana_service(state);
    trovana::testing::FakeApp app(data());
    ASSERT_TRUE(service.setup(app));
    t::LogRecorder logs;
    // Reporting ready before the load finishes leaves nothing for the watchdog to do, so the load
    // does not arm it.
    if (c.ready_first) (void)call(service, app, "bundle_ready");
    // Made before the page load, so the watchdog's share of the state is not counted in holders_.
    const WatchdogTurn turn(state);
    service.on_page_load(app, {"main", "trovana://localhost/index.html", true});
    EXPECT_EQ(state->armed.load(), c.arms) << c.name;
    if (!c.ready_first) (void)call(service, app, "bundle_ready");
    // Only when armed: waits out the timeout and checks that the watchdog logged no error and left
    // the state confirmed with boots 0.
    if (c.arms) ASSERT_TRUE(turn.over()) << c.name;  // it must have stayed quiet
    for (const auto& l : logs.lines()) EXPECT_NE(l.level, log::Level::Error) << c.name << ": " << l.message;
    EXPECT_EQ(ota::load_state(ota()).active, (ota::Slot{"4.13.0", "2030-02-01T00:00:00.000Z", true, 0}))
        << c.name;
    // Cleared so the next case reinstalls from scratch.
    stdfs::remove_all(ota());
  }
}

TEST_F(BundlePlugin, ConfirmationRacingTheWatchdogIsNeverUndone) {
  // The page's ready report arrives before the watchdog looks, after it has marked the bundle, or
  // while it waits for the state lock having found no report: in each order the bundle ends
  // confirmed and the next start serves it.
  enum class Order { ReadyFirst, WatchdogFirst, WatchdogAtTheLock };
  struct Case {
    const char* name;
    Order order;
  } cases[] = {{"ready before the watchdog looks", Order::ReadyFirst},
               {"ready after the watchdog marked the bundle", Order::WatchdogFirst},
               {"ready while the watchdog waits for the state lock", Order::WatchdogAtTheLock}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    install("4.13.0", active(false, 0));
    // A 2 s timeout lets ready arrive first. 20 ms makes the watchdog act almost at once in the
    // other two orders.
    auto state = new_state(c.order == Order::ReadyFirst ? 2s : 20ms);
    auto service = make_trovana_service(state);
    trovana::testing::FakeApp app(data());
    ASSERT_TRUE(service.setup(app));
    t::LogRecorder logs;
    // The watchdog's only error line shows that it found no ready report and went on to mark the
    // bundle.
    const auto watchdog_gave_up = [&] {
      for (const auto& l : logs.lines())
        if (l.level == log::Level::Error) return true;
      return false;
    };
    const WatchdogTurn turn(state);
    // Only the lock-race case holds the state mutex from before the load. The watchdog then blocks
    // on it after logging its error.
    std::unique_lock state_lock(state->state_mutex, std::defer_lock);
    if (c.order == Order::WatchdogAtTheLock) state_lock.lock();
    service.on_page_load(app, {"main", "trovana://localhost/index.html", true});
    ASSERT_TRUE(state->armed.load());
    switch (c.order) {
      case Order::ReadyFirst:
        (void)call(service, app, "bundle_ready");
        break;
      case Order::WatchdogFirst:
        // The watchdog has saved boots 2 before ready arrives. Confirming afterwards must still
        // leave the bundle confirmed with boots 0.
        ASSERT_TRUE(eventually([&] { return ota::load_state(ota()).active->boots == 2; }));
        (void)call(service, app, "bundle_ready");
        break;
      case Order::WatchdogAtTheLock: {
        // The error line comes after the watchdog's look for a report and before its lock.
        ASSERT_TRUE(eventually(watchdog_gave_up));
        // bundle_ready runs on another thread because it will block on the state mutex this thread
        // holds.
        std::thread page([&] { (void)call(service, app, "bundle_ready"); });
        // The ready flag is set before bundle_ready needs the lock, so both threads are now
        // waiting for this thread's unlock.
        EXPECT_TRUE(eventually([&] { return state->ready.load(); }));
        state_lock.unlock();
        page.join();
        break;
      }
    }
    // Waits until the watchdog thread has released the state, whichever order ran.
    ASSERT_TRUE(turn.over());
    // Only the ready-first order avoids the error line; in the other two the watchdog had already
    // given up before the confirmation arrived.
    EXPECT_EQ(watchdog_gave_up(), c.order != Order::ReadyFirst);
    EXPECT_EQ(ota::load_state(ota()).active, (ota::Slot{"4.13.0", "2030-02-01T00:00:00.000Z", true, 0}));
    auto next = new_state();
    // A fresh decision on the saved state serves the downloaded bundle in every order, so no
    // rollback is left behind.
    EXPECT_TRUE(std::holds_alternative<ota::DownloadedBundle>(ota::decide(*next, data())));
    stdfs::remove_all(ota());
  }
}

}  // namespace
}  // namespace trovana::plugin

namespace trovana::plugin {
namespace {

TEST(BundlePluginFactory, PutsTheOverlayInFrontOfTheEmbeddedProvider) {
  // Values no build has, so each setting shows where it comes from.
  config::AppConfig cfg = config::app_config();
  // Each overridden value appears in the settings checks below, showing that it came from cfg.
  cfg.version = "7.6.5";
  cfg.bundle_pubkey = "S2V5IHRoYXQgc2lnbnMgbm8gcmVhbCBidW5kbGUuLi4=";
  cfg.timings.ota_ready_timeout_s = 37;
  auto embedded = std::make_shared<testing::MapProvider>();
  embedded->files = {{"/index.html", "embedded"}};
  auto made = make_bundle_plugin(cfg, ota::BundleMeta{"4.0.0", "2030-01-01T00:00:00.000Z"},
                                 "https://h.invalid/latest.json", embedded);
  ASSERT_TRUE(made.state);
  ASSERT_TRUE(made.assets);
  // The channel is not set here, so it comes from config::app_config().
  EXPECT_EQ(made.state->settings.channel, "production-global");
  EXPECT_EQ(made.state->settings.app_version, "7.6.5");
  EXPECT_EQ(made.state->settings.trusted_key, "S2V5IHRoYXQgc2lnbnMgbm8gcmVhbCBidW5kbGUuLi4=");
  EXPECT_EQ(made.state->settings.ready_timeout, std::chrono::seconds(37));
  EXPECT_EQ(made.state->settings.pointer_url, "https://h.invalid/latest.json");

  t::TempDir tmp;
  testing::FakeApp app(tmp.path());
  auto service = make_trovana_service(made.state);
  ASSERT_TRUE(service.setup(app));
  // The asset provider is set up after the service and must set up the embedded provider exactly
  // once.
  made.assets->setup(app);
  EXPECT_EQ(embedded->setups, 1);
  // With no downloaded bundle yet, a request for /index.html reaches the embedded provider.
  EXPECT_EQ(made.assets->get(assets::AssetPath("/index.html")), "embedded");
  // Setup on an empty data directory creates the ota directory and writes its state.json.
  EXPECT_TRUE(std::filesystem::exists(tmp.path() / "ota" / "state.json"));
}

}  // namespace
}  // namespace trovana::plugin
