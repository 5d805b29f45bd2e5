/*
 * Tests decide, which at program start reads the OTA directory's state.json and bundle
 * directories, picks the bundle to serve (a downloaded one or the embedded one), saves the updated
 * state, records notes and prunes unused entries. Each Case gives the state and bundles on disk
 * before the first start and the outcome of consecutive starts; run_case replays them against one
 * directory with a fresh PluginState each time. Further tests cover an unreadable state file, a
 * run without a data directory or with OTA off, an asset request before the decision, a start
 * whose save fails, and the blacklist cap.
 */
#include "plugin/ota/decide.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "plugin/ota/store.hpp"
#include "plugin/ota/support.hpp"

namespace trovana::ota {
namespace {

namespace t = trovana::ota::testing;
namespace stdfs = std::filesystem;

// kJan, kFeb and kMar lie after kEmbedded's creation time and kOld before it, which the cases use
// to test which slots outrank the embedded bundle.
const BundleMeta kEmbedded{"4.0.0", "2030-01-01T00:00:00.000Z"};
constexpr const char* kJan = "2030-01-15T00:00:00.000Z";
constexpr const char* kFeb = "2030-02-01T00:00:00.000Z";
constexpr const char* kMar = "2030-03-01T00:00:00.000Z";
constexpr const char* kOld = "2029-06-01T00:00:00.000Z";

// Fields in order: version, creation time, confirmed, boots.
Slot slot(std::string version, std::string created, bool confirmed, std::uint32_t boots) {
  return Slot{std::move(version), std::move(created), confirmed, boots};
}

// A bundle on disk, signed by the test key unless told otherwise.
struct DiskBundle {
  std::string version;
  std::string created_at;
  std::function<void(t::BundleSpec&)> adjust = {};      // change the manifest before signing
  std::function<void(const stdfs::path&)> damage = {};  // change the directory after signing
  std::string dir_name = {};                            // default: the directory name rule
};

// One start: the state on disk before it, and what it must leave behind.
struct Start {
  std::string served;  // version of the served bundle, "" for the embedded one
  std::vector<std::string> notes;
  // Expected both in state.json and in the plugin's memory after the start.
  State saved;
  std::set<std::string> dirs;  // entries left in the OTA directory besides state.json
};

struct Case {
  std::string name;
  std::optional<State> initial;  // nothing: no OTA directory at all
  std::vector<DiskBundle> bundles;
  std::vector<Start> starts;  // consecutive starts of the program
};

class Decide : public ::testing::Test {
 protected:
  // One key pair serves the whole suite; the raw static pointers are created here and freed in
  // TearDownTestSuite, and keys_ holds the pair's files.
  static void SetUpTestSuite() {
    keys_ = new t::TempDir();
    key_ = new t::KeyPair(t::generate_key(keys_->path(), "signer"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete keys_;
  }

  // The trusted key is the suite key's public half, so bundles written by make_disk_bundle pass
  // verification unless a case damages them.
  static std::shared_ptr<PluginState> new_plugin(bool enabled = true) {
    PluginSettings s;
    s.embedded = kEmbedded;
    s.app_version = "1.58.0";
    s.channel = "production-global";
    s.trusted_key = key_->public_b64;
    s.enabled = enabled;
    return std::make_shared<PluginState>(std::move(s));
  }

  static void make_disk_bundle(const stdfs::path& ota, const DiskBundle& b) {
    t::BundleSpec spec;
    spec.version = b.version;
    spec.created_at = b.created_at;
    // The page carries the version, so each bundle's content and manifest differ.
    spec.files["index.html"] = "<script>window.v = '" + b.version + "';</script>";
    if (b.adjust) b.adjust(spec);
    // By default the directory follows bundle_dir_name, which turns 4.12.0+b7 into 4.12.0_b7 in
    // the case below; naming it explicitly puts one version in another's directory.
    auto dir = ota / (b.dir_name.empty() ? bundle_dir_name(b.version) : b.dir_name);
    (void)t::make_bundle(dir, spec, key_->pem);
    if (b.damage) b.damage(dir);
  }

  // Entries besides state.json and the lock file that every start leaves.
  static std::set<std::string> entries(const stdfs::path& ota) {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(ota)) {
      if (e.path().filename() != "state.json" && e.path().filename() != kUseLockFile)
        out.insert(e.path().filename().string());
    }
    return out;
  }

  // All starts share one directory, so each sees what the previous one left; a case with no
  // initial state has no OTA directory before its first start.
  void run_case(const Case& c) {
    t::TempDir tmp;
    const auto data = tmp.path() / "data";
    const auto ota = data / "ota";
    if (c.initial) {
      stdfs::create_directories(ota);
      t::write_file(ota / "state.json", write_state(*c.initial));
    }
    for (const auto& b : c.bundles) make_disk_bundle(ota, b);
    for (size_t i = 0; i < c.starts.size(); ++i) {
      const auto& expect = c.starts[i];
      SCOPED_TRACE(c.name + ", start " + std::to_string(i + 1));
      t::LogRecorder logs;
      // A new PluginState each start, as after a restart: only the disk carries over.
      auto plugin = new_plugin();
      const ServedBundle& served = decide(*plugin, data);
      if (expect.served.empty()) {
        EXPECT_TRUE(std::holds_alternative<EmbeddedBundle>(served));
      } else {
        const auto* d = std::get_if<DownloadedBundle>(&served);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->slot.version, expect.served);
        EXPECT_EQ(d->verified->manifest.bundle_version, expect.served);
        // The served slot is the active one in the plugin's state.
        EXPECT_EQ(d->slot, plugin->state.active.value());
      }
      EXPECT_EQ(plugin->take_notes(), expect.notes);
      // Notes are logged at once as well, at info level under the plugin's OTA target.
      std::vector<std::string> note_lines;
      for (const auto& l : logs.lines()) {
        if (l.level == log::Level::Info && l.target == "trovana_plugin::ota" &&
            !l.message.starts_with("OTA: removed ")) {
          note_lines.push_back(l.message);
        }
      }
      EXPECT_EQ(note_lines, expect.notes);
      // Disk and memory must agree after every start.
      EXPECT_EQ(load_state(ota), expect.saved);
      EXPECT_EQ(plugin->state, expect.saved) << "the saved state is the one installed in memory";
      ASSERT_NE(plugin->ota_dir.get(), nullptr);
      EXPECT_EQ(*plugin->ota_dir.get(), ota);
      EXPECT_EQ(entries(ota), expect.dirs);
    }
  }

