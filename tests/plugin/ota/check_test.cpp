/*
 * Tests the OTA update check in two layers. The pure rules come first: check_pointer_rules and
 * decide_update are driven by tables of small changes to a known-good pointer or state. Whole
 * check_for_update runs follow, against a loopback HTTP server that serves a signed latest.json
 * envelope and tar archives. The CheckTest fixture wires a CheckContext to a temporary OTA
 * directory, the server's URL, the dev public key and a clock the test moves by hand. Its State
 * and last-attempt counter are shared with a PluginState, so tests can seed them, inspect them and
 * compare them with state.json reloaded from disk.
 */
#include "plugin/ota/check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/crypto.hpp"
#include "plugin/ota/bundle.hpp"
#include "plugin/ota/plugin_state.hpp"
#include "plugin/ota/bundle_test_support.hpp"
#include "plugin/ota/store.hpp"
#include "plugin/ota/support.hpp"
#include "publish/publish.hpp"
#include "support/loopback_server.hpp"

namespace trovana::ota {
namespace {

namespace stdfs = std::filesystem;
using trovana::testing::LoopbackServer;
using trovana::testing::Reply;
using namespace trovana::ota::testing;

// The bundle built into the app. Decisions compare every pointer bundle against its version and
// build time, and the build time is t0 in the decision table.
const BundleMeta kEmbedded{"1.58.0", "2030-01-01T00:00:00.000Z"};
// The pointer is served here, and archives are served in the same directory. The "install fails"
// case shows that a relative bundle url such as "b.tar.gz" is fetched from
// .../production-global/b.tar.gz, next to latest.json.
constexpr std::string_view kLatestPath = "/trovana-production-catalog/ota/production-global/latest.json";

// dev_private_key yields a path, while publish::sign takes the PEM text itself, hence the read.
std::string dev_pem() {
  return read_file(dev_private_key());
}

// Throws on a signing failure so a broken setup fails the test loudly rather than serving an
// unsigned body. The signature covers the exact text, so any byte added afterwards breaks it (see
// the "bad signature" case).
std::string signed_envelope(const std::string& pointer_text) {
  auto sig = publish::sign(dev_pem(), pointer_text);
  if (!sig) throw std::runtime_error(sig.error());
  return publish::envelope_json(pointer_text, *sig);
}

// Boots always start at zero here. Slots default to confirmed, and pending slots in the tests pass
// false.
Slot slot(std::string version, std::string created_at, bool confirmed = true) {
  return Slot{
      .version = std::move(version), .created_at = std::move(created_at), .confirmed = confirmed, .boots = 0};
}

// Every field passes check_pointer_rules: 64 lowercase hex digits, a relative url and native level
// 2, which matches this app ("this app has 2"). The digest matches no real archive, so this record
// only works where nothing gets downloaded, or where the download is meant to fail.
PointerBundle pointer_bundle(std::string version, std::string created_at) {
  return PointerBundle{.bundle_version = std::move(version),
                       .created_at = std::move(created_at),
                       .url = "b.tar.gz",
                       .sha256 = std::string(64, 'a'),
                       .size = 1,
                       .native_api_level = 2};
}

// ---------------------------------------------------------------------------------------------
// Pointer rules and decision rules on their own

TEST(PointerRules, EachRuleWithItsText) {
  // The baseline every case copies. Each case changes one thing and expects one exact text.
  Pointer good{.schema = 1,
               .channel = "production-global",
               .issued_at = "2030-02-01T00:00:00.000Z",
               .bundle = pointer_bundle("1.60.0", "2030-02-01T00:00:00.000Z")};
  // ASSERT so that a rejected baseline stops the test before the cases, which all rely on it
  // passing.
  ASSERT_TRUE(check_pointer_rules(good, "production-global"));
  struct Case {
    std::string what;
    std::function<void(Pointer&)> change;
    std::string error;  // empty: accepted
  };
  // The table shows that channel names compare case-sensitively and that timestamps need
  // milliseconds. A rollbackTo must equal the bundle's version even on a disabled pointer. A
  // disabled pointer may omit the bundle, but a bundle it does carry is still checked. A url of 1
  // to 2048 bytes is accepted.
  const std::vector<Case> cases = {
      {"schema 2", [](Pointer& p) { p.schema = 2; }, "unsupported pointer schema 2"},
      {"schema 0", [](Pointer& p) { p.schema = 0; }, "unsupported pointer schema 0"},
      {"other channel", [](Pointer& p) { p.channel = "production-eu"; },
       "pointer is for channel production-eu, not production-global"},
      {"channel case", [](Pointer& p) { p.channel = "Production-Global"; },
       "pointer is for channel Production-Global, not production-global"},
      {"issuedAt without ms", [](Pointer& p) { p.issued_at = "2030-02-01T00:00:00Z"; },
       "invalid timestamp \"2030-02-01T00:00:00Z\""},
      {"rollbackTo invalid", [](Pointer& p) { p.rollback_to = ".bad"; }, "invalid bundle version \".bad\""},
      {"rollbackTo other", [](Pointer& p) { p.rollback_to = "1.59.0"; },
       "rollbackTo does not name the pointer's bundle"},
      {"rollbackTo no bundle",
       [](Pointer& p) {
         p.rollback_to = "1.59.0";
         p.bundle.reset();
       },
       "rollbackTo does not name the pointer's bundle"},
      {"rollbackTo no bundle though disabled",
       [](Pointer& p) {
         // Disabling does not skip the rollbackTo rule: the text is the same as in the case
         // without disabled.
         p.rollback_to = "1.59.0";
         p.bundle.reset();
         p.disabled = true;
       },
       "rollbackTo does not name the pointer's bundle"},
      {"rollbackTo names it", [](Pointer& p) { p.rollback_to = "1.60.0"; }, ""},
      {"no bundle", [](Pointer& p) { p.bundle.reset(); }, "pointer names no bundle"},
      {"no bundle, disabled",
       [](Pointer& p) {
         // The only way to pass without a bundle: disabled and no rollbackTo.
         p.bundle.reset();
         p.disabled = true;
       },
       ""},
      {"disabled with a bad bundle still checks it",
       [](Pointer& p) {
         // One bad field in an otherwise good bundle is enough to reject a disabled pointer.
         p.disabled = true;
         p.bundle->sha256 = "x";
       },
       "invalid sha256 \"x\""},
      {"bundle version", [](Pointer& p) { p.bundle->bundle_version = "1.0 beta"; },
       "invalid bundle version \"1.0 beta\""},
      {"bundle sha256 upper", [](Pointer& p) { p.bundle->sha256 = std::string(64, 'A'); },
       "invalid sha256 \"" + std::string(64, 'A') + "\""},
      {"bundle createdAt", [](Pointer& p) { p.bundle->created_at = "yesterday"; },
       "invalid timestamp \"yesterday\""},
      {"url empty", [](Pointer& p) { p.bundle->url = ""; }, "bundle url is invalid"},
      {"url 2048", [](Pointer& p) { p.bundle->url = std::string(2048, 'u'); }, ""},
      {"url 2049", [](Pointer& p) { p.bundle->url = std::string(2049, 'u'); }, "bundle url is invalid"},
      // Checked in this order: the version before the digest before the build time.
      {"all bundle fields bad",
       [](Pointer& p) {
         // Only the first failing rule is reported, so with all three fields empty the text names
         // the version.
         p.bundle->bundle_version = "";
         p.bundle->sha256 = "";
         p.bundle->created_at = "";
       },
       "invalid bundle version \"\""},
  };
  // Every case starts from a fresh copy of good, so one case's change never leaks into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pointer p = good;
    c.change(p);
    auto st = check_pointer_rules(p, "production-global");
    // An empty expected error means acceptance; on rejection the stream prints the text that was
    // returned.
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error();
    } else {
      // ASSERT first so that st.error() is only read from a failed status.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error(), c.error);
    }
  }
}

