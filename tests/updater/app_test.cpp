// The updater in the running application: configuration wiring, the loop's dependencies and the
// `updater` service's commands, against a loopback update host.
#include "updater/app.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "support/fake_app.hpp"
#include "fixture.hpp"
#include "support/loopback_server.hpp"
#include "updater/minisign.hpp"

namespace trovana::updater {
namespace {

using testing::LoopbackServer;
using testing::Reply;
using testing::TestCa;

// The path the loopback host serves the manifest on; the build's own endpoint checked further down
// ends in this same path under the media host.
constexpr const char* kPath = "/trovana-production-catalog/downloads/linux/global/update.json";

// One HTTPS loopback server, updater settings whose only endpoint is that server's manifest URL
// with the development public key, and the test CA file so the updater's client accepts the
// server's certificate; config() overlays these three values on the built configuration.
struct Host {
  LoopbackServer server{LoopbackServer::Options{.scheme = LoopbackServer::Scheme::Https}};
  // Built from server.url, so this member must stay declared after server: members initialise in
  // declaration order.
  std::string settings =
      json::Json{{"endpoints", {server.url(kPath)}}, {"pubkey", test::dev_public_key_b64()}}.dump();
  std::string ca = TestCa::ca_file().string();
  config::AppConfig config() const {
    config::AppConfig c = config::app_config();
    c.updater_settings = settings;
    c.extra_ca_file = ca;
    c.bundle_type = "appimage";  // whatever the build records, these tests update an AppImage
    return c;
  }
};

// Each option follows its configuration value: a configuration with values no build has shows
// where every option comes from.
TEST(UpdaterApp, OptionsComeFromTheConfiguration) {
  Host host;
  config::AppConfig c = host.config();
  c.version = "7.6.5";
  c.bundle_type = "deb";
  c.extra_ca_file = "/nowhere/extra-ca.pem";
  c.timings.http_connect_timeout_s = 17;
  c.timings.http_timeout_s = 43;
  // updater_options reads version, bundle type, CA file and timeouts straight from the
  // configuration; updater_setup below also parses updater_settings into endpoints and key.
  const Updater::Options o = updater_options(c);
  EXPECT_EQ(o.current_version, "7.6.5");
  EXPECT_EQ(o.bundle_type, "deb");
  EXPECT_EQ(o.client.extra_ca_file, "/nowhere/extra-ca.pem");
  EXPECT_EQ(o.client.connect_timeout, std::chrono::seconds(17));
  EXPECT_EQ(o.client.timeout, std::chrono::seconds(43));
  auto setup = updater_setup(c);
  ASSERT_TRUE(setup) << setup.error();
  EXPECT_EQ(setup->settings.endpoints, std::vector<std::string>{host.server.url(kPath)});
  EXPECT_EQ(setup->settings.pubkey, test::dev_public_key_b64());
  EXPECT_EQ(setup->options.current_version, "7.6.5");

  // This build's own settings: the manifest on the update host, and a minisign public key.
  const auto& built = config::app_config();
  // The built configuration unchanged, so endpoints and key are the ones compiled in;
  // configured_updater only builds the updater and sends no request.
  auto own = updater_setup(built);
  ASSERT_TRUE(own) << own.error();
  auto u = configured_updater(*own);
  ASSERT_TRUE(u) << u.error();
  EXPECT_EQ(u->settings().endpoints,
            std::vector<std::string>{"https://" + std::string(built.media_host) +
                                     "/trovana-production-catalog/downloads/linux/global/update.json"});
  // The compiled-in key's value is not pinned; it only has to decode as a minisign public key.
  EXPECT_TRUE(minisign::decode_public_key(u->settings().pubkey)) << u->settings().pubkey;
}

// The loop's timings and download page follow the configuration too.
TEST(UpdaterApp, LoopDependenciesUseTheConfiguredTimingsAndHost) {
  Host host;
  config::AppConfig c = host.config();
  c.timings.updater_first_wait_s = 123;
  c.timings.updater_period_s = 4567;
  c.download_page = "https://downloads.invalid/trovana/#linux";
  testing::FakeApp app(c);
  host.server.serve(kPath, Reply{.body = json::Json{{"version", "1.59.0"},
                                                    {"url", "https://127.0.0.1/x.AppImage"},
                                                    {"signature", "c2ln"}}
                                             .dump()});
  // Taken from the app's copy of c, so setup and loop dependencies see the same values.
  auto setup = updater_setup(app.config());
  ASSERT_TRUE(setup) << setup.error();
  // ask is left empty: check() only fetches the manifest and never prompts.
  const LoopDeps d =
      app_loop_deps(app, *setup, {.ask = {}, .open_url = [](std::string_view) -> Status { return {}; }});
  EXPECT_EQ(d.first_wait, std::chrono::seconds(123));
  EXPECT_EQ(d.period, std::chrono::seconds(4567));
  EXPECT_EQ(d.download_page, "https://downloads.invalid/trovana/#linux");
  // The outer result is the request's success, the inner optional whether a newer release was
  // offered.
  auto found = d.check();
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "1.59.0");
  // One fetch of the manifest per check.
  EXPECT_EQ(host.server.hits(kPath), 1u);
}

// The bundle type recorded at build time decides which platform entry the updater takes: a .deb
// must never be offered the AppImage, and a build no packaging step recorded takes only the generic
// entry.
TEST(UpdaterApp, TheConfiguredBundleTypeChoosesThePlatformEntry) {
  struct Case {
    const char* bundle_type;
    const char* expected;  // path of the chosen entry's URL
  };
  const Case cases[] = {
      {"appimage", "/appimage"},
      {"deb", "/deb"},
      {"unknown", "/generic"},
  };
  Host host;
  json::Json platforms = json::Json::object();
  // Three entries with distinct URL paths, so download_url alone tells which entry was chosen.
  for (const auto& [key, path] : {std::pair{"linux-x86_64-appimage", "/appimage"},
                                  std::pair{"linux-x86_64-deb", "/deb"}, std::pair{"linux-x86_64", "/generic"}}) {
    // check accepts this signature string as it stands, so choosing an entry does not need a valid
    // signature.
    platforms[key] = json::Json{{"url", std::string("https://127.0.0.1") + path}, {"signature", "c2ln"}};
  }
  host.server.serve(kPath, Reply{.body = json::Json{{"version", "1.59.0"}, {"platforms", platforms}}.dump()});
  for (const auto& c : cases) {
    config::AppConfig config = host.config();
    config.bundle_type = c.bundle_type;
    // The option mirrors the configured text verbatim, "unknown" included.
    EXPECT_EQ(updater_options(config).bundle_type, c.bundle_type);
    auto setup = updater_setup(config);
    ASSERT_TRUE(setup) << setup.error();
    auto u = configured_updater(*setup);
    ASSERT_TRUE(u) << u.error();
    auto found = u->check();
    ASSERT_TRUE(found) << c.bundle_type << ": " << found.error();
    ASSERT_TRUE(*found) << c.bundle_type;
    // "unknown" matches neither specific key and falls back to plain "linux-x86_64".
    EXPECT_EQ((*found)->download_url, std::string("https://127.0.0.1") + c.expected) << c.bundle_type;
  }
  // Offered only the AppImage, a .deb finds nothing rather than taking it.
  platforms.erase("linux-x86_64");
  // Only "linux-x86_64-appimage" is left in the manifest.
  platforms.erase("linux-x86_64-deb");
  host.server.serve(kPath, Reply{.body = json::Json{{"version", "1.59.0"}, {"platforms", platforms}}.dump()});
  config::AppConfig deb = host.config();
  deb.bundle_type = "deb";
  auto deb_setup = updater_setup(deb);
  ASSERT_TRUE(deb_setup) << deb_setup.error();
  auto u = configured_updater(*deb_setup);
  ASSERT_TRUE(u) << u.error();
  // No usable entry is a failure, not an empty optional; the message lists the fallback keys in
  // the order tried, the deb key first, then the generic one.
  auto none = u->check();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "None of the fallback platforms `[\"linux-x86_64-deb\", \"linux-x86_64\"]` were found in the response "
            "`platforms` object");
}

