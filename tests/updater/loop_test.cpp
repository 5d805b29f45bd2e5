/*
 * Drives run_loop through fake dependencies that World builds, so each pass of the update loop can
 * be checked without a network, a dialog or a real restart. Every fake appends its name to
 * World::calls in the order the loop reaches it, and the fake sleep throws StopLoop once
 * max_sleeps waits have been recorded, which is the only way these tests end the loop. Each test
 * sets World's fields first, then calls deps(), runs the loop until StopLoop, and compares the
 * whole call sequence, the captured log lines and the recorded dialog texts.
 */
#include "updater/loop.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "fixture.hpp"

namespace trovana::updater {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

// Thrown only by the fake sleep, and never by run_loop itself, so EXPECT_THROW on it proves that
// the loop kept going until the wait limit rather than failing early.
struct StopLoop {};

// A pass's world: what the updater reports, what the user answers, what each step returns.
struct World {
  // The default is a successful check that finds no update, so a case with an empty setup makes a
  // pass that only calls "check".
  Result<std::optional<Update>> check_result = std::optional<Update>{};
  std::map<std::string, std::string> env;
  std::optional<std::string> appimage;
  // False stands for Later. A failing Result here is what the "dialog error" case uses, and the
  // loop must also treat it as Later.
  Result<bool> answer = false;
  // When set, ask records the call and the texts before it throws, so the tests can show that a
  // thrown exception still leaves "ask" in calls and counts as Later.
  bool dialog_throws = false;
  // A default Status is success, the same as Status{} used for replaceable, so a case that answers
  // Install ends in "restart" unless it sets a failure here.
  Status install_result;
  Status open_result;
  std::optional<Status> replaceable;  // nothing: the loop is not told how to check

  // Filled in call order by the fakes and compared as a whole, so an extra, missing or reordered
  // step fails the test.
  std::vector<std::string> calls;
  std::vector<DialogTexts> dialogs;
  std::vector<std::chrono::seconds> sleeps;
  // Counts every sleep, including the first wait. With 2, the loop makes the first wait, one pass
  // and the sleep after it, and then stops.
  int max_sleeps = 1000;