// Flattens the Decision variant into a string the table can compare: Report gives its text, and
// Install gives rollback or install plus the version. Any other alternative reads "embedded",
// which the cases expect where the embedded bundle is scheduled.
std::string describe(const Decision& d) {
  if (auto* r = std::get_if<Report>(&d)) return "report: " + r->text;
  if (auto* i = std::get_if<Install>(&d))
    return std::string(i->rollback ? "rollback " : "install ") + i->bundle.bundle_version;
  return "embedded";
}

// Cases run against kEmbedded (1.58.0 at t0) with app version 1.58.0, and the rules apply in
// order, so an earlier rule wins. For example, the blacklist still refuses a rollback.
TEST(DecisionRules, EachRuleInOrder) {
  const std::string t0 = "2030-01-01T00:00:00.000Z";  // the embedded bundle's build time
  // The times follow t0 a month apart, so t0 < t1 < t2 < t3. Pointers are issued at 2030-05-01 by
  // default, which is after all of them.
  const std::string t1 = "2030-02-01T00:00:00.000Z";
  const std::string t2 = "2030-03-01T00:00:00.000Z";
  const std::string t3 = "2030-04-01T00:00:00.000Z";
  struct Case {
    std::string what;
    State state;
    Pointer pointer;
    std::string expected;
    // Equals the embedded version, and no case overrides it. The "needs a newer app" case compares
    // 1.59.0 against it.
    std::string app_version = "1.58.0";
  };
  // A valid schema-1 pointer for this device's channel; the bundle and issue time vary per case.
  auto ptr = [&](std::optional<PointerBundle> b, std::string issued = "2030-05-01T00:00:00.000Z") {
    return Pointer{
        .schema = 1, .channel = "production-global", .issued_at = std::move(issued), .bundle = std::move(b)};
  };
  // Takes the pointer by value, so the change applies to a copy that is then returned.
  auto with = [](Pointer p, std::function<void(Pointer&)> f) {
    f(p);
    return p;
  };
  // Starts from a default State, which stands for a fresh device, before applying the change.
  auto state_with = [](std::function<void(State&)> f) {
    State s;
    f(s);
    return s;
  };
  // An issue time older than last_issued_at (06-01 against 05-01) is refused, while an equal one
  // is accepted. A disabled pointer yields "embedded" only while an OTA bundle is active; with
  // nothing active it reports "OTA disabled".
  const std::vector<Case> cases = {
      {"fresh device, newer bundle", {}, ptr(pointer_bundle("1.60.0", t2)), "install 1.60.0"},
      {"older pointer than seen",
       state_with([&](State& s) { s.last_issued_at = "2030-06-01T00:00:00.000Z"; }),
       ptr(pointer_bundle("1.60.0", t2)), "report: latest.json is older than one already seen"},
      {"same issuedAt as seen is fine",
       state_with([&](State& s) { s.last_issued_at = "2030-05-01T00:00:00.000Z"; }),
       ptr(pointer_bundle("1.60.0", t2)), "install 1.60.0"},
      {"disabled, target embedded",
       {},
       with(ptr(std::nullopt), [](Pointer& p) { p.disabled = true; }),
       "report: OTA disabled"},
      {"disabled, OTA bundle active", state_with([&](State& s) { s.active = slot("1.60.0", t2); }),
       with(ptr(pointer_bundle("1.60.0", t2)), [](Pointer& p) { p.disabled = true; }), "embedded"},
      {"disabled, embedded already pending", state_with([&](State& s) {
         // Once the embedded bundle is already pending, the disabled pointer only reports and
         // schedules nothing again.
         s.active = slot("1.60.0", t2);
         s.pending = Pending{PendingEmbedded{}};
       }),
       with(ptr(std::nullopt), [](Pointer& p) { p.disabled = true; }), "report: OTA disabled"},
      {"no bundle", {}, ptr(std::nullopt), "report: no bundle"},
      {"up to date with active", state_with([&](State& s) { s.active = slot("1.60.0", t2); }),
       ptr(pointer_bundle("1.60.0", t2)), "report: up to date"},
      {"up to date with pending", state_with([&](State& s) {
         // The pointer names the pending bundle, so nothing new is needed even though another
         // bundle is active.
         s.active = slot("1.59.0", t1);
         s.pending = Pending{slot("1.60.0", t2, false)};
       }),
       ptr(pointer_bundle("1.60.0", t2)), "report: up to date"},
      {"active named while another is pending is not up to date", state_with([&](State& s) {
         // Naming the active bundle counts as up to date only when nothing else is pending. Here
         // 1.60.0 at t2 is not newer than the pending state, so the report is "not newer".
         s.active = slot("1.60.0", t2);
         s.pending = Pending{slot("1.61.0", t3, false)};
       }),
       ptr(pointer_bundle("1.60.0", t2)), "report: not newer than the current bundle"},
      {"blacklisted", state_with([&](State& s) { s.blacklist = {"1.60.0"}; }),
       ptr(pointer_bundle("1.60.0", t2)), "report: bundle failed on this device before"},
      {"needs a higher native level",
       {},
       with(ptr(pointer_bundle("1.60.0", t2)), [](Pointer& p) { p.bundle->native_api_level = 3; }),
       "report: needs native API level 3, this app has 2"},
      {"supports only a lower native level",
       {},
       with(ptr(pointer_bundle("1.60.0", t2)), [](Pointer& p) { p.bundle->max_native_api_level = 1; }),
       "report: supports native API level up to 1, this app has 2"},
      {"needs a newer app",
       {},
       with(ptr(pointer_bundle("1.60.0", t2)), [](Pointer& p) { p.bundle->min_native_version = "1.59.0"; }),
       "report: needs app version 1.59.0, this is 1.58.0"},
      {"not newer than active", state_with([&](State& s) { s.active = slot("1.61.0", t3); }),
       ptr(pointer_bundle("1.60.0", t2)), "report: not newer than the current bundle"},
      {"same time as active", state_with([&](State& s) { s.active = slot("1.61.0", t2); }),
       ptr(pointer_bundle("1.60.0", t2)), "report: not newer than the current bundle"},
      {"newer than active", state_with([&](State& s) { s.active = slot("1.60.0", t2); }),
       ptr(pointer_bundle("1.61.0", t3)), "install 1.61.0"},
      {"rollback to an older bundle", state_with([&](State& s) { s.active = slot("1.61.0", t3); }),
       with(ptr(pointer_bundle("1.60.0", t2)), [](Pointer& p) { p.rollback_to = "1.60.0"; }),
       "rollback 1.60.0"},
      {"rollback is still refused when blacklisted", state_with([&](State& s) {
         // Newness is judged by build time, not version text. In "same time as active", 1.60.0 at
         // t2 against 1.61.0 at t2 is not newer. A rollback skips that comparison but not the
         // blacklist.
         s.active = slot("1.61.0", t3);
         s.blacklist = {"1.60.0"};
       }),
       with(ptr(pointer_bundle("1.60.0", t2)), [](Pointer& p) { p.rollback_to = "1.60.0"; }),
       "report: bundle failed on this device before"},
      {"bundle is the embedded version", state_with([&](State& s) { s.active = slot("1.60.0", t2); }),
       ptr(pointer_bundle("1.58.0", t3)), "report: embedded bundle is as new"},
      {"bundle not newer than embedded",
       {},
       ptr(pointer_bundle("1.57.0", t0)),
       "report: embedded bundle is as new"},
      {"rollback to a bundle not newer than embedded",
       state_with([&](State& s) { s.active = slot("1.60.0", t2); }),
       with(ptr(pointer_bundle("1.57.0", t0)), [](Pointer& p) { p.rollback_to = "1.57.0"; }), "embedded"},
      {"rollback to embedded while embedded is the target",
       {},
       with(ptr(pointer_bundle("1.57.0", t0)), [](Pointer& p) { p.rollback_to = "1.57.0"; }),
       "report: embedded bundle is as new"},
  };
  // The embedded-related cases after this show two ways to be "as new": the version equals 1.58.0
  // even at t3, or the build time equals t0. A rollback to such a bundle schedules the embedded
  // bundle only while an OTA bundle is active.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(describe(decide_update(c.state, c.pointer, kEmbedded, c.app_version)), c.expected);
  }
}