// The loop as the program builds it: APPIMAGE decides the prompt (present, even empty: the install
// prompt; naming a file in a folder this user cannot write: the download page instead), and each
// check first takes away what an ended process left beside the AppImage.
TEST(UpdaterApp, TheLoopsPromptFollowsTheAppImageItRunsFrom) {
  Host host;
  testing::FakeApp app(host.config());
  host.server.serve(kPath, Reply{.body = json::Json{{"version", "1.59.0"},
                                                    {"url", host.server.url("/r.AppImage")},
                                                    {"signature", "c2ln"}}
                                             .dump()});
  test::TempDir dir;
  const auto appimage = dir / "Trovana.AppImage";
  test::write_file(appimage, "old AppImage");
  // A hidden name built from the AppImage's name with an update suffix, standing for a download an
  // ended process left beside it.
  const std::string abandoned = ".Trovana.AppImage.update-a1B2c3";
  struct Case {
    const char* name;
    std::optional<std::string> appimage;  // nothing: unset
    bool accept;
    const char* title;
    const char* message;
    std::vector<std::string> opened;
    std::string error;  // of the pass
  } cases[] = {
      {"not an AppImage run", std::nullopt, true, "New version",
       "Trovana 1.59.0 is available. Open the download page?", {std::string(app.config().download_page)}, ""},
      {"empty APPIMAGE", "", true, "Update available", "Trovana 1.59.0 is available. Install now and restart?",
       {}, "not running as an AppImage: APPIMAGE is empty"},
      {"AppImage in a folder that is not there", (dir / "gone" / "Trovana.AppImage").string(), true,
       "New version",
       "Trovana 1.59.0 is available. This copy cannot update itself where it is stored. Open the download "
       "page?",
       {std::string(app.config().download_page)}, ""},
      {"AppImage it can replace, Later", appimage.string(), false, "Update available",
       "Trovana 1.59.0 is available. Install now and restart?", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // LC_ALL and LC_MESSAGES take precedence over LANG, so both are unset to let LANG pick the
    // English texts.
    testing::ScopedEnv lang("LANG", "en_US.UTF-8");
    testing::ScopedEnv lc_all("LC_ALL", std::nullopt);
    testing::ScopedEnv lc_messages("LC_MESSAGES", std::nullopt);
    // A nullopt value unsets APPIMAGE for the first case.
    testing::ScopedEnv appimage_env("APPIMAGE", c.appimage);
    // Rewritten each pass because an earlier case may have removed it.
    test::write_file(dir / abandoned, "half a release");
    std::vector<DialogTexts> asked;
    std::vector<std::string> opened;
    auto setup = updater_setup(app.config());
    ASSERT_TRUE(setup) << setup.error();
    // A fresh setup each pass, moved into the loop's dependencies.
    const LoopDeps d = app_loop_deps(app, std::move(*setup),
                                     {.ask = [&](const DialogTexts& t) -> Result<bool> {
                                        asked.push_back(t);
                                        return c.accept;
                                      },
                                      .open_url = [&](std::string_view url) -> Status {
                                        opened.emplace_back(url);
                                        return {};
                                      }});
    // One pass: check, one prompt, then the chosen action; an accepted install with an empty
    // APPIMAGE fails the pass itself.
    auto r = run_pass(d);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    }
    // Every case prompts exactly once, whichever prompt it is.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, c.title);
    EXPECT_EQ(asked[0].message, c.message);
    EXPECT_EQ(opened, c.opened);
    // Tidied only beside an AppImage that is there to be replaced.
    EXPECT_EQ(std::filesystem::exists(dir / abandoned), c.appimage != appimage.string());
    // No case replaces the AppImage: the one that could is declined.
    EXPECT_EQ(test::read_file(appimage), "old AppImage");
  }
  // No case downloads the release: the install-prompt case with an empty APPIMAGE fails before any
  // download.
  EXPECT_EQ(host.server.hits("/r.AppImage"), 0u);
}