  // The lambdas capture this, so the World must outlive the returned LoopDeps, and tests that edit
  // a copy of deps still record into the same World.
  LoopDeps deps() {
    LoopDeps d;
    d.check = [this] {
      calls.push_back("check");
      return check_result;
    };
    // A name missing from the map is reported as unset, while a name mapped to "" is present but
    // empty. The language test relies on this difference with LC_ALL.
    d.env = [this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    d.appimage = appimage;
    // can_replace stays empty unless a case sets replaceable, so the cases also cover a loop that
    // goes straight to the install dialog for an AppImage without any check.
    if (replaceable) {
      d.can_replace = [this](const std::string& path) {
        calls.push_back("can replace " + path);
        return *replaceable;
      };
    }
    d.ask = [this](const DialogTexts& t) -> Result<bool> {
      calls.push_back("ask");
      dialogs.push_back(t);
      if (dialog_throws) throw std::runtime_error("worker ended");
      return answer;
    };
    d.install = [this](const Update& u) {
      calls.push_back("install " + u.version);
      return install_result;
    };
    d.open_url = [this](std::string_view url) {
      calls.push_back("open " + std::string(url));
      return open_result;
    };
    d.restart = [this] { calls.push_back("restart"); };
    d.sleep = [this](std::chrono::seconds s) {
      sleeps.push_back(s);
      calls.push_back("sleep");
      // The test runs after the push, so the sleep that reaches max_sleeps is still recorded in
      // sleeps and calls before it throws.
      if (static_cast<int>(sleeps.size()) >= max_sleeps) throw StopLoop{};
    };
    d.download_page = "https://www.trovana.invalid/#linux";
    return d;
  }
};

// Builds an update from 1.58.0 to `version` with a fixed download URL. Only the version shows up
// in the expected calls and messages.
Update update_to(std::string version) {
  Update u;
  u.current_version = "1.58.0";
  u.version = std::move(version);
  u.download_url = "https://h/Trovana.AppImage";
  return u;
}

// Each case gives its setup, the calls expected between the first wait and the closing sleep, the
// exact log lines, and the dialog title, or nullptr when no dialog may be shown.
TEST(UpdateLoop, PassOutcomes) {
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    std::vector<std::string> calls;
    std::vector<std::string> log;
    const char* dialog_title;  // nullptr: no dialog
  } cases[] = {
      {"no update: silent", [](World&) {}, {"check"}, {}, nullptr},
      {"check fails",
       [](World& w) { w.check_result = fail("Could not fetch a valid release JSON from the remote"); },
       {"check"},
       {"[trovana_lib::updater][WARN] update check failed: Could not fetch a valid release JSON from the "
        "remote"},
       nullptr},
      {"AppImage, Later",
       [](World& w) {
         w.check_result = std::optional<Update>{update_to("1.59.0")};
         w.appimage = "/apps/Trovana.AppImage";
       },
       {"check", "ask"},
       {},
       "Update available"},
      {"AppImage, Install",
       [](World& w) {
         w.check_result = std::optional<Update>{update_to("1.59.0")};
         w.appimage = "/apps/Trovana.AppImage";
         w.answer = true;
       },
       {"check", "ask", "install 1.59.0", "restart"},
       {"[trovana_lib::updater][INFO] updated to 1.59.0, restarting"},
       "Update available"},
      {"empty APPIMAGE still an AppImage run",
       [](World& w) {
         w.check_result = std::optional<Update>{update_to("1.59.0")};
         w.appimage = "";
         w.answer = true;
       },
       {"check", "ask", "install 1.59.0", "restart"},
       {"[trovana_lib::updater][INFO] updated to 1.59.0, restarting"},
       "Update available"},
      {"AppImage that can replace itself, Install",
       [](World& w) {
         w.check_result = std::optional<Update>{update_to("1.59.0")};
         w.appimage = "/apps/Trovana.AppImage";
         w.replaceable = Status{};
         w.answer = true;
       },
       {"check", "can replace /apps/Trovana.AppImage", "ask", "install 1.59.0", "restart"},
       {"[trovana_lib::updater][INFO] updated to 1.59.0, restarting"},
       "Update available"},
      {"AppImage in a folder it cannot write, Open",
       [](World& w) {
         w.check_result = std::optional<Update>{update_to("1.59.0")};
         w.appimage = "/opt/Trovana.AppImage";
         // A folder the AppImage cannot write switches the loop to the download-page dialog: it
         // logs the reason once, and a Yes opens the page instead of installing.
         w.replaceable = fail("cannot write to /opt: Permission denied");
         w.answer = true;
       },
       {"check", "can replace /opt/Trovana.AppImage", "ask", "open https://www.trovana.invalid/#linux"},
       {"[trovana_lib::updater][INFO] this AppImage cannot replace itself (cannot write to /opt: Permission "
        "denied); offering the download page"},
       "New version"},
      {"AppImage in a folder it cannot write, Later",
       [](World& w) {
         w.check_result = std::optional<Update>{update_to("1.59.0")};
         w.appimage = "/opt/Trovana.AppImage";
         w.replaceable = fail("cannot write to /opt: Permission denied");
       },
       {"check", "can replace /opt/Trovana.AppImage", "ask"},
       {"[trovana_lib::updater][INFO] this AppImage cannot replace itself (cannot write to /opt: Permission "
        "denied); offering the download page"},
       "New version"},
      {"empty APPIMAGE: nothing to check, the install dialog",
       [](World& w) {
         w.check_result = std::optional<Update>{update_to("1.59.0")};
         w.appimage = "";
         // The failing check is never reached: the expected calls have no "can replace", so an
         // empty APPIMAGE skips the check and still shows the install dialog.
         w.replaceable = fail("never asked");
       },
       {"check", "ask"},
       {},
       "Update available"},
      {"install fails: no restart",
       [](World& w) {
         w.check_result = std::optional<Update>{update_to("1.59.0")};
         w.appimage = "/apps/Trovana.AppImage";
         w.answer = true;
         // The install error is logged under the same "update check failed" warning as a failed
         // check, and restart is not called after it.
         w.install_result = fail("Download request failed with status: 404 Not Found");
       },
       {"check", "ask", "install 1.59.0"},
       {"[trovana_lib::updater][WARN] update check failed: Download request failed with status: 404 Not "
        "Found"},
       "Update available"},
      {"other run, Open",
       [](World& w) {
         w.check_result = std::optional<Update>{update_to("1.59.0")};
         w.answer = true;
       },
       {"check", "ask", "open https://www.trovana.invalid/#linux"},
       {},
       "New version"},
      {"other run, opener fails",
       [](World& w) {
         w.check_result = std::optional<Update>{update_to("1.59.0")};
         w.answer = true;
         w.open_result = fail("no launcher found");
       },
       {"check", "ask", "open https://www.trovana.invalid/#linux"},
       {"[trovana_lib::updater][WARN] update check failed: no launcher found"},
       "New version"},
      {"other run, Later",
       [](World& w) { w.check_result = std::optional<Update>{update_to("1.59.0")}; },
       {"check", "ask"},
       {},
       "New version"},
      {"dialog error counts as Later",
       [](World& w) {
         w.check_result = std::optional<Update>{update_to("1.59.0")};
         w.appimage = "/a";
         // A failing answer gives no log line and no action, so it is treated just as a plain
         // Later.
         w.answer = fail("no display");
       },
       {"check", "ask"},
       {},
       "Update available"},
      {"dialog worker ends abnormally counts as Later",
       [](World& w) {
         w.check_result = std::optional<Update>{update_to("1.59.0")};
         w.appimage = "/a";
         w.dialog_throws = true;
       },
       {"check", "ask"},
       {},
       "Update available"},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    World w;
    c.setup(w);
    // This allows the first wait, one pass and one more sleep before StopLoop, which is why the
    // expected calls are framed by two "sleep" entries.
    w.max_sleeps = 2;  // the first wait, one pass, then stop
    EXPECT_THROW(run_loop(w.deps()), StopLoop) << c.name;
    std::vector<std::string> expected_calls{"sleep"};
    expected_calls.insert(expected_calls.end(), c.calls.begin(), c.calls.end());
    expected_calls.push_back("sleep");
    EXPECT_EQ(w.calls, expected_calls) << c.name;
    EXPECT_EQ(capture.lines(), c.log) << c.name;
    if (c.dialog_title) {
      ASSERT_EQ(w.dialogs.size(), 1u) << c.name;
      EXPECT_EQ(w.dialogs[0].title, c.dialog_title) << c.name;
      // Only checks that the message names the new version followed by a space, since the title
      // already tells the two dialogs apart.
      EXPECT_NE(w.dialogs[0].message.find("Trovana 1.59.0 "), std::string::npos) << c.name;
    } else {
      EXPECT_TRUE(w.dialogs.empty()) << c.name;
    }
  }
}

// Each pass here fails, yet the wait after it is the same period as after a success. Each of the
// three failed checks logs exactly one warning.
TEST(UpdateLoop, WaitsFirstThenEveryPeriodWhateverHappens) {
  LogCapture capture;
  World w;
  w.check_result = fail("offline");
  w.max_sleeps = 4;
  auto deps = w.deps();
  deps.first_wait = 10s;
  deps.period = 21600s;
  EXPECT_THROW(run_loop(deps), StopLoop);
  // Four sleeps: the 10 s first wait, then 21600 s after each of the three passes, the last of
  // which throws.
  EXPECT_EQ(w.sleeps, (std::vector<std::chrono::seconds>{10s, 21600s, 21600s, 21600s}));
  EXPECT_EQ(w.calls,
            (std::vector<std::string>{"sleep", "check", "sleep", "check", "sleep", "check", "sleep"}));
  EXPECT_EQ(capture.lines().size(), 3u);
}

// LC_ALL is set but empty, so the loop must fall back to LANG and show the German texts. With
// max_sleeps 3 there are two passes, and the user is asked in both of them.
TEST(UpdateLoop, AsksAgainEveryPassInTheUsersLanguage) {
  LogCapture capture;
  World w;
  w.check_result = std::optional<Update>{update_to("2.0.0-beta.1")};
  w.appimage = "/apps/Trovana.AppImage";
  w.env = {{"LC_ALL", ""}, {"LANG", "de_DE.UTF-8"}};
  w.max_sleeps = 3;
  EXPECT_THROW(run_loop(w.deps()), StopLoop);
  ASSERT_EQ(w.dialogs.size(), 2u);
  for (const auto& d : w.dialogs) {
    EXPECT_EQ(d.title, "Update verfügbar");
    EXPECT_EQ(d.message, "Trovana 2.0.0-beta.1 ist verfügbar. Jetzt installieren und neu starten?");
    EXPECT_EQ(d.yes_label, "Installieren");
    EXPECT_EQ(d.no_label, "Später");
  }
  EXPECT_TRUE(capture.lines().empty());
}

// An exception from check is caught inside the pass and turned into one warning carrying what(),
// and the loop then goes on to its next sleep.
TEST(UpdateLoop, AnExceptionInAPassIsOneWarning) {
  LogCapture capture;
  World w;
  w.max_sleeps = 2;
  auto deps = w.deps();
  deps.check = []() -> Result<std::optional<Update>> { throw std::runtime_error("boom"); };
  EXPECT_THROW(run_loop(deps), StopLoop);
  EXPECT_EQ(capture.lines(),
            (std::vector<std::string>{"[trovana_lib::updater][WARN] update check failed: boom"}));
}

}  // namespace
}  // namespace trovana::updater