// An embedded bundle with an empty build time loses to any bundle. A bundle built in 2000 with
// version 0.1.0 still installs, because the version differs from "1.58.0+embedded" and no build
// time is compared.
TEST(DecisionRules, EmbeddedWithoutBuildTimeIsOlderThanAnyBundle) {
  const BundleMeta fallback{"1.58.0+embedded", ""};
  Pointer p{.schema = 1,
            .channel = "production-global",
            .issued_at = "2030-05-01T00:00:00.000Z",
            .bundle = pointer_bundle("0.1.0", "2000-01-01T00:00:00.000Z")};
  EXPECT_EQ(describe(decide_update(State{}, p, fallback, "1.58.0")), "install 0.1.0");
}

// ---------------------------------------------------------------------------------------------
// Whole checks against a loopback bundle host

class CheckTest : public ::testing::Test {
 protected:
  // The ota_dir callback reads ota_dir_opt_ on each call, so a test can clear it to stand for a
  // device with no data directory. now reads now_, so moving now_ moves the check's clock. The
  // last http argument takes a CA file in the HTTPS test.
  void SetUp() override {
    ota_dir_ = tmp_.path() / "ota";
    context_.enabled = true;
    context_.ota_dir = [this] { return ota_dir_opt_; };
    ota_dir_opt_ = ota_dir_;
    // The check starts at the pointer's path on the loopback server, and relative bundle urls
    // resolve against it.
    context_.pointer_url = server_.url(std::string(kLatestPath));
    context_.app_version = "1.58.0";
    context_.embedded = kEmbedded;
    context_.trusted_key = dev_public_key_b64();
    context_.http = check_http_options("1.58.0", 20, 5, "");
    context_.channel = "production-global";
    // The check works on the plugin's shared state, which state_ and last_attempt_ alias.
    context_.plugin = plugin_;
    context_.now = [this] { return now_.load(); };
  }