// Settings the updater cannot use do not stop the program: each pass ends with one warning naming
// the updater's own message, and the service's commands answer with it.
TEST(UpdaterApp, UnusableSettingsFailEachPassNotTheStart) {
  struct Case {
    json::Json settings;
    const char* error;
  } cases[] = {
      {json::Json{{"endpoints", json::Json::array()}, {"pubkey", test::dev_public_key_b64()}},
       "Updater does not have any endpoints set."},
      {json::Json{{"endpoints", {"http://127.0.0.1:9/update.json"}}, {"pubkey", test::dev_public_key_b64()}},
       "The configured updater endpoint must use a secure protocol like `https`."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The built configuration without a Host: these settings fail in updater_setup before any
    // request.
    config::AppConfig config = config::app_config();
    const std::string settings = c.settings.dump();
    config.updater_settings = settings;
    testing::FakeApp app(config);
    auto setup = updater_setup(app.config());
    ASSERT_FALSE(setup);
    EXPECT_EQ(setup.error(), c.error);

    test::LogCapture log;
    struct Stop {};
    // The failed Result itself is passed, not its value, so the loop starts anyway and reports the
    // setup error on each pass.
    LoopDeps d = app_loop_deps(app, setup, {.ask = [](const DialogTexts&) -> Result<bool> { return true; },
                                            .open_url = [](std::string_view) -> Status { return {}; }});
    int sleeps = 0;
    // Throwing on the third sleep ends the endless run_loop; two warnings for three sleeps means
    // one sleep comes before the first pass.
    d.sleep = [&](std::chrono::seconds) {
      if (++sleeps == 3) throw Stop{};
    };
    EXPECT_THROW(run_loop(d), Stop);
    EXPECT_EQ(log.lines(), std::vector<std::string>(2, std::string("[trovana_lib::updater][WARN] update check "
                                                                   "failed: ") +
                                                           c.error));
    // The service is also built from the failed setup, and each command answers with its error.
    const shell::Service s = make_updater_service(setup);
    // "install" is left out: it needs a rid from a download, and none can exist here.
    for (const char* command : {"check", "download", "download_and_install"}) {
      auto answer = testing::call(app, s.commands.at(command));
      EXPECT_FALSE(answer.ok) << command;
      EXPECT_EQ(answer.value, c.error) << command;
    }
  }
}

TEST(UpdaterService, CommandsAnswerFromTheUpdateHost) {
  Host host;
  testing::FakeApp app(host.config());
  auto setup = updater_setup(app.config());
  ASSERT_TRUE(setup) << setup.error();
  const shell::Service s = make_updater_service(*setup);
  EXPECT_EQ(s.name, "updater");
  std::set<std::string> names;
  for (const auto& [name, handler] : s.commands) names.insert(name);
  // Exactly these four commands, nothing more.
  EXPECT_EQ(names, (std::set<std::string>{"check", "download", "download_and_install", "install"}));

  test::TempDir dir;
  const std::string release = "new AppImage bytes";
  test::write_file(dir / "r.AppImage", release);
  // The trusted comment carries the release's version, alongside the signature of the real release
  // bytes.
  const std::string signature =
      test::minisign_sign(dir / "r.AppImage", {.trusted_comment = "version:1.59.0"});
  host.server.serve("/r.AppImage", release);

  // An empty 204 reply means no update: the command succeeds with null.
  host.server.serve(kPath, Reply{.status = 204});
  auto none = testing::call(app, s.commands.at("check"));
  EXPECT_TRUE(none.ok);
  EXPECT_TRUE(none.value.is_null());

  // A server error fails the command with this fixed message rather than the status.
  host.server.serve(kPath, Reply{.status = 500});
  auto failed = testing::call(app, s.commands.at("check"));
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.value, "Could not fetch a valid release JSON from the remote");

  // The manifest's "v1.59.0" is reported as "1.59.0", with the leading v dropped; currentVersion
  // comes from the configuration Host keeps.
  const json::Json manifest{
      {"version", "v1.59.0"},
      {"notes", "Faster binders"},
      {"pub_date", "2026-11-02T10:00:00Z"},
      {"platforms",
       {{"linux-x86_64-appimage", {{"url", host.server.url("/r.AppImage")}, {"signature", signature}}}}}};
  host.server.serve(kPath, Reply{.body = manifest.dump()});
  auto found = testing::call(app, s.commands.at("check"));
  ASSERT_TRUE(found.ok) << found.value;
  EXPECT_EQ(found.value.at("version"), "1.59.0");
  EXPECT_EQ(found.value.at("currentVersion"), "1.58.0");
  EXPECT_EQ(found.value.at("date"), "2026-11-02T10:00:00Z");
  EXPECT_EQ(found.value.at("body"), "Faster binders");
  EXPECT_EQ(found.value.at("rawJson"), manifest);

  // The release waits beside the AppImage until `install` renames it over the AppImage.
  test::TempDir run_dir;
  const auto appimage = run_dir / "Trovana.AppImage";
  test::write_file(appimage, "old AppImage");
  ::chmod(appimage.c_str(), 0755);
  testing::ScopedEnv appimage_env("APPIMAGE", appimage.string());
  const auto entries = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(run_dir.path())) ++n;
    return n;
  };
  // The download leaves the AppImage untouched and adds one file beside it, hence two entries; the
  // release is kept as a resource under the returned rid.
  auto downloaded = testing::call(app, s.commands.at("download"));
  ASSERT_TRUE(downloaded.ok) << downloaded.value;
  const auto rid = downloaded.value.at("rid").get<std::uint32_t>();
  EXPECT_NE(app.resources().get(rid), nullptr);
  EXPECT_EQ(downloaded.value.at("version"), "1.59.0");
  EXPECT_EQ(test::read_file(appimage), "old AppImage");
  EXPECT_EQ(entries(), 2u);

  // An rid the table does not hold is refused by number.
  auto unknown = testing::call(app, s.commands.at("install"), {{"rid", rid + 1000}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.value, fmt::format("no downloaded release with handle {}", rid + 1000));
  auto no_rid = testing::call(app, s.commands.at("install"));
  EXPECT_FALSE(no_rid.ok);
  EXPECT_EQ(no_rid.value, "missing field `rid`");

  // The waiting file is renamed over the AppImage: the content changes, the 0755 mode stays, the
  // directory is back to one entry and the rid is released.
  auto installed = testing::call(app, s.commands.at("install"), {{"rid", rid}});
  ASSERT_TRUE(installed.ok) << installed.value;
  EXPECT_EQ(test::read_file(appimage), release);
  EXPECT_TRUE(std::filesystem::status(appimage).permissions() == std::filesystem::perms(0755));
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(app.resources().get(rid), nullptr);
  // A second install with the same rid finds nothing, since the first one removed it.
  auto again = testing::call(app, s.commands.at("install"), {{"rid", rid}});
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.value, fmt::format("no downloaded release with handle {}", rid));
}