  static t::TempDir* keys_;
  static t::KeyPair* key_;
};

t::TempDir* Decide::keys_ = nullptr;
t::KeyPair* Decide::key_ = nullptr;

State with(std::optional<Slot> active, std::optional<Slot> previous = std::nullopt,
           std::optional<Pending> pending = std::nullopt, std::vector<std::string> blacklist = {}) {
  State s;
  s.active = std::move(active);
  s.previous = std::move(previous);
  s.pending = std::move(pending);
  s.blacklist = std::move(blacklist);
  return s;
}

TEST_F(Decide, StartsFromStateFilesAndBundleDirectories) {
  // A full blacklist of 32 entries, 4.9.0 to 4.9.31; adding the failed 4.13.0 drops the oldest,
  // leaving 4.9.1 to 4.9.31 followed by 4.13.0.
  std::vector<std::string> thirty_two;
  for (int i = 0; i < 32; ++i) thirty_two.push_back("4.9." + std::to_string(i));
  std::vector<std::string> last_thirty_two(thirty_two.begin() + 1, thirty_two.end());
  last_thirty_two.push_back("4.13.0");

  // In the first cases a pending slot becomes active, unconfirmed at boots 1, whatever its own
  // flags say; a confirmed active moves to previous, while an unconfirmed one is dropped with its
  // directory and the earlier previous stays. A pending slot with the previous version does not
  // also stay previous. An unconfirmed bundle is served on starts 1 and 2; on the third it is
  // blacklisted and the confirmed previous becomes active, or without a previous the embedded
  // bundle is served.
  const std::vector<Case> cases = {
      {"fresh install", std::nullopt, {}, {{"", {"OTA: serving the embedded bundle 4.0.0"}, State{}, {}}}},
      {"pending over a confirmed active",
       with(slot("4.12.0", kJan, true, 0), std::nullopt, Pending{slot("4.13.0", kFeb, true, 7)}),
       {{"4.12.0", kJan}, {"4.13.0", kFeb}},
       {{"4.13.0",
         {"OTA: serving bundle 4.13.0 (unconfirmed, start 1)"},
         with(slot("4.13.0", kFeb, false, 1), slot("4.12.0", kJan, true, 0)),
         {"4.12.0", "4.13.0"}}}},
      {"pending over an unconfirmed active",
       with(slot("4.12.0", kJan, false, 1), slot("4.11.0", kJan, true, 0),
            Pending{slot("4.13.0", kFeb, false, 0)}),
       {{"4.11.0", kJan}, {"4.12.0", kJan}, {"4.13.0", kFeb}},
       {{"4.13.0",
         {"OTA: serving bundle 4.13.0 (unconfirmed, start 1)"},
         with(slot("4.13.0", kFeb, false, 1), slot("4.11.0", kJan, true, 0)),
         {"4.11.0", "4.13.0"}}}},
      {"pending of the previous version does not stay previous",
       with(slot("4.13.0", kFeb, true, 0), slot("4.12.0", kJan, true, 0),
            Pending{slot("4.12.0", kJan, false, 0)}),
       {{"4.12.0", kJan}, {"4.13.0", kFeb}},
       {{"4.12.0",
         {"OTA: serving bundle 4.12.0 (unconfirmed, start 1)"},
         with(slot("4.12.0", kJan, false, 1), slot("4.13.0", kFeb, true, 0)),
         {"4.12.0", "4.13.0"}}}},
      {"pending of the active version keeps the earlier previous",
       with(slot("4.13.0", kFeb, true, 0), slot("4.12.0", kJan, true, 0),
            Pending{slot("4.13.0", kFeb, false, 0)}),
       {{"4.12.0", kJan}, {"4.13.0", kFeb}},
       {{"4.13.0",
         {"OTA: serving bundle 4.13.0 (unconfirmed, start 1)"},
         with(slot("4.13.0", kFeb, false, 1), slot("4.12.0", kJan, true, 0)),
         {"4.12.0", "4.13.0"}}}},
      {"boots 1, 2, then rollback to previous",
       with(slot("4.13.0", kFeb, false, 0), slot("4.12.0", kJan, true, 0)),
       {{"4.12.0", kJan}, {"4.13.0", kFeb}},
       {{"4.13.0",
         {"OTA: serving bundle 4.13.0 (unconfirmed, start 1)"},
         with(slot("4.13.0", kFeb, false, 1), slot("4.12.0", kJan, true, 0)),
         {"4.12.0", "4.13.0"}},
        {"4.13.0",
         {"OTA: serving bundle 4.13.0 (unconfirmed, start 2)"},
         with(slot("4.13.0", kFeb, false, 2), slot("4.12.0", kJan, true, 0)),
         {"4.12.0", "4.13.0"}},
        {"4.12.0",
         {"OTA: serving bundle 4.12.0"},
         with(slot("4.12.0", kJan, true, 0), std::nullopt, std::nullopt, {"4.13.0"}),
         {"4.12.0"}}}},
      {"failed without previous falls back to embedded",
       with(slot("4.13.0", kFeb, false, 2)),
       {{"4.13.0", kFeb}},
       {{"",
         {"OTA: serving the embedded bundle 4.0.0"},
         with(std::nullopt, std::nullopt, std::nullopt, {"4.13.0"}),
         {}}}},
      {"33 failures keep the newest 32",
       with(slot("4.13.0", kFeb, false, 2), std::nullopt, std::nullopt, thirty_two),
       {},
       {{"",
         {"OTA: serving the embedded bundle 4.0.0"},
         with(std::nullopt, std::nullopt, std::nullopt, last_thirty_two),
         {}}}},
      {"blacklisted active falls back; blacklisted previous too",
       with(slot("4.13.0", kFeb, true, 0), slot("4.12.0", kJan, true, 0), std::nullopt, {"4.13.0", "4.12.0"}),
       {{"4.12.0", kJan}, {"4.13.0", kFeb}},
       {{"",
         {"OTA: serving the embedded bundle 4.0.0"},
         with(std::nullopt, std::nullopt, std::nullopt, {"4.13.0", "4.12.0"}),
         {}}}},
      {"active as old as the embedded bundle",
       with(slot("4.13.0", kEmbedded.created_at, true, 0)),
       {{"4.13.0", kEmbedded.created_at}},
       {{"", {"OTA: serving the embedded bundle 4.0.0"}, State{}, {}}}},
      {"active with the embedded version",
       with(slot("4.0.0", kMar, true, 0)),
       {{"4.0.0", kMar}},
       {{"", {"OTA: serving the embedded bundle 4.0.0"}, State{}, {}}}},
      {"previous older than embedded is dropped, active stays",
       with(slot("4.13.0", kFeb, true, 0), slot("3.9.0", kOld, true, 0)),
       {{"4.13.0", kFeb}, {"3.9.0", kOld}},
       {{"4.13.0", {"OTA: serving bundle 4.13.0"}, with(slot("4.13.0", kFeb, true, 0)), {"4.13.0"}}}},
      {"pending embedded drops active and previous",
       with(slot("4.13.0", kFeb, true, 0), slot("4.12.0", kJan, true, 0), Pending{PendingEmbedded{}}),
       {{"4.12.0", kJan}, {"4.13.0", kFeb}},
       {{"", {"OTA: serving the embedded bundle 4.0.0"}, State{}, {}}}},
      {"blacklisted pending is dropped",
       with(slot("4.12.0", kJan, true, 0), std::nullopt, Pending{slot("4.13.0", kFeb, false, 0)}, {"4.13.0"}),
       {{"4.12.0", kJan}, {"4.13.0", kFeb}},
       {{"4.12.0",
         {"OTA: serving bundle 4.12.0"},
         with(slot("4.12.0", kJan, true, 0), std::nullopt, std::nullopt, {"4.13.0"}),
         {"4.12.0"}}}},
      {"damaged pending is not used and not blacklisted",
       with(slot("4.12.0", kJan, true, 0), std::nullopt, Pending{slot("4.13.0", kFeb, false, 0)}),
       {{"4.12.0", kJan},
        {"4.13.0", kFeb, {}, [](const stdfs::path& d) { t::write_file(d / "www/index.html", "<p>x</p>"); }}},
       {{"4.12.0",
         {"OTA bundle 4.13.0 is not usable: index.html does not match the manifest",
          "OTA: serving bundle 4.12.0"},
         with(slot("4.12.0", kJan, true, 0)),
         {"4.12.0"}}}},
      {"directory holding another version",
       with(slot("4.13.0", kFeb, true, 0)),
       {{"4.13.1", kFeb, {}, {}, "4.13.0"}},
       {{"",
         {"OTA bundle 4.13.0 is not usable: directory holds another version",
          "OTA: serving the embedded bundle 4.0.0"},
         State{},
         {}}}},
      {"incompatible active falls back to previous",
       with(slot("4.13.0", kFeb, true, 0), slot("4.12.0+b7", kJan, true, 0)),
       {{"4.13.0", kFeb, [](t::BundleSpec& s) { s.native_api_level = 3; }}, {"4.12.0+b7", kJan}},
       {{"4.12.0+b7",
         {"OTA bundle 4.13.0 is not usable: needs native API level 3, this app has 2",
          "OTA: serving bundle 4.12.0+b7"},
         with(slot("4.12.0+b7", kJan, true, 0)),
         {"4.12.0_b7"}}}},
      {"missing directory and corrupt leftovers are pruned",
       with(slot("4.13.0", kFeb, true, 0)),
       {{"4.12.0", kJan}},
       {{"",
         {"OTA bundle 4.13.0 is not usable: manifest: No such file or directory (os error 2)",
          "OTA: serving the embedded bundle 4.0.0"},
         State{},
         {}}}},
  };
  // In the later cases a blacklisted active or previous is dropped, as is a slot created at the
  // embedded bundle's time or carrying its version, and a previous created before it; a pending
  // embedded switch clears both slots. A damaged, mismatched or incompatible bundle, or one whose
  // directory lacks its manifest, is noted as not usable and skipped without being blacklisted.
  // Directories the resulting state does not name are removed.
  for (const auto& c : cases) run_case(c);
}

// A state file whose active field is a number cannot be read: the start serves the embedded bundle
// and overwrites the file with the default state.
TEST_F(Decide, UnreadableStateStartsFromTheDefaultAndIsReplaced) {
  t::TempDir tmp;
  const auto ota = tmp.path() / "ota";
  t::write_file(ota / "state.json", R"({"active":5})");
  t::LogRecorder logs;
  auto plugin = new_plugin();
  EXPECT_TRUE(std::holds_alternative<EmbeddedBundle>(decide(*plugin, tmp.path())));
  EXPECT_EQ(t::read_file(ota / "state.json"), write_state(State{}));
}

TEST_F(Decide, RunsOnceAndNotAtAllWithoutDataDirectoryOrWhenOff) {
  t::TempDir tmp;
  {
    auto plugin = new_plugin();
    (void)decide(*plugin, std::nullopt);
    (void)decide(*plugin, tmp.path());  // too late: decided already
    // The first call, without a directory, settles the run: the second call with a path records no
    // directory and adds no notes.
    EXPECT_EQ(plugin->ota_dir.get(), nullptr);
    EXPECT_TRUE(plugin->take_notes().empty());
  }
  {
    auto plugin = new_plugin(false);
    EXPECT_TRUE(std::holds_alternative<EmbeddedBundle>(decide(*plugin, tmp.path())));
    // With OTA off no directory is recorded, and neither block creates the ota directory on disk.
    EXPECT_EQ(plugin->ota_dir.get(), nullptr);
  }
  EXPECT_FALSE(stdfs::exists(tmp.path() / "ota"));
}

TEST_F(Decide, AssetRequestBeforeTheDecisionServesEmbeddedForTheRun) {
  t::TempDir tmp;
  const auto ota = tmp.path() / "ota";
  make_disk_bundle(ota, {"4.13.0", kFeb});
  t::write_file(ota / "state.json", write_state(with(slot("4.13.0", kFeb, true, 0))));
  t::write_file(ota / "stray.tmp", "x");
  const std::string before = t::read_file(ota / "state.json");

  t::LogRecorder logs;
  auto plugin = new_plugin();
  // Asking for the served bundle before decide locks the run onto the embedded one; the second
  // request logs nothing more.
  EXPECT_TRUE(std::holds_alternative<EmbeddedBundle>(served_or_force_embedded(*plugin)));
  EXPECT_TRUE(std::holds_alternative<EmbeddedBundle>(served_or_force_embedded(*plugin)));
  // decide keeps that choice and neither rewrites the state file nor prunes, as the checks on
  // state.json and stray.tmp confirm.
  EXPECT_TRUE(std::holds_alternative<EmbeddedBundle>(decide(*plugin, tmp.path())));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].target, "trovana_plugin::ota");
  EXPECT_EQ(lines[0].message, "OTA: asset request before the start decision; using the embedded bundle");
  EXPECT_EQ(t::read_file(ota / "state.json"), before);
  EXPECT_TRUE(stdfs::exists(ota / "stray.tmp")) << "no pruning";
  EXPECT_EQ(plugin->ota_dir.get(), nullptr);
  // arm_watchdog reports false for a run forced onto the embedded bundle.
  EXPECT_FALSE(arm_watchdog(plugin));
}