  // Publishes a bundle archive made by tar; returns the pointer's bundle record.
  PointerBundle publish_bundle(const std::string& version, const std::string& created_at) {
    // Builds and signs a bundle directory under src-<version>, tars it and serves it beside
    // latest.json. The record it returns carries the archive's real digest and size, so the
    // download is accepted.
    BundleSpec spec;
    spec.version = version;
    spec.created_at = created_at;
    auto bytes = make_archive(tmp_.path() / ("src-" + version), spec);
    // Must equal the pointer's directory plus the relative url, since that is where the check
    // fetches the archive.
    std::string path = "/trovana-production-catalog/ota/production-global/" + version + ".tar.gz";
    server_.serve(path, bytes);
    return PointerBundle{.bundle_version = version,
                         .created_at = created_at,
                         .url = version + ".tar.gz",
                         .sha256 = crypto::hex_lower(crypto::sha256(bytes)),
                         .size = bytes.size(),
                         .native_api_level = 2};
  }
  // Renders the pointer options, signs them with the dev key and serves the envelope. The trusted
  // key is the dev public key, so the signature verifies.
  void serve_pointer(const publish::PointerOptions& o) {
    server_.serve(std::string(kLatestPath), signed_envelope(publish::pointer_json(o)));
  }
  // Serves a raw reply at the pointer path, for bodies and statuses that no signed pointer
  // produces.
  void serve_latest(Reply r) { server_.serve(std::string(kLatestPath), std::move(r)); }
  // Counts every request to the pointer path, failed ones included.
  std::size_t pointer_requests() const { return server_.hits(kLatestPath); }
  // Reloads state.json; comparing it with state_ shows the check saved exactly what it changed in
  // memory.
  State saved_state() const { return load_state(ota_dir_); }

  TempDir tmp_;
  LoopbackServer server_;
  stdfs::path ota_dir_;
  std::optional<stdfs::path> ota_dir_opt_;
  std::shared_ptr<PluginState> plugin_ = std::make_shared<PluginState>(PluginSettings{});
  // References into plugin_ must be declared after it, because members initialise in declaration
  // order and the reference would otherwise bind to an unconstructed object.
  std::atomic<std::uint64_t>& last_attempt_ = plugin_->last_attempt;
  // The starting clock; tests only ever add to it or set it relative to a saved start.
  std::atomic<std::uint64_t> now_{1'900'000'000};
  State& state_ = plugin_->state;
  // Declared last and filled in SetUp; tests copy it when they need a changed context.
  CheckContext context_;
};

// A newer signed bundle is downloaded, verified and made pending but unconfirmed. The check also
// records the check time, issue time and attempt, and saves it all.
TEST_F(CheckTest, InstallsANewerBundleAsPendingAndFinishes) {
  LogRecorder log;
  auto b = publish_bundle("1.59.0+3", "2030-02-01T00:00:00.000Z");
  serve_pointer({.issued_at = "2030-02-02T00:00:00.000Z", .bundle = b});
  auto r = check_for_update(context_, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "bundle 1.59.0+3 runs from the next start");
  // ASSERT before std::get, which would throw on an empty pending.
  ASSERT_TRUE(state_.pending);
  EXPECT_EQ(std::get<Slot>(*state_.pending), (Slot{"1.59.0+3", "2030-02-01T00:00:00.000Z", false, 0}));
  EXPECT_EQ(state_.last_check, now_.load());
  EXPECT_EQ(state_.last_issued_at, "2030-02-02T00:00:00.000Z");
  EXPECT_EQ(last_attempt_.load(), now_.load());
  EXPECT_EQ(saved_state(), state_);
  // Version 1.59.0+3 is stored in a directory named 1.59.0_3.
  EXPECT_TRUE(verify_bundle(ota_dir_ / "1.59.0_3", dev_public_key_b64()));
  EXPECT_EQ(leftovers(ota_dir_), std::vector<std::string>{});
  EXPECT_FALSE(state_.active);  // the running bundle never changes during a check

  // A successful check logs exactly one info line under the OTA target.
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Info);
  EXPECT_EQ(lines[0].target, "trovana_plugin::ota");
  EXPECT_EQ(lines[0].message, "OTA check: bundle 1.59.0+3 runs from the next start");

  // The pointer request carries the check's headers.
  auto reqs = server_.requests();
  ASSERT_FALSE(reqs.empty());
  // Header names are looked up in lower case. The user agent is built from the app version passed
  // to check_http_options.
  EXPECT_EQ(reqs[0].headers.find("cache-control")->second, "no-cache");
  EXPECT_EQ(reqs[0].headers.find("user-agent")->second, "Trovana/1.58.0 (OTA)");

  // The next forced check finds it pending: up to date, nothing downloaded again.
  now_ += 10;
  // Forced, so the due rule is skipped. The pointer names the pending bundle, so the check ends
  // "up to date" and the archive's hit count stays at 1.
  auto again = check_for_update(context_, true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, "up to date");
  EXPECT_EQ(server_.hits("/trovana-production-catalog/ota/production-global/1.59.0+3.tar.gz"), 1u);
}