// What a progress view was told, in order.
struct ViewLog {
  // Guards updates and closed, so the view's callbacks may record from a thread other than the
  // test's.
  std::mutex mutex;
  std::vector<std::pair<std::optional<double>, std::string>> updates;
  int closed = 0;
  // Atomic because cancelled() reads it while the test may set it.
  std::atomic<bool> cancel{false};

  ProgressView view() {
    return ProgressView{.update =
                            [this](std::optional<double> f, std::string text) {
                              std::lock_guard lock(mutex);
                              updates.emplace_back(f, std::move(text));
                            },
                        .cancelled = [this] { return cancel.load(); },
                        .close =
                            [this] {
                              std::lock_guard lock(mutex);
                              ++closed;
                            }};
  }
};

// The first piece and the end of the body always show; pieces in between only once the interval
// has passed since the last shown one.
TEST(ProgressFeed, ShowsTheFirstAndLastPieceAndThrottlesTheRest) {
  // Four chunks of 1,000,000 bytes each; sizes show in decimal megabytes, so 1,000,000 bytes reads
  // "1.0 MB" and the fraction is received over total.
  struct Case {
    std::chrono::milliseconds interval;
    std::optional<std::uint64_t> total;
    std::vector<std::pair<std::optional<double>, std::string>> expected;
  } cases[] = {
      {std::chrono::hours(1), 4'000'000, {{0.25, "1.0 MB of 4.0 MB"}, {1.0, "4.0 MB of 4.0 MB"}}},
      {std::chrono::milliseconds(0),
       4'000'000,
       {{0.25, "1.0 MB of 4.0 MB"},
        {0.5, "2.0 MB of 4.0 MB"},
        {0.75, "3.0 MB of 4.0 MB"},
        {1.0, "4.0 MB of 4.0 MB"}}},
      // Without a length the end is not known: only the first piece shows within the hour.
      {std::chrono::hours(1), std::nullopt, {{std::nullopt, "1.0 MB"}}},
  };
  // A new ViewLog and feed per case, so no throttling state carries over between cases.
  for (const auto& c : cases) {
    ViewLog log;
    ProgressFeed feed(log.view(), Language::English, c.interval);
    for (int i = 0; i < 4; ++i) feed.on_chunk(1'000'000, c.total);
    EXPECT_EQ(feed.received(), 4'000'000u);
    EXPECT_EQ(log.updates, c.expected) << c.interval.count();
  }
  ViewLog log;
  // German with the default interval; the first chunk always shows, so its text is recorded.
  ProgressFeed feed(log.view(), Language::German);
  EXPECT_FALSE(feed.cancelled());
  // cancelled() asks the view each time, so setting the flag later is seen at once.
  log.cancel = true;
  EXPECT_TRUE(feed.cancelled());
  feed.on_chunk(500'000, 2'000'000);
  // German uses a decimal comma and "von".
  EXPECT_EQ(log.updates.back().second, "0,5 MB von 2,0 MB");
}

// The loop's install shows the progress window, stops when it is cancelled, closes it, and leaves
// the AppImage as it was.
TEST(UpdaterApp, LoopInstallShowsProgressAndHonoursCancel) {
  Host host;
  testing::FakeApp app(host.config());
  test::TempDir dir;
  // 3 << 20 is 3,145,728 bytes, which shows as "3,1 MB" in decimal megabytes.
  const std::string release(3 << 20, 'R');
  test::write_file(dir / "r.AppImage", release);
  const std::string signature = test::minisign_sign(dir / "r.AppImage", {.trusted_comment = "version:1.59.0"});
  host.server.serve("/r.AppImage", release);
  const auto appimage = dir / "Trovana.AppImage";
  test::write_file(appimage, "old AppImage");
  testing::ScopedEnv appimage_env("APPIMAGE", appimage.string());
  // LC_ALL overrides the other locale variables and selects the German texts.
  testing::ScopedEnv lang("LC_ALL", "de_DE.UTF-8");
  // Built by hand, so no manifest is served and install downloads the URL directly.
  Update update;
  update.current_version = "1.58.0";
  update.version = "1.59.0";
  update.download_url = host.server.url("/r.AppImage");
  update.signature = signature;

  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "completed");
    auto setup = updater_setup(app.config());
    ASSERT_TRUE(setup) << setup.error();
    ViewLog log;
    std::vector<ProgressTexts> shown;
    LoopUi ui;
    ui.show_progress = [&](const ProgressTexts& t) {
      shown.push_back(t);
      // The flag is set as the window opens, before any chunk arrives, so the cancelled run stops
      // at its first check.
      log.cancel = cancel;
      return log.view();
    };
    const LoopDeps deps = app_loop_deps(app, std::move(*setup), std::move(ui));
    auto ok = deps.install(update);
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "Trovana 1.59.0 wird heruntergeladen …");
    // The window is closed exactly once, whether cancelled or completed.
    EXPECT_EQ(log.closed, 1);
    if (cancel) {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error(), kDownloadCancelled);
      EXPECT_EQ(test::read_file(appimage), "old AppImage");
    } else {
      ASSERT_TRUE(ok) << ok.error();
      EXPECT_EQ(test::read_file(appimage), release);
      ASSERT_FALSE(log.updates.empty());
      // The last update reports the full size, once the bytes received reach the total.
      EXPECT_EQ(log.updates.back(), (std::pair<std::optional<double>, std::string>{1.0, "3,1 MB von 3,1 MB"}));
    }
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++n;
    // minisign_sign left r.AppImage.minisig beside the release; any file the install wrote has
    // been removed or renamed over the AppImage.
    EXPECT_EQ(n, 3u) << "the release, its signature and the AppImage, nothing else";
  }
}

TEST(UpdaterService, InstallingNeedsAnAppImageRun) {
  // This test program does not run from an AppImage.
  ASSERT_EQ(std::getenv("APPIMAGE"), nullptr);
  Host host;
  testing::FakeApp app(host.config());
  auto setup = updater_setup(app.config());
  ASSERT_TRUE(setup) << setup.error();
  const shell::Service s = make_updater_service(*setup);
  auto r = testing::call(app, s.commands.at("download_and_install"));
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value, "not running as an AppImage: APPIMAGE is not set");
  // Zero hits show the AppImage check runs before the manifest is requested.
  EXPECT_EQ(host.server.hits(kPath), 0u) << "asked the host without a place to install to";
}

}  // namespace
}  // namespace trovana::updater