// A stray state.json.tmp directory makes the start's save fail. When the boot count cannot be
// recorded, an unproved bundle would be served forever without ever being rolled back: that start
// serves the embedded bundle instead (a confirmed one still runs) and records nothing. It removes
// the leftovers of interrupted saves and installs but no bundle directory, so the next save
// succeeds; a save in between, as an update check makes, must not write down a boot or a used
// pending switch for a bundle that never ran.
TEST_F(Decide, FailedStartSaveServesNoUnprovedBundleAndClaimsNoBoot) {
  // served is what the failing start serves; next_note and next_saved describe the following
  // start, once saving works again.
  struct SaveCase {
    const char* name;
    State initial;
    std::string served;     // empty: the embedded bundle
    std::string next_note;  // of the start after the failed one; empty: not looked at
    State next_saved;
  } cases[] = {
      {"unconfirmed, never started", with(slot("4.13.0", kFeb, false, 0)), "", "", {}},
      {"confirmed", with(slot("4.13.0", kFeb, true, 0)), "4.13.0", "", {}},
      // The confirmed bundle needs no boot count: it is served while the switch waits.
      {"pending over a confirmed active",
       with(slot("4.12.0", kJan, true, 0), std::nullopt, Pending{slot("4.13.0", kFeb, false, 0)}), "4.12.0",
       "OTA: serving bundle 4.13.0 (unconfirmed, start 1)",
       with(slot("4.13.0", kFeb, false, 1), slot("4.12.0", kJan, true, 0))},
      {"unconfirmed active", with(slot("4.13.0", kFeb, false, 1)), "",
       "OTA: serving bundle 4.13.0 (unconfirmed, start 2)", with(slot("4.13.0", kFeb, false, 2))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t::TempDir tmp;
    const auto ota = tmp.path() / "ota";
    make_disk_bundle(ota, {"4.12.0", kJan});
    make_disk_bundle(ota, {"4.13.0", kFeb});
    t::write_file(ota / "state.json", write_state(c.initial));
    t::write_file(ota / "state.json.tmp" / "blocker", "a directory where the temporary file goes");
    // Leftovers of an interrupted unpack and download; the start removes both even though its save
    // fails.
    t::write_file(ota / ".staging-4.14.0" / "www" / "index.html", "half unpacked");
    t::write_file(ota / ".download-4.14.0.tar.gz", "half downloaded");
    {
      t::LogRecorder logs;
      auto plugin = new_plugin();
      const auto& served = decide(*plugin, tmp.path());
      if (c.served.empty()) {
        EXPECT_TRUE(std::holds_alternative<EmbeddedBundle>(served));
        EXPECT_EQ(plugin->take_notes(), std::vector<std::string>{"OTA: serving the embedded bundle 4.0.0"});
        EXPECT_EQ(plugin->state, c.initial) << "nothing of the unrecorded start is claimed";
      } else {
        ASSERT_TRUE(std::holds_alternative<DownloadedBundle>(served));
        EXPECT_EQ(std::get<DownloadedBundle>(served).slot.version, c.served);
        // With a pending switch the confirmed active is served and the switch stays unused in
        // memory.
        if (c.initial.pending) {
          EXPECT_EQ(plugin->take_notes(), std::vector<std::string>{"OTA: serving bundle " + c.served});
          EXPECT_EQ(plugin->state, c.initial) << "nothing of the unrecorded start is claimed";
        }
      }
      auto messages = logs.messages();
      EXPECT_NE(std::find(messages.begin(), messages.end(),
                          "OTA: cannot write state: Is a directory (os error 21)"),
                messages.end());
      EXPECT_EQ(entries(ota), (std::set<std::string>{"4.12.0", "4.13.0"}))
          << "transient entries removed, bundle directories kept";
      if (c.next_note.empty()) continue;
      // A save like the one an update check makes; memory still equals the initial state, so the
      // file goes back to it with nothing from the failed start.
      save_state(ota, plugin->state);
      EXPECT_EQ(load_state(ota), c.initial);
    }
    // With saving working again, this start serves 4.13.0: the pending switch at its first start,
    // or the unconfirmed active at start 2 rather than 3.
    auto plugin = new_plugin();
    const auto* served = std::get_if<DownloadedBundle>(&decide(*plugin, tmp.path()));
    ASSERT_NE(served, nullptr);
    EXPECT_EQ(served->slot.version, "4.13.0");
    EXPECT_EQ(plugin->take_notes(), std::vector<std::string>{c.next_note});
    EXPECT_EQ(load_state(ota), c.next_saved);
  }
}

// blacklist_add ignores duplicates and keeps the newest 32: after a and 0 to 39, 41 distinct
// entries, the nine oldest (a and 0 to 7) drop, leaving 8 to 39.
TEST(Blacklist, AddsOnceAndKeepsTheNewest32) {
  State s;
  blacklist_add(s, "a");
  blacklist_add(s, "a");
  EXPECT_EQ(s.blacklist, std::vector<std::string>{"a"});
  for (int i = 0; i < 40; ++i) blacklist_add(s, std::to_string(i));
  ASSERT_EQ(s.blacklist.size(), 32u);
  EXPECT_EQ(s.blacklist.front(), "8");
  EXPECT_EQ(s.blacklist.back(), "39");
  // Re-adding an old entry does not move it.
  blacklist_add(s, "8");
  EXPECT_EQ(s.blacklist.front(), "8");
}

}  // namespace
}  // namespace trovana::ota