// A complete, verified copy already on disk is used as it is when its manifest is the one the
// pointer names; a copy whose manifest names another build or other native needs (say a
// republished bundle) is replaced by the download.
TEST_F(CheckTest, AVerifiedCopyOnDiskIsUsedOnlyWhenItsManifestMatchesThePointer) {
  // Each case places a verified copy of 1.59.0 on disk whose manifest differs from the served
  // bundle in nothing, in build time or in native level.
  struct Case {
    const char* name;
    std::string created_at;
    std::uint32_t native_api_level;
    bool downloaded;
  } cases[] = {
      {"same manifest", "2030-02-01T00:00:00.000Z", 2, false},
      {"other build time", "2030-01-20T00:00:00.000Z", 2, true},
      {"other native API level", "2030-02-01T00:00:00.000Z", 3, true},
  };
  const std::string archive_path = "/trovana-production-catalog/ota/production-global/1.59.0.tar.gz";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Disk and state reset per case, but the server's hit counts persist, so downloads are counted
    // from before.
    stdfs::remove_all(ota_dir_);
    state_ = State{};
    const auto before = server_.hits(archive_path);
    // Republishing rebuilds and reserves the same archive path with the record the pointer will
    // carry.
    auto b = publish_bundle("1.59.0", "2030-02-01T00:00:00.000Z");
    BundleSpec on_disk;
    on_disk.version = b.bundle_version;
    on_disk.created_at = c.created_at;
    on_disk.native_api_level = c.native_api_level;
    // Distinct page content tells afterwards whether the copy on disk survived or was replaced.
    on_disk.files["index.html"] = "<!doctype html><p>the copy on disk</p>";
    // Signed with the trusted key, so the copy passes verification and only its manifest decides
    // reuse.
    make_bundle(ota_dir_ / "1.59.0", on_disk, dev_private_key());
    ASSERT_TRUE(verify_bundle(ota_dir_ / "1.59.0", dev_public_key_b64()));
    serve_pointer({.issued_at = "2030-02-02T00:00:00.000Z", .bundle = b});
    now_ += 1;
    auto r = check_for_update(context_, true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "bundle 1.59.0 runs from the next start");
    // Only the matching manifest avoids the download: 0 hits for "same manifest", 1 for the
    // others.
    EXPECT_EQ(server_.hits(archive_path) - before, c.downloaded ? 1u : 0u);
    auto now_on_disk = verify_bundle(ota_dir_ / "1.59.0", dev_public_key_b64());
    ASSERT_TRUE(now_on_disk) << now_on_disk.error();
    EXPECT_TRUE(manifest_matches(*now_on_disk, b));
    // The marker page remains only when nothing was downloaded.
    EXPECT_EQ(read_file(ota_dir_ / "1.59.0" / "www" / "index.html") == on_disk.files["index.html"], !c.downloaded);
    EXPECT_EQ(leftovers(ota_dir_), std::vector<std::string>{});
  }
}

// The rollback target is installed as pending and the active 1.61.0 goes on the blacklist. Active
// and previous stay as they were.
TEST_F(CheckTest, RollbackInstallsTheOlderBundleAndBlacklistsTheActiveOne) {
  state_.active = slot("1.61.0", "2030-04-01T00:00:00.000Z");
  state_.previous = slot("1.60.0", "2030-03-01T00:00:00.000Z");
  auto b = publish_bundle("1.59.0", "2030-02-01T00:00:00.000Z");
  // rollbackTo names the pointer's own bundle, which the pointer rules require.
  serve_pointer({.issued_at = "2030-05-01T00:00:00.000Z", .rollback_to = "1.59.0", .bundle = b});
  auto r = check_for_update(context_, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "bundle 1.59.0 runs from the next start");
  EXPECT_EQ(state_.blacklist, std::vector<std::string>{"1.61.0"});
  EXPECT_EQ(std::get<Slot>(*state_.pending).version, "1.59.0");
  // active and previous belong to the start decision.
  EXPECT_EQ(state_.active->version, "1.61.0");
  EXPECT_EQ(state_.previous->version, "1.60.0");
  EXPECT_EQ(saved_state(), state_);
}

// With an OTA bundle active, a disabled pointer schedules the embedded bundle and the result names
// its version.
TEST_F(CheckTest, DisabledPointerSchedulesTheEmbeddedBundle) {
  state_.active = slot("1.61.0", "2030-04-01T00:00:00.000Z");
  serve_pointer({.issued_at = "2030-05-01T00:00:00.000Z", .disabled = true});
  auto r = check_for_update(context_, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "the embedded bundle 1.58.0 runs from the next start");
  ASSERT_TRUE(state_.pending);
  EXPECT_TRUE(std::holds_alternative<PendingEmbedded>(*state_.pending));
  EXPECT_EQ(saved_state(), state_);
  // The second check sees the embedded bundle already pending and only reports, as in the decision
  // table.
  now_ += 1;
  auto again = check_for_update(context_, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "OTA disabled");
}

// A check that ends in a report still counts as completed: last_check moves to now and the state
// is saved.
TEST_F(CheckTest, ReportsStillFinishTheCheck) {
  state_.last_issued_at = "2030-06-01T00:00:00.000Z";
  state_.last_check = 5;
  serve_pointer({.issued_at = "2030-05-01T00:00:00.000Z",
                 .bundle = pointer_bundle("1.60.0", "2030-02-01T00:00:00.000Z")});
  auto r = check_for_update(context_, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "latest.json is older than one already seen");
  EXPECT_EQ(state_.last_check, now_.load());
  // Stays at the newer issue time already seen rather than taking the pointer's older one.
  EXPECT_EQ(state_.last_issued_at, "2030-06-01T00:00:00.000Z");  // never moves back
  EXPECT_FALSE(state_.pending);
  EXPECT_EQ(saved_state(), state_);
}

