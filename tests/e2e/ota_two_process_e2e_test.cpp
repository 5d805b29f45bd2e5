// Several processes of the real program on one data directory, as deep links make them: a link
// opened while the program runs starts a second process. The first owns the bundle directory; a
// later one serves what it finds, installs and writes nothing, and takes over once the first has
// ended. After every step the directory holds what the kill-point sweep demands after a kill: a
// state.json that is one of the expected states, every bundle it names verifiable, no leftovers,
// and every process serving the embedded bundle or a bundle that verifies on disk.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "e2e/bundle_host.hpp"
#include "e2e/harness.hpp"
#include "plugin/ota/invariants.hpp"
#include "plugin/ota/model.hpp"
#include "plugin/ota/support.hpp"

namespace trovana::e2e {
namespace {

namespace fs = std::filesystem;
namespace t = trovana::ota::testing;
using ota::Pending;
using ota::Slot;
using ota::State;

constexpr const char* kLink = "trovana-global://card/123";
constexpr const char* kNotOwner = "another process of the program manages the bundles";

struct Release {
  std::string version, created_at, issued_at;
};
const Release kX{"1.59.0", "2030-01-01T00:00:00.000Z", "2030-01-02T00:00:00.000Z"};
const Release kY{"1.60.0", "2030-02-01T00:00:00.000Z", "2030-02-02T00:00:00.000Z"};
const Release kZ{"1.61.0", "2030-03-01T00:00:00.000Z", "2030-03-02T00:00:00.000Z"};

Slot unconfirmed(const Release& r, std::uint32_t boots) {
  return Slot{r.version, r.created_at, false, boots};
}
Slot confirmed(const Release& r) {
  return Slot{r.version, r.created_at, true, 0};
}

class OtaTwoProcessE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = make_temp_dir("trovana-two-process-e2e");
    home_ = work_ / "home";
    fs::create_directories(home_);
    try {
      host_ = std::make_unique<BundleHost>(work_);
    } catch (const std::exception& e) {
      GTEST_FAIL() << "cannot serve the bundle host on port " << kBundleHostPort << ": " << e.what();
    }
  }
  void TearDown() override {
    host_.reset();
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  fs::path ota_dir() const { return home_ / ".local/share/dev.quillmark.trovana.global/ota"; }

  // Starts a process on the shared HOME (with a deep link when `link`) and waits until its worker's
  // first pass is over, so that only the test's own calls start checks afterwards. An owner's first
  // pass logs its outcome; another process's pass logs nothing and follows the replay of its start
  // notes (logged once, when the worker wakes) at once.
  std::unique_ptr<Program> start(bool link, bool owner) {
    Options options{.home = home_};
    if (link) options.args = {kLink};
    auto p = Program::start(options);
    EXPECT_TRUE(p) << p.error();
    if (!p) return nullptr;
    auto ready = (*p)->wait_ready();
    EXPECT_TRUE(ready) << ready.error();
    if (!ready) return nullptr;
    if (owner) {
      EXPECT_TRUE((*p)->wait_output("OTA check", 30s)) << (*p)->stdout_text();
    } else {
      // The start notes are replayed together, the bundle served last; the pass follows in the same
      // thread with no call that waits.
      const auto replayed = [&] {
        const std::string out = (*p)->stdout_text();
        const auto note = out.find("another process of the program manages");
        return note != std::string::npos && out.find("OTA: serving", note) != std::string::npos;
      };
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (!replayed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(replayed()) << (*p)->stdout_text();
    }
    return std::move(*p);
  }

  // Closes every window, which ends the process.
  static void end(std::unique_ptr<Program>& p) {
    auto windows = p->windows();
    ASSERT_TRUE(windows) << windows.error();
    for (const auto& w : *windows) ASSERT_TRUE(p->close_window(w));
    EXPECT_EQ(p->wait_exit(30s), 0);
    p.reset();
  }

  static Json status(Program& p) {
    auto r = p.invoke("plugin:trovana|ota_status");
    EXPECT_TRUE(r) << r.error();
    return r && (*r)["ok"] == true ? (*r)["value"] : Json();
  }
  // "embedded" or the version of the downloaded bundle the process serves.
  static std::string served(Program& p) {
    Json s = status(p);
    if (!s.is_object()) return "?";
    return s["ota"] == true ? s["bundleVersion"].get<std::string>() : "embedded";
  }
  static std::uint64_t last_check(Program& p) {
    Json s = status(p);
    return s.is_object() && s["lastCheck"].is_number_unsigned() ? s["lastCheck"].get<std::uint64_t>() : 0;
  }
  static std::string ota_check(Program& p) {
    auto r = p.invoke("plugin:trovana|ota_check");
    EXPECT_TRUE(r) << r.error();
    if (!r) return "";
    if ((*r)["ok"] != true) return "rejected: " + (*r)["error"].dump();
    return (*r)["value"].get<std::string>();
  }
  // The marker file of the served bundle, read by the page (null for the embedded bundle).
  static Json marker(Program& p) {
    auto r = p.eval("return await fetch('/ota-marker.txt').then(r => r.ok ? r.text() : null, () => null);");
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }

  // The invariants, with `state` the state the directory must hold now. Processes in `fresh`
  // started since the state last changed and must serve a bundle it names; those in `running`
  // started earlier and must serve a bundle that still verifies on disk, files and all.
  void expect_consistent(const State& state, const std::vector<Program*>& fresh,
                         const std::vector<Program*>& running = {}) {
    const auto found = t::inspect_ota_dir(ota_dir(), t::dev_public_key_b64());
    EXPECT_TRUE(found.state_text) << "no state.json";
    std::vector<std::string> v = t::state_violations(found, {state});
    for (auto& more : t::leftover_violations(found)) v.push_back(more);
    for (Program* p : fresh) {
      for (auto& more : t::served_violations(found, served(*p))) v.push_back(fmt::format("pid {} {}", p->pid(), more));
    }
    for (Program* p : running) {
      const std::string version = served(*p);
      if (version == "embedded") continue;
      const std::string verdict = t::bundle_verdict(ota_dir(), version, t::dev_public_key_b64());
      if (verdict != "ok") v.push_back(fmt::format("pid {} serves {}, which does not verify: {}", p->pid(), version, verdict));
      if (marker(*p) != version) v.push_back(fmt::format("pid {} no longer gets the files of {}", p->pid(), version));
    }
    EXPECT_TRUE(v.empty()) << fmt::format("{}", fmt::join(v, "\n")) << "\nentries: " << fmt::format("{}", fmt::join(found.entries, " "));
  }

  // Waits until the page has confirmed the bundle it serves (the boot count of its start is gone).
  bool confirmed_on_disk(const Release& r) {
    for (int i = 0; i < 150; ++i) {
      auto text = slurp(ota_dir() / "state.json");
      auto state = ota::read_state(text);
      if (state && state->active && state->active->version == r.version && state->active->confirmed) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  void publish(const Release& r) {
    host_->publish_bundle(r.version, r.created_at);
    host_->publish_pointer(r.version, r.issued_at);
  }

  fs::path work_, home_;
  std::unique_ptr<BundleHost> host_;
};

TEST_F(OtaTwoProcessE2E, OwnerWritesOthersServeAndTakeOverWhenItEnds) {
  host_->serve(kChannelPath + "latest.json", trovana::testing::Reply{.status = 404, .body = "not yet"});

  // A starts on an empty data directory and owns it; B, started by a link while A runs, does not.
  auto a = start(false, true);
  ASSERT_TRUE(a);
  auto b = start(true, false);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->invoke("plugin:deep-link|get_current").value_or(Json())["value"], Json::array({kLink}));
  expect_consistent(State{}, {a.get(), b.get()});

  // A check in B changes nothing on disk; the same check in A installs X for the next start.
  publish(kX);
  const std::string before = slurp(ota_dir() / "state.json");
  EXPECT_EQ(ota_check(*b), kNotOwner);
  EXPECT_EQ(slurp(ota_dir() / "state.json"), before);
  EXPECT_FALSE(fs::exists(ota_dir() / kX.version));
  EXPECT_EQ(ota_check(*a), "bundle " + kX.version + " runs from the next start");
  State s{.pending = Pending{unconfirmed(kX, 0)}, .last_check = last_check(*a), .last_issued_at = kX.issued_at};
  expect_consistent(s, {}, {a.get(), b.get()});

  // A ends; B's next check takes the directory over with the state A left.
  end(a);
  EXPECT_EQ(ota_check(*b), "up to date");
  EXPECT_TRUE(b->wait_output("OTA: this process now manages")) << b->stdout_text();
  EXPECT_EQ(status(*b)["pending"], kX.version);
  EXPECT_EQ(served(*b), "embedded");
  s.last_check = last_check(*b);
  expect_consistent(s, {}, {b.get()});

  // B ends too. The next start (C, alone) serves X and its page confirms it; D, started by a link
  // while C runs, serves the confirmed X without owning anything.
  end(b);
  auto c = start(false, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(served(*c), kX.version);
  EXPECT_TRUE(confirmed_on_disk(kX));
  // Its worker's first check ("up to date") has recorded its time.
  s = State{.active = confirmed(kX), .last_check = last_check(*c), .last_issued_at = kX.issued_at};
  auto d = start(true, false);
  ASSERT_TRUE(d);
  EXPECT_EQ(served(*d), kX.version);
  expect_consistent(s, {c.get(), d.get()});

  // C installs Y and ends; E starts while D (which never took over) runs, so E owns the directory:
  // it switches to Y, keeps X as the bundle to roll back to, and its page confirms Y.
  publish(kY);
  EXPECT_EQ(ota_check(*d), kNotOwner);
  EXPECT_EQ(ota_check(*c), "bundle " + kY.version + " runs from the next start");
  s.pending = Pending{unconfirmed(kY, 0)};
  s.last_check = last_check(*c);
  s.last_issued_at = kY.issued_at;
  expect_consistent(s, {}, {c.get(), d.get()});
  end(c);
  auto e = start(false, true);
  ASSERT_TRUE(e);
  EXPECT_EQ(served(*e), kY.version);
  EXPECT_TRUE(confirmed_on_disk(kY));
  s = State{.active = confirmed(kY), .previous = confirmed(kX), .last_check = last_check(*e),
            .last_issued_at = kY.issued_at};
  expect_consistent(s, {e.get()}, {d.get()});

  // E installs Z and ends; F starts and switches to Z. X is needed by no state any more, but D still
  // serves it: F's start must leave it in place.
  publish(kZ);
  EXPECT_EQ(ota_check(*e), "bundle " + kZ.version + " runs from the next start");
  s.pending = Pending{unconfirmed(kZ, 0)};
  s.last_check = last_check(*e);
  s.last_issued_at = kZ.issued_at;
  expect_consistent(s, {}, {e.get(), d.get()});
  end(e);
  auto f = start(false, true);
  ASSERT_TRUE(f);
  EXPECT_EQ(served(*f), kZ.version);
  EXPECT_TRUE(confirmed_on_disk(kZ));
  s = State{.active = confirmed(kZ), .previous = confirmed(kY), .last_check = last_check(*f),
            .last_issued_at = kZ.issued_at};
  expect_consistent(s, {f.get()}, {d.get()});
  EXPECT_TRUE(fs::exists(ota_dir() / kX.version / "www" / "ota-marker.txt"));

  // F ends; D takes over, and once D has ended too the next start prunes X.
  end(f);
  EXPECT_EQ(ota_check(*d), "up to date");
  s.last_check = last_check(*d);
  expect_consistent(s, {}, {d.get()});
  end(d);
  auto g = start(false, true);
  ASSERT_TRUE(g);
  EXPECT_EQ(served(*g), kZ.version);
  s.last_check = last_check(*g);
  expect_consistent(s, {g.get()});
  EXPECT_FALSE(fs::exists(ota_dir() / kX.version));
  EXPECT_TRUE(fs::exists(ota_dir() / kY.version));
}

}  // namespace
}  // namespace trovana::e2e