// With OTA off, the result is a success text; without a directory, it is an error. Neither fetches
// the pointer nor records an attempt.
TEST_F(CheckTest, EntryTests) {
  serve_pointer({.issued_at = "2030-05-01T00:00:00.000Z",
                 .bundle = pointer_bundle("1.58.0", "2030-01-01T00:00:00.000Z")});
  {
    // A copy, so the fixture's context stays enabled for the rest of the test.
    auto off = context_;
    off.enabled = false;
    auto r = check_for_update(off, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "OTA is off in this build");
  }
  {
    // Clearing the optional makes the ota_dir callback return nothing; it is restored right after.
    ota_dir_opt_.reset();
    auto r = check_for_update(context_, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "OTA has no data directory");
    ota_dir_opt_ = ota_dir_;
  }
  EXPECT_EQ(pointer_requests(), 0u);
  EXPECT_EQ(last_attempt_.load(), 0u);

  // Due: six hours after the last completed check and ten minutes after the last attempt.
  struct Case {
    std::uint64_t since_check, since_attempt;
    bool due;
  };
  // (21600, 600) is due. One second short on either clock is not due. Both far past is due. The
  // unforced check agrees with check_due each time.
  for (Case c : {Case{21600, 600, true}, Case{21599, 600, false}, Case{21600, 599, false},
                 Case{100000, 100000, true}}) {
    SCOPED_TRACE(std::to_string(c.since_check) + "/" + std::to_string(c.since_attempt));
    // Set relative to now_, so the elapsed times are exact whatever the clock started at.
    state_.last_check = now_ - c.since_check;
    last_attempt_ = now_ - c.since_attempt;
    EXPECT_EQ(check_due(context_), c.due);
    auto before = pointer_requests();
    auto r = check_for_update(context_, false);
    ASSERT_TRUE(r) << r.error();
    // When due, the pointer served above names the embedded version and build time, so the check
    // ends "up to date" and makes one request.
    if (c.due) {
      EXPECT_EQ(*r, "up to date");
      EXPECT_EQ(pointer_requests(), before + 1);
    } else {
      EXPECT_EQ(*r, "checked recently");
      EXPECT_EQ(pointer_requests(), before);
    }
  }
  // Times in the future (a clock set back) count as zero time passed.
  state_.last_check = now_ + 1000;
  last_attempt_ = 0;
  EXPECT_FALSE(check_due(context_));
}

// A server error leaves last_check alone, records the attempt and writes no state.json. Unforced
// checks are then blocked until 600 s after the attempt, and the check at 600 s fetches again.
TEST_F(CheckTest, AFailedCheckKeepsLastCheckAndBlocksUnforcedChecksForTenMinutes) {
  serve_latest(Reply{.status = 500, .body = "down"});
  state_.last_check = 1000;  // long ago
  auto r = check_for_update(context_, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(state_.last_check, 1000u);
  EXPECT_EQ(last_attempt_.load(), now_.load());
  // A failure that records no failed install leaves the disk untouched.
  EXPECT_FALSE(stdfs::exists(ota_dir_ / "state.json"));
  now_ += 599;
  auto soon = check_for_update(context_, false);
  ASSERT_TRUE(soon);
  EXPECT_EQ(*soon, "checked recently");
  now_ += 1;
  auto later = check_for_update(context_, false);
  ASSERT_FALSE(later);
  // The blocked check at 599 s made no request, so the failure at 600 s is only the second fetch.
  EXPECT_EQ(pointer_requests(), 2u);
}

// A genuine pointer whose archive is broken: attempts at that release are spaced and counted in
// the saved state, whoever asks (forced or not, this process or the next), until a day has passed
// since the first; the same release served well later installs and clears the count.
TEST_F(CheckTest, AReleaseThatFailsToInstallIsTriedABoundedNumberOfTimes) {
  // The pointer is genuine, but the served archive has one byte changed halfway through, so the
  // digest check fails every time.
  auto b = publish_bundle("1.59.0", "2030-02-01T00:00:00.000Z");
  const std::string archive_path = "/trovana-production-catalog/ota/production-global/1.59.0.tar.gz";
  // make_archive left the good archive beside its source directory; it is kept to serve the real
  // bundle at the end.
  const std::string good = read_file(tmp_.path() / "src-1.59.0.tar.gz");
  server_.serve(archive_path, trovana::testing::with_changed_byte(good, good.size() / 2));
  serve_pointer({.issued_at = "2030-02-02T00:00:00.000Z", .bundle = b});
  const std::uint64_t t0 = now_.load();
  struct Step {
    std::uint64_t at;  // seconds after the first attempt
    bool force;
    std::string outcome;  // a successful check's outcome, or the check's error
    bool ok;
    std::size_t downloads;  // of the archive, in all
    std::uint32_t attempts;  // saved failed attempts (0: no record)
  };
  const std::string waits = "bundle 1.59.0 failed to install ";
  // Forced checks within 600 s of the last failed attempt are refused as errors naming the elapsed
  // time. At 300 s, the unforced check stops first at the ten-minute attempt rule and succeeds. At
  // 600 and 1300 s, a new download raises the count to 2 and 3. After three attempts, checks
  // succeed with a wait message until 86400 s after the first, when a new download starts the
  // count again at 1.
  const std::vector<Step> steps = {
      {0, true, "archive does not match latest.json", false, 1, 1},
      {10, true, waits + "10 s ago; it is tried again 600 s after that", false, 1, 1},
      {300, false, "checked recently", true, 1, 1},
      {599, true, waits + "599 s ago; it is tried again 600 s after that", false, 1, 1},
      {600, true, "archive does not match latest.json", false, 2, 2},
      {1300, false, "archive does not match latest.json", false, 3, 3},
      {2000, true, waits + "3 times; it is tried again a day after the first", true, 3, 3},
      {50000, true, waits + "3 times; it is tried again a day after the first", true, 3, 3},
      {86400, true, "archive does not match latest.json", false, 4, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at);
    // Absolute times from t0, since the step table gives seconds after the first attempt.
    now_ = t0 + step.at;
    // Each check as a fresh process would make it: its state read from disk.
    if (stdfs::exists(ota_dir_ / "state.json")) state_ = saved_state();
    auto r = check_for_update(context_, step.force);
    ASSERT_EQ(r.has_value(), step.ok) << (r ? *r : r.error());
    EXPECT_EQ(r ? *r : r.error(), step.outcome);
    EXPECT_EQ(server_.hits(archive_path), step.downloads);
    // The record is on disk after every step, including the refused ones, and always names this
    // release and digest.
    const auto record = saved_state().failed_install;
    ASSERT_TRUE(record);
    EXPECT_EQ(record->attempts, step.attempts);
    EXPECT_EQ(record->version, "1.59.0");
    EXPECT_EQ(record->sha256, b.sha256);
  }

  // The good archive at 86400 + 600 s is 600 s after the last attempt, so it is fetched. The
  // install clears the record, and the archive has now been downloaded 5 times.
  server_.serve(archive_path, good);
  now_ = t0 + 86400 + 600;
  auto r = check_for_update(context_, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "bundle 1.59.0 runs from the next start");
  EXPECT_EQ(saved_state().failed_install, std::nullopt);
  EXPECT_EQ(server_.hits(archive_path), 5u);
}

TEST_F(CheckTest, EveryFailureOfThePointerHasItsText) {
  const std::string url = context_.pointer_url;
  const std::string good = signed_envelope(
      publish::pointer_json({.issued_at = "2030-05-01T00:00:00.000Z",
                             .bundle = pointer_bundle("1.58.0", "2030-01-01T00:00:00.000Z")}));
  // Signs arbitrary text, so the signature verifies while the content is still invalid.
  auto sign_text = [](const std::string& text) { return signed_envelope(text); };
  // Pads with spaces up to size bytes; 65537 is one byte over the limit named in the error.
  auto padded = [](std::string body, std::size_t size) {
    body.append(size - body.size(), ' ');  // white space after the JSON value is allowed
    return body;
  };
  struct Case {
    std::string what;
    std::function<void()> serve;
    std::string error;  // exact; "..." at the end: a prefix
    std::optional<std::string> pointer_url;
    bool counts_attempt = false;  // a failed install is recorded, and nothing else
  };
  // Transport and HTTP errors all start with "GET <url>: ". Envelope, signature and pointer errors
  // carry their own texts, and parser details are matched only as a prefix.
  const std::vector<Case> cases = {
      {"404", [&] { serve_latest(Reply{.status = 404, .body = "no"}); },
       "GET " + url + ": HTTP status 404 Not Found"},
      {"500", [&] { serve_latest(Reply{.status = 500}); },
       "GET " + url + ": HTTP status 500 Internal Server Error"},
      {"65537 bytes", [&] { serve_latest(Reply{.body = padded(good, 65537)}); },
       "GET " + url + ": response body is larger than 65536 bytes"},
      {"not UTF-8", [&] { serve_latest(Reply{.body = good + "\xff\xfe"}); },
       "GET " + url + ": response body is not valid UTF-8"},
      {"redirect to a URL the rule refuses",
       [&] {
         // The real pointer is served at a second path, so only the redirect target's URL differs.
         server_.serve(std::string(kLatestPath) + "-real", good);
         // The Location URL carries a user part, and the check refuses it with the "https only"
         // text shown.
         serve_latest(Reply{
             .status = 302,
             .headers = {{"Location", server_.url(std::string(kLatestPath) + "-real", "user@127.0.0.1")}}});
       },
       "GET " + url + ": refusing URL " + server_.url(std::string(kLatestPath) + "-real", "user@127.0.0.1") +
           " (https only)"},
      {"stalled",
       [&] {
         // Stalls after 5 bytes for 20 s. With the HTTP options set in the loop, the check gives
         // up first with a timeout error.
         serve_latest(Reply{.body = good, .stall_after = 5, .stall_for = std::chrono::milliseconds(20000)});
       },
       "GET " + url + ": Operation timed out..."},
      {"array", [&] { serve_latest(Reply{.body = "[]"}); }, "latest.json is not an envelope: ..."},
      {"not JSON", [&] { serve_latest(Reply{.body = "<html>"}); }, "latest.json is not an envelope: ..."},
      {"no signature", [&] { serve_latest(Reply{.body = R"({"signed":"{}"})"}); },
       "latest.json is not an envelope: missing field `signature`"},
      {"signed not a string", [&] { serve_latest(Reply{.body = R"({"signed":{},"signature":"x"})"}); },
       "latest.json is not an envelope: ..."},
      {"bad signature",
       [&] {
         auto text = publish::pointer_json({.issued_at = "2030-05-01T00:00:00.000Z"});
         // Signs the text plus a space, so the signature does not cover the served text.
         auto sig = publish::sign(dev_pem(), text + " ");
         serve_latest(Reply{.body = publish::envelope_json(text, *sig)});
       },
       "signature does not match a trusted key"},
      {"signature not base64",
       [&] { serve_latest(Reply{.body = publish::envelope_json("{}", "not base64!")}); },
       "signature is not base64"},
      {"signature too short",
       [&] {
         // Valid base64 that decodes to 63 bytes, which is rejected on length before any
         // verification.
         serve_latest(
             Reply{.body = publish::envelope_json("{}", crypto::base64_encode(std::string(63, 'x')))});
       },
       "signature has the wrong length"},
      {"signed text not a pointer", [&] { serve_latest(Reply{.body = sign_text("{}")}); },
       "latest.json pointer is invalid: missing field `schema`"},
      {"signed text not JSON", [&] { serve_latest(Reply{.body = sign_text("hello")}); },
       "latest.json pointer is invalid: ..."},
      {"pointer rule",
       [&] { serve_pointer({.channel = "production-eu", .issued_at = "2030-05-01T00:00:00.000Z"}); },
       "pointer is for channel production-eu, not production-global"},
      {"pointer rule: schema",
       [&] { serve_pointer({.issued_at = "2030-05-01T00:00:00.000Z", .disabled = true, .schema = 2}); },
       "unsupported pointer schema 2"},
      {"pointer rule: no bundle", [&] { serve_pointer({.issued_at = "2030-05-01T00:00:00.000Z"}); },
       "pointer names no bundle"},
      {"refused pointer URL", [] {}, "refusing URL http://192.168.1.5/latest.json (https only)",
       "http://192.168.1.5/latest.json"},
      {"install fails",
       [&] {
         // The pointer is valid, but pointer_bundle's b.tar.gz is not served. The 404 comes from
         // the archive fetch and counts as a failed install.
         serve_pointer({.issued_at = "2030-05-01T00:00:00.000Z",
                        .bundle = pointer_bundle("1.60.0", "2030-02-01T00:00:00.000Z")});
       },
       "GET " + server_.url("/trovana-production-catalog/ota/production-global/b.tar.gz") +
           ": HTTP status 404 Not Found",
       std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case sets up its own serving before the check runs.
    c.serve();
    auto ctx = context_;
    if (c.pointer_url) ctx.pointer_url = *c.pointer_url;
    // Shorter HTTP options than SetUp's for every case, which the stalled case relies on to end
    // quickly.
    ctx.http = check_http_options("1.58.0", 2, 2, "");
    state_ = State{};
    state_.last_check = 77;
    // A recorder per case, so each case's log is checked on its own.
    LogRecorder log;
    auto r = check_for_update(ctx, true);
    ASSERT_FALSE(r);
    // A trailing "..." marks an expected prefix for errors whose tail comes from a parser or the
    // transport.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(r.error().starts_with(c.error.substr(0, c.error.size() - 3))) << r.error();
    } else {
      EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(state_.last_check, 77u);
    EXPECT_FALSE(state_.last_issued_at);
    EXPECT_FALSE(state_.pending);
    EXPECT_TRUE(log.lines().empty());  // the caller logs failures
    EXPECT_EQ(leftovers(ota_dir_), std::vector<std::string>{});
    if (c.counts_attempt) {
      // Only failed_install is added, with one attempt whose first and last times are both the
      // check's now.
      State counted{.last_check = 77};
      counted.failed_install = FailedInstall{.version = "1.60.0",
                                             .sha256 = std::string(64, 'a'),
                                             .attempts = 1,
                                             .first_attempt = now_.load(),
                                             .last_attempt = now_.load()};
      EXPECT_EQ(state_, counted);
      EXPECT_EQ(saved_state(), counted);
      // Removing the file lets the next case's no-file expectation hold.
      stdfs::remove(ota_dir_ / "state.json");
    } else {
      EXPECT_FALSE(stdfs::exists(ota_dir_ / "state.json"));
    }
  }
}

// A body of exactly the limit is still read, and trailing newlines are allowed after the JSON
// value.
TEST_F(CheckTest, PointerOfExactlyTheLimitIsRead) {
  std::string body = signed_envelope(
      publish::pointer_json({.issued_at = "2030-05-01T00:00:00.000Z",
                             .bundle = pointer_bundle("1.58.0", "2030-01-01T00:00:00.000Z")}));
  // Pads by the limit minus the envelope size, so the body is exactly kPointerBodyLimit bytes.
  body.append(kPointerBodyLimit - body.size(), '\n');
  serve_latest(Reply{.body = body});
  auto r = check_for_update(context_, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "up to date");
}

// The limit itself is the HTTP client's (its own tests hold the eleventh hop); the check asks
// for ten.
TEST_F(CheckTest, TenRedirectsToThePointerAreFollowed) {
  serve_pointer({.issued_at = "2030-05-01T00:00:00.000Z",
                 .bundle = pointer_bundle("1.58.0", "2030-01-01T00:00:00.000Z")});
  // A chain of ten redirects starting at /hop/1 ends at the pointer, which names the embedded
  // bundle and so gives "up to date".
  server_.redirect_chain("/hop", 10, std::string(kLatestPath));
  context_.pointer_url = server_.url("/hop/1");
  auto r = check_for_update(context_, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "up to date");
}

// With the test CA file in the HTTP options, the HTTPS pointer is read. Without it, the same URL
// fails at transport with the "GET <url>: " prefix.
TEST_F(CheckTest, OverHttpsWithTheTestCa) {
  LoopbackServer https(LoopbackServer::Options{.scheme = LoopbackServer::Scheme::Https});
  https.serve(
      std::string(kLatestPath),
      signed_envelope(publish::pointer_json({.issued_at = "2030-05-01T00:00:00.000Z", .disabled = true})));
  // The URL is built with the host name localhost rather than the loopback address.
  context_.pointer_url = https.url(std::string(kLatestPath), "localhost");
  context_.http = check_http_options("1.58.0", 20, 5, trovana::testing::TestCa::ca_file().string());
  auto r = check_for_update(context_, true);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "OTA disabled");
  context_.http = check_http_options("1.58.0", 20, 5, "");
  // The clock moves so the second forced check is a separate attempt.
  now_ += 1;
  auto untrusted = check_for_update(context_, true);
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().starts_with("GET " + context_.pointer_url + ": ")) << untrusted.error();
}

// The pointer reply stalls for 1500 ms before any byte is sent, holding the first check inside its
// request.
TEST_F(CheckTest, OneCheckAtATimeAndTheStateStaysReadableDuringRequests) {
  serve_latest(Reply{.body = signed_envelope(
                         publish::pointer_json({.issued_at = "2030-05-01T00:00:00.000Z", .disabled = true})),
                     .stall_after = 0,
                     .stall_for = std::chrono::milliseconds(1500)});
  // Runs on another thread, so this thread can act while that check waits on the server.
  auto first = std::async(std::launch::async, [&] { return check_for_update(context_, true); });
  // Wait until the first check has reached the server.
  for (int i = 0; i < 500 && pointer_requests() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The wait loop polls for up to 2.5 s; exactly one pointer request must have arrived.
  ASSERT_EQ(pointer_requests(), 1u);
  auto start = std::chrono::steady_clock::now();
  auto second = check_for_update(context_, true);
  // The second check must return without waiting on the stalled request; a "running" text is a
  // success, not an error.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "a check is already running");
  // What reads the state meanwhile (whether a check is due) is not held up by the request.
  auto due = std::async(std::launch::async, [&] { return check_due(context_); });
  ASSERT_EQ(due.wait_for(std::chrono::milliseconds(500)), std::future_status::ready);
  // Not due, because the running check has already counted as an attempt within the last ten
  // minutes.
  EXPECT_FALSE(due.get());
  auto r = first.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "OTA disabled");
  // The refused second check never reached the server, so only the first check's request was made.
  EXPECT_EQ(pointer_requests(), 1u);
}

}  // namespace
}  // namespace trovana::ota
