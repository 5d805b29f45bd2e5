/*
 * Runs the Updater end to end against an in-process HTTPS loopback server whose certificate the
 * test CA issues. Host pairs one server with an Updater built from settings that carry the
 * development public key, and publish serves a manifest at a fixed path. check asks the endpoints
 * in order and returns the newer release, if any; download and download_and_install stream the
 * release file and verify it against its minisign signature, and the latter also replaces the
 * target AppImage. The tests inspect returned values, error texts, log lines caught by LogCapture,
 * the requests the server saw, and what is left beside the target.
 */
#include "updater/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "fixture.hpp"
#include "support/loopback_server.hpp"
#include "common/url.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"

namespace trovana::updater {
namespace {

using test::LogCapture;
using testing::LoopbackServer;
using testing::Reply;
using testing::TestCa;

// Logged for a non-success status; the check then fails with kNoRelease, as the 500 and 404 cases
// show.
constexpr const char* kUnsuccessful =
    "[trovana_lib::updater::release][ERROR] update endpoint did not respond with a successful status code";
constexpr const char* kNoRelease = "Could not fetch a valid release JSON from the remote";

// Each Host owns its own server, so separate tests and cases never share served paths or hit
// counts.
struct Host {
  LoopbackServer server{LoopbackServer::Options{.scheme = LoopbackServer::Scheme::Https}};

  json::Json settings(std::vector<std::string> endpoints) const {
    return json::Json{{"endpoints", endpoints}, {"pubkey", test::dev_public_key_b64()}};
  }
  // current defaults to 1.58.0, the version each release here is compared with and the one sent in
  // the user agent.
  Result<Updater> updater(std::vector<std::string> endpoints, std::string current = "1.58.0") const {
    Updater::Options o;
    // The test CA must be trusted on top of the default set, because it issues the loopback
    // server's certificate.
    o.client.extra_ca_file = TestCa::ca_file().string();
    o.client.connect_timeout = std::chrono::seconds(5);
    o.current_version = std::move(current);
    return Updater::build(settings(std::move(endpoints)), std::move(o));
  }
  std::string manifest_url() const {
    return server.url("/trovana-production-catalog/downloads/linux/global/update.json");
  }
  // Every test serves its manifest at this one path, the one manifest_url names.
  void publish(std::string body, int status = 200) {
    server.serve("/trovana-production-catalog/downloads/linux/global/update.json",
                 Reply{.status = status, .body = std::move(body), .content_type = "application/json"});
  }
};

// A manifest in the platforms form, with one platform key mapping to a url and a signature. check
// returns the signature text as given, which the ManifestVariants cases compare.
std::string platforms_manifest(const std::string& version, const std::string& key, const std::string& url,
                               const std::string& signature = "c2ln") {
  return json::Json{{"version", version},
                    {"notes", "Fixes"},
                    {"pub_date", "2026-11-02T10:00:00Z"},
                    {"platforms", {{key, {{"url", url}, {"signature", signature}}}}}}
      .dump();
}

TEST(UpdaterCheck, NoContentMeansNoUpdateAndNoLogLine) {
  LogCapture log;
  Host host;
  // A 204 means no update: check succeeds with an empty optional and logs nothing.
  host.server.serve("/trovana-production-catalog/downloads/linux/global/update.json", Reply{.status = 204});
  auto u = host.updater({host.manifest_url()});
  ASSERT_TRUE(u) << u.error();
  auto r = u->check();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_TRUE(log.lines().empty());
  const auto requests = host.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The manifest request asks for JSON and names the running version in its user agent.
  EXPECT_EQ(requests[0].headers.find("accept")->second, "application/json");
  EXPECT_EQ(requests[0].headers.find("user-agent")->second, "trovana-updater/1.58.0");
}

TEST(UpdaterCheck, ManifestVariants) {
  struct Case {
    const char* name;
    std::string current;
    std::string body;
    int status;
    std::optional<std::string> announced;  // nothing: no update
    std::string error;                     // non-empty: the check fails with it
    // The log lines expected, in order.
    std::vector<std::string> log;
  } cases[] = {
      {"newer",
       "1.58.0",
       platforms_manifest("1.59.0", "linux-x86_64-appimage", "https://h/a.AppImage"),
       200,
       "1.59.0",
       "",
       {}},
      {"equal",
       "1.58.0",
       platforms_manifest("1.58.0", "linux-x86_64-appimage", "https://h/a"),
       200,
       std::nullopt,
       "",
       {}},
      {"lower",
       "1.58.0",
       platforms_manifest("1.57.9", "linux-x86_64-appimage", "https://h/a"),
       200,
       std::nullopt,
       "",
       {}},
      {"leading v",
       "1.2.2",
       platforms_manifest("v1.2.3", "linux-x86_64", "https://h/a"),
       200,
       "1.2.3",
       "",
       {}},
      {"release after own pre-release",
       "1.2.3-beta.1",
       platforms_manifest("1.2.3", "linux-x86_64", "https://h/a"),
       200,
       "1.2.3",
       "",
       {}},
      {"pre-release of the running version",
       "1.2.3",
       platforms_manifest("1.2.3-rc.1", "linux-x86_64", "https://h/a"),
       200,
       std::nullopt,
       "",
       {}},
      {"only another architecture",
       "1.58.0",
       platforms_manifest("1.59.0", "linux-aarch64", "https://h/a"),
       200,
       std::nullopt,
       "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the "
       "response "
       "`platforms` object",
       {}},
      {"flat without url",
       "1.58.0",
       R"({"version":"1.59.0","signature":"c2ln"})",
       200,
       std::nullopt,
       "the `url` field was not set on the updater response",
       {"[trovana_lib::updater::release][ERROR] failed to deserialize update response: the `url` field was not set on the "
        "updater response"}},
      {"version not semver",
       "1.58.0",
       R"({"version":"latest","url":"https://h/a","signature":"c2ln"})",
       200,
       std::nullopt,
       "field `version`: invalid semantic version \"latest\": expected three numbers MAJOR.MINOR.PATCH",
       {"[trovana_lib::updater::release][ERROR] failed to deserialize update response: field `version`: invalid semantic "
        "version "
        "\"latest\": expected three numbers MAJOR.MINOR.PATCH"}},
      {"not an object",
       "1.58.0",
       R"([1,2])",
       200,
       std::nullopt,
       "invalid type: sequence, expected struct RemoteRelease",
       {"[trovana_lib::updater::release][ERROR] failed to deserialize update response: invalid type: sequence, expected "
        "struct "
        "RemoteRelease"}},
      {"server error", "1.58.0", "oops", 500, std::nullopt, kNoRelease, {kUnsuccessful}},
      {"not found", "1.58.0", "", 404, std::nullopt, kNoRelease, {kUnsuccessful}},
  };
  // The cases show the rules: only a strictly newer version counts, a pre-release of the running
  // version is lower than it, a leading v in the manifest is dropped, and the platform is looked
  // up under linux-x86_64-appimage first, then linux-x86_64. A missing platform fails without a
  // log line, while a body that cannot be read as a release is logged as a deserialize error.
  for (const auto& c : cases) {
    LogCapture log;
    Host host;
    host.publish(c.body, c.status);
    auto u = host.updater({host.manifest_url()}, c.current);
    ASSERT_TRUE(u) << u.error();
    auto r = u->check();
    // A non-empty error marks a failing case; otherwise the outer result must succeed, and the
    // inner optional tells whether an update was found.
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->has_value(), c.announced.has_value()) << c.name;
      if (*r && c.announced) {
        EXPECT_EQ((*r)->version, *c.announced) << c.name;
        EXPECT_EQ((*r)->current_version, c.current) << c.name;
        EXPECT_TRUE((*r)->download_url.starts_with("https://h/a")) << c.name << ": " << (*r)->download_url;
        EXPECT_EQ((*r)->signature, "c2ln") << c.name;
        EXPECT_EQ((*r)->notes, "Fixes") << c.name;
        EXPECT_EQ((*r)->date, "2026-11-02T10:00:00Z") << c.name;
        // raw keeps the manifest's own version text, so in the leading v case it still holds
        // v1.2.3 while version holds 1.2.3.
        EXPECT_EQ((*r)->raw.at("version"), json::parse_strict(c.body)->at("version")) << c.name;
      }
    }
    EXPECT_EQ(log.lines(), c.log) << c.name;
  }
}

// A body that is not JSON at all ends the check with the reader's own account of where it
// stopped reading, not the text for an endpoint that gave no release, and no deserialising error
// is logged.
TEST(UpdaterCheck, BodyThatIsNotJsonFailsWithTheReadingError) {
  struct Case {
    std::string body, where;
  } cases[] = {
      {"<html>maintenance</html>", "line 1, column 1"},
      {"{\"version\": \"1.59.0\",\n  oops}", "line 2, column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    LogCapture log;
    Host host;
    host.publish(c.body);
    auto r = host.updater({host.manifest_url()})->check();
    ASSERT_FALSE(r);
    // The position is given as a line and a column, both counted from 1.
    EXPECT_NE(r.error().find(c.where), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find(kNoRelease), std::string::npos) << r.error();
    EXPECT_EQ(log.lines(), std::vector<std::string>{});
  }
}

TEST(UpdaterCheck, UnreachableHostLogsAndFails) {
  LogCapture log;
  int closed_port;
  {
    LoopbackServer gone;  // bound, then closed: nothing listens there any more
    closed_port = gone.port();
  }
  Host host;
  auto u = host.updater({fmt::format("https://127.0.0.1:{}/update.json", closed_port)});
  auto r = u->check();
  ASSERT_FALSE(r);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The log line carries exactly the text of the returned error.
  EXPECT_EQ(lines[0], "[trovana_lib::updater::release][ERROR] failed to check for updates: " + r.error());
}

// Every hop of the manifest request keeps to https: a redirect to plain http, or to an address
// with a user part, ends the check before anything is asked there; a redirect within https is
// followed.
TEST(UpdaterCheck, RedirectsKeepToHttps) {
  LoopbackServer plain;  // http
  Host host;
  const std::string manifest = platforms_manifest("1.59.0", "linux-x86_64-appimage", "https://h/a.AppImage");
  plain.serve("/update.json", Reply{.body = manifest, .content_type = "application/json"});
  host.publish(manifest);
  struct Case {
    const char* name;
    std::string location;
    bool followed;
  } cases[] = {
      {"to plain http", plain.url("/update.json"), false},
      {"to http on the same port", fmt::format("http://127.0.0.1:{}/update.json", host.server.port()), false},
      {"to a user part", fmt::format("https://updates@127.0.0.1:{}{}", host.server.port(),
                                     url::parse(host.manifest_url())->path),
       false},
      {"within https", host.manifest_url(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    // Each case points /moved.json at its own location by serving the path anew.
    host.server.serve("/moved.json", Reply{.status = 302, .headers = {{"Location", c.location}}});
    auto r = host.updater({host.server.url("/moved.json")})->check();
    if (c.followed) {
      ASSERT_TRUE(r) << r.error();
      ASSERT_TRUE(*r);
      EXPECT_EQ((*r)->version, "1.59.0");
      continue;
    }
    ASSERT_FALSE(r);
    // The refusal quotes the redirect target, not the endpoint that was configured.
    EXPECT_EQ(r.error(), fmt::format("refusing URL \"{}\": the updater fetches over `https` only", c.location));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[trovana_lib::updater::release][ERROR] failed to check for updates: " +
                                       r.error()});
  }
  // The plain server was never asked, so each refusal happens before any request goes out over
  // http.
  EXPECT_EQ(plain.hits("/update.json"), 0u);
}

TEST(UpdaterCheck, LaterEndpointsAfterFailures) {
  LogCapture log;
  Host host;
  host.server.serve("/broken.json", Reply{.status = 500});
  host.server.serve("/bad.json", Reply{.body = R"({"version":5})"});
  host.publish(platforms_manifest("1.59.0", "linux-x86_64-appimage", "https://h/a.AppImage"));
  // A server error, then a body whose version is a number, then a good manifest: each failure is
  // logged and the next endpoint is tried.
  auto u = host.updater({host.server.url("/broken.json"), host.server.url("/bad.json"), host.manifest_url()});
  auto r = u->check();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->version, "1.59.0");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{kUnsuccessful,
                                      "[trovana_lib::updater::release][ERROR] failed to deserialize update response: "
                                      "field `version`: invalid type: integer `5`, expected a string"}));
  // A 204 ends the check at once: the endpoints after it are not asked.
  host.server.serve("/none.json", Reply{.status = 204});
  auto v = host.updater({host.server.url("/none.json"), host.manifest_url()});
  // Counted here because the first check already fetched this path once.
  const std::size_t before =
      host.server.hits("/trovana-production-catalog/downloads/linux/global/update.json");
  auto none = v->check();
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_EQ(host.server.hits("/trovana-production-catalog/downloads/linux/global/update.json"), before);
}

TEST(UpdaterCheck, EndpointPlaceholdersAreFilledIn) {
  Host host;
  host.server.serve("/linux/x86_64/appimage/1.58.0/update.json", Reply{.status = 204});
  host.server.serve("/enc/linux-x86_64-appimage-1.58.0.json", Reply{.status = 204});
  // The second path carries the same placeholders with their braces percent-encoded, and it must
  // expand just like the first.
  for (const std::string path : {"/{{target}}/{{arch}}/{{bundle_type}}/{{current_version}}/update.json",
                                 "/enc/%7B%7Btarget%7D%7D-%7B%7Barch%7D%7D-%7B%7Bbundle_type%7D%7D-"
                                 "%7B%7Bcurrent_version%7D%7D.json"}) {
    auto r = host.updater({host.server.url(path)})->check();
    ASSERT_TRUE(r) << path << ": " << r.error();
    EXPECT_FALSE(*r);
  }
  // Each expanded path was asked exactly once, so neither form fell back to the other.
  EXPECT_EQ(host.server.hits("/linux/x86_64/appimage/1.58.0/update.json"), 1u);
  EXPECT_EQ(host.server.hits("/enc/linux-x86_64-appimage-1.58.0.json"), 1u);
}

TEST(UpdaterSettings, EndpointsMustBeThereAndSecure) {
  struct Case {
    const char* name;
    json::Json settings;
    const char* error;
  } cases[] = {
      {"no endpoints key", {{"pubkey", "k"}}, "Updater does not have any endpoints set."},
      {"empty list",
       {{"endpoints", json::Json::array()}, {"pubkey", "k"}},
       "Updater does not have any endpoints set."},
      {"plain http",
       {{"endpoints", {"http://127.0.0.1/u.json"}}, {"pubkey", "k"}},
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"second one http",
       {{"endpoints", {"https://a/u.json", "http://b/u.json"}}, {"pubkey", "k"}},
       "The configured updater endpoint must use a secure protocol like `https`."},
      {"not a URL",
       {{"endpoints", {"update.json"}}, {"pubkey", "k"}},
       "invalid URL \"update.json\": no scheme"},
      {"no pubkey", {{"endpoints", {"https://a/u.json"}}}, "missing field `pubkey`"},
      {"endpoints a string",
       {{"endpoints", "https://a/u.json"}, {"pubkey", "k"}},
       "field `endpoints`: invalid type: string \"https://a/u.json\", expected a sequence"},
      {"not an object", json::Json::array(), "invalid type: sequence, expected struct Config"},
  };
  for (const auto& c : cases) {
    auto u = Updater::build(c.settings, Updater::Options{.current_version = "1.58.0"});
    ASSERT_FALSE(u) << c.name;
    EXPECT_EQ(u.error(), c.error) << c.name;
  }
  // An upper-case HTTPS scheme is accepted and an unknown field is ignored; a pubkey of "k" does
  // not stop the build.
  auto ok = Updater::build({{"endpoints", {"HTTPS://a/u.json"}}, {"pubkey", "k"}, {"other", 1}},
                           Updater::Options{.current_version = "1.58.0"});
  EXPECT_TRUE(ok) << ok.error();
}

TEST(UpdaterSettings, ExpandEndpointReplacesEncodedFormsFirst) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://h/update.json", "https://h/update.json"},
      {"https://h/{{target}}-{{arch}}/{{current_version}}?b={{bundle_type}}",
       "https://h/linux-x86_64/1.58.0?b=appimage"},
      {"https://h/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/%7B%7Bbundle_type%7D%7D",
       "https://h/linux/x86_64/1.58.0/appimage"},
      {"https://h/{{target}}{{target}}", "https://h/linuxlinux"},
      {"https://h/{{unknown}}/%7b%7btarget%7d%7d", "https://h/{{unknown}}/%7b%7btarget%7d%7d"},
  };
  // The cases show that every occurrence is replaced, upper-case %7B%7B forms are expanded, and
  // both unknown names and lower-case %7b forms stay as written.
  for (const auto& c : cases)
    EXPECT_EQ(expand_endpoint(c.in, "1.58.0", "linux", "x86_64", "appimage"), c.out) << c.in;
}

// A release published on the loopback host, signed with the development key.
struct Release {
  test::TempDir dir;
  // 29 bytes of header followed by 5000 filler bytes, 5029 in all. The literal is split after the
  // escape so the hex escape does not swallow the E after it.
  std::string bytes = std::string(
                          "\x7f"
                          "ELF Trovana 1.59.0 AppImage ") +
                      std::string(5000, '\x5a');
  std::string signature;
  // Signs the written file during construction; comment and legacy choose what the signature
  // carries.
  explicit Release(std::string comment = "version:1.59.0", bool legacy = false) {
    test::write_file(dir / "Trovana.AppImage", bytes);
    signature = test::minisign_sign(dir / "Trovana.AppImage", {.legacy = legacy, .trusted_comment = comment});
  }
};

// The Update a check would return for the release, pointing at path on host. The signature always
// comes from release, so a path can serve other bytes under that signature.
Update update_for(const Host& host, const Release& release, std::string path = "/Trovana_1.59.0.AppImage") {
  Update u;
  u.current_version = "1.58.0";
  u.version = "1.59.0";
  u.download_url = host.server.url(path);
  u.signature = release.signature;
  return u;
}

// Counts the directory's entries, which shows whether any temporary file was left beside the
// target.
std::size_t entries(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Both signature kinds: the prehashed one checked from the digest computed while the file streams
// in, the legacy one from the finished file. The release waits in a private file beside the target
// until the install renames it over the target.
TEST(UpdaterDownload, StreamsIntoAPrivateFileBesideTheTargetWithProgress) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy signature" : "prehashed signature");
    Host host;
    Release release("version:1.59.0", legacy);
    host.server.serve("/Trovana_1.59.0.AppImage", release.bytes);
    test::TempDir dir;
    const auto target = dir / "Trovana.AppImage";
    test::write_file(target, "old");
    ::chmod(target.c_str(), 0750);
    auto u = host.updater({host.manifest_url()});
    std::size_t received = 0;
    std::vector<std::optional<std::uint64_t>> totals;
    int finished = 0;
    // The first callback gets each piece's size and the declared total; the second runs once at
    // the end.
    auto file = u->download(
        update_for(host, release), target,
        [&](std::size_t n, std::optional<std::uint64_t> total) {
          received += n;
          totals.push_back(total);
        },
        [&] { ++finished; });
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->path().parent_path(), target.parent_path());
    EXPECT_EQ(test::read_file(file->path()), release.bytes);
    struct stat st {};
    ASSERT_EQ(::stat(file->path().c_str(), &st), 0);
    // Until the install, the staged file is readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // A download alone leaves the target untouched.
    EXPECT_EQ(test::read_file(target), "old");
    EXPECT_EQ(received, release.bytes.size());
    ASSERT_FALSE(totals.empty());
    for (const auto& t : totals) EXPECT_EQ(t, release.bytes.size());
    EXPECT_EQ(finished, 1);
    const auto requests = host.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.find("accept")->second, "application/octet-stream");
    EXPECT_EQ(requests[0].headers.find("user-agent")->second, "trovana-updater/1.58.0");

    const auto staged_path = file->path();
    // install_appimage takes the staged file by move; afterwards the staged path is gone and only
    // the target remains, with its old mode.
    auto ok = install_appimage(target, std::move(*file));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(test::read_file(target), release.bytes);
    EXPECT_TRUE(std::filesystem::status(target).permissions() == std::filesystem::perms(0750));
    EXPECT_FALSE(std::filesystem::exists(staged_path));
    EXPECT_EQ(entries(dir.path()), 1u);
  }
}

// A download that is not installed leaves nothing behind.
TEST(UpdaterDownload, ADownloadDroppedUninstalledRemovesItsFile) {
  Host host;
  Release release;
  host.server.serve("/Trovana_1.59.0.AppImage", release.bytes);
  test::TempDir dir;
  const auto target = dir / "Trovana.AppImage";
  test::write_file(target, "old");
  {
    // Empty callbacks are accepted.
    auto file = host.updater({host.manifest_url()})->download(update_for(host, release), target, {}, {});
    ASSERT_TRUE(file) << file.error();
    // While the returned file lives, the directory holds the target and the staged copy.
    EXPECT_EQ(entries(dir.path()), 2u);
  }
  // Destroying the returned file removed the staged copy.
  EXPECT_EQ(entries(dir.path()), 1u);
  EXPECT_EQ(test::read_file(target), "old");
}

TEST(UpdaterDownload, FailuresChangeNothingOnDisk) {
  Host host;
  Release release;
  Release legacy("version:1.59.0", true);
  Release other_version("version:1.60.0");
  Release unversioned("");  // minisign's own comment: a time stamp and the file name
  LoopbackServer plain;     // http
  plain.serve("/Trovana_1.59.0.AppImage", release.bytes);
  host.server.serve("/to-http.AppImage",
                    Reply{.status = 302, .headers = {{"Location", plain.url("/Trovana_1.59.0.AppImage")}}});
  test::TempDir other_key_dir;
  const auto other_key = test::minisign_generate(other_key_dir.path());
  // Signed with the fresh key, so the signature names another key id than the development key's.
  const std::string other_key_signature = [&] {
    test::write_file(other_key_dir / "r", release.bytes);
    return test::minisign_sign(other_key_dir / "r", {.trusted_comment = "version:1.59.0",
                                                     .secret_key = other_key.secret});
  }();
  // Large enough to arrive in many pieces, so that a cancel stops it midway.
  const std::string large = std::string(4 << 20, 'L');
  host.server.serve("/Trovana_1.59.0.AppImage", release.bytes);
  // Altered copies served at their own paths: one byte changed, one missing, one extra.
  host.server.serve("/changed.AppImage", testing::with_changed_byte(release.bytes, 100));
  host.server.serve("/short.AppImage", testing::with_missing_bytes(release.bytes, 1));
  host.server.serve("/long.AppImage", testing::with_extra_bytes(release.bytes, 1));
  host.server.serve("/legacy-changed.AppImage", testing::with_changed_byte(legacy.bytes, 4000));
  // The full length is declared but only the first 1000 bytes are sent, so the transfer ends
  // early.
  host.server.serve("/cut.AppImage",
                    Reply{.body = release.bytes.substr(0, 1000), .declared_length = release.bytes.size()});
  host.server.serve("/gone.AppImage", Reply{.status = 404, .body = "not here"});
  host.server.serve("/error.AppImage", Reply{.status = 503});
  host.server.serve("/1.60.AppImage", release.bytes);
  host.server.serve("/other-key.AppImage", release.bytes);
  host.server.serve("/large.AppImage", large);
  // Sending stops after 1000 bytes for 30 seconds, so the cancel must take effect while no data
  // arrives.
  host.server.serve("/stalled.AppImage", Reply{.body = large, .stall_after = 1000,
                                               .stall_for = std::chrono::seconds(30)});

  struct Case {
    const char* name;
    Update update;
    std::string error;  // empty: any transport error
    bool requested;     // whether the release file was asked for at all
    // 2 << 30 is 2 GiB, far above any release here; the limit case sets 4096, below the 5029-byte
    // release.
    std::size_t release_limit = std::size_t{2} << 30;
    bool cancel_after_first_piece = false;
  } cases[] = {
      {"not found", update_for(host, release, "/gone.AppImage"),
       "Download request failed with status: 404 Not Found", true},
      {"unavailable", update_for(host, release, "/error.AppImage"),
       "Download request failed with status: 503 Service Unavailable", true},
      {"one byte changed", update_for(host, release, "/changed.AppImage"),
       std::string(minisign::kVerificationFailed), true},
      {"one byte missing", update_for(host, release, "/short.AppImage"),
       std::string(minisign::kVerificationFailed), true},
      {"one byte too many", update_for(host, release, "/long.AppImage"),
       std::string(minisign::kVerificationFailed), true},
      {"legacy signature, one byte changed", update_for(host, legacy, "/legacy-changed.AppImage"),
       std::string(minisign::kVerificationFailed), true},
      {"transfer cut short", update_for(host, release, "/cut.AppImage"), "", true},
      {"longer than the release limit", update_for(host, release, "/Trovana_1.59.0.AppImage"),
       "response body is larger than 4096 bytes", true, 4096},
      {"cancelled", update_for(host, release, "/large.AppImage"), std::string(kDownloadCancelled), true,
       std::size_t{2} << 30, true},
      {"cancelled while the server sends nothing", update_for(host, release, "/stalled.AppImage"),
       std::string(kDownloadCancelled), true, std::size_t{2} << 30, true},
      // Refused on the signature's own evidence: the file is not fetched.
      {"signed for another version",
       [&] {
         Update u = update_for(host, release, "/1.60.AppImage");
         u.signature = other_version.signature;
         return u;
       }(),
       "The update was signed for version 1.60.0 but the update endpoint announced version 1.59.0. The "
       "endpoint response may have been tampered with to force installing a different release.",
       false},
      {"signed without a version",
       [&] {
         Update u = update_for(host, release);
         u.signature = unversioned.signature;
         return u;
       }(),
       std::string(minisign::kUnversionedSignature), false},
      {"redirected to plain http", update_for(host, release, "/to-http.AppImage"),
       fmt::format("refusing URL \"{}\": the updater fetches over `https` only",
                   plain.url("/Trovana_1.59.0.AppImage")),
       true},
      {"signed with another key",
       [&] {
         Update u = update_for(host, release, "/other-key.AppImage");
         u.signature = other_key_signature;
         return u;
       }(),
       std::string(minisign::kOtherKey), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto target = dir / "Trovana.AppImage";
    test::write_file(target, "old");
    // Built by hand instead of through Host::updater so release_limit can be set per case.
    Updater::Options o;
    o.client.extra_ca_file = TestCa::ca_file().string();
    o.current_version = "1.58.0";
    o.release_limit = c.release_limit;
    auto u = Updater::build(host.settings({host.manifest_url()}), o);
    ASSERT_TRUE(u) << u.error();
    std::size_t pieces = 0;
    const std::string path = url::parse(c.update.download_url)->path;
    // Counted per case, because several cases fetch the same path.
    const std::size_t hits_before = host.server.hits(path);
    auto r = u->download_and_install(
        c.update, target, [&](std::size_t, std::optional<std::uint64_t>) { ++pieces; }, {},
        [&] { return c.cancel_after_first_piece && pieces >= 1; });
    ASSERT_FALSE(r);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
    // Cases refused on the signature alone never request the file.
    EXPECT_EQ(host.server.hits(path) - hits_before, c.requested ? 1u : 0u);
    if (c.cancel_after_first_piece) {
      EXPECT_EQ(pieces, 1u);
    }
    // Whatever failed, the target keeps its old contents and no staged file remains.
    EXPECT_EQ(test::read_file(target), "old");
    EXPECT_EQ(entries(dir.path()), 1u);
  }
  // The redirect to http was refused before the plain server was asked.
  EXPECT_EQ(plain.hits("/Trovana_1.59.0.AppImage"), 0u);
}

// Peak memory while a 48 MB release streams in stays far below its size: nothing holds the
// release in memory. The server's own copy is made before the peak is reset.
TEST(UpdaterDownload, MemoryDoesNotGrowWithTheReleaseSize) {
  Host host;
  test::TempDir src;
  // 48 MiB of zeros in which the first byte of each 4096-byte block holds that block's index, so
  // the content is not one repeated byte.
  std::string big(48u << 20, '\0');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i / 4096);
  test::write_file(src / "big.AppImage", big);
  const std::string signature = test::minisign_sign(src / "big.AppImage", {.trusted_comment = "version:1.59.0"});
  host.server.serve("/big.AppImage", big);
  test::TempDir dir;
  const auto target = dir / "Trovana.AppImage";
  test::write_file(target, "old");
  Update update;
  update.current_version = "1.58.0";
  update.version = "1.59.0";
  update.download_url = host.server.url("/big.AppImage");
  update.signature = signature;
  auto u = host.updater({host.manifest_url()});

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizer allocators keep freed memory";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "sanitizer allocators keep freed memory";
#endif
#endif
  // Reads one field of /proc/self/status, whose values are in kB.
  const auto status_kib = [](std::string_view field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(field)) return std::stol(line.substr(field.size()));
    }
    return -1L;
  };
  // The loopback server lives in this process and copies the body for every reply; the download
  // runs in a child, whose peak shows the client's memory alone.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    long result = -1;
    // Writing 5 resets the peak to the current resident size.
    if (std::ofstream("/proc/self/clear_refs") << "5") {
      const long before = status_kib("VmRSS:");
      // Growth is the peak resident size after the download minus the resident size before it; it
      // stays -1 when the download fails.
      if (u->download_and_install(update, target, {}, {})) result = status_kib("VmHWM:") - before;
    }
    (void)!::write(report[1], &result, sizeof result);
    ::_exit(0);
  }
  ::close(report[1]);
  long growth = -1;
  // The parent waits here for the child's single report.
  ASSERT_EQ(::read(report[0], &growth, sizeof growth), static_cast<ssize_t>(sizeof growth));
  ::close(report[0]);
  ::waitpid(child, nullptr, 0);
  ASSERT_GE(growth, 0) << "the download failed or the peak could not be reset";
  // 16 MiB (16 * 1024 KiB) of growth is allowed for a 48 MiB release.
  EXPECT_LT(growth, 16 * 1024) << "peak RSS grew by " << growth << " KiB for a 48 MiB release";
  // The child's install wrote the target on disk, so the parent sees its full size.
  EXPECT_EQ(std::filesystem::file_size(target), big.size());
}

// A gzip-compressed tar release as the updater receives it: streamed into a file beside the
// AppImage, checked against its signature, then unpacked from that file into a second one. The
// archive is gone before the unpacked program takes the AppImage's name, so a crash after the
// rename leaves no archive behind; a damaged archive, even one signed as it is, changes nothing.
TEST(UpdaterDownload, AGzipTarReleaseIsUnpackedFromTheDownloadedFile) {
  const std::string program = std::string("\x7f") + "ELF Trovana 1.59.0 " + std::string(300000, 'q') + "end";
  struct Case {
    const char* name;
    bool legacy;
    bool damaged;
  } cases[] = {
      {"prehashed signature", false, false},
      {"legacy signature", true, false},
      {"damaged archive", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir work;
    std::filesystem::create_directories(work / "root");
    test::write_file(work / "root" / "README.txt", "Trovana Global 1.59.0");
    test::write_file(work / "root" / "Trovana_1.59.0_amd64.AppImage", program);
    const auto archive = work / "Trovana_1.59.0_amd64.AppImage.tar.gz";
    ASSERT_EQ(test::run("tar -czf '" + archive.string() + "' -C '" + (work / "root").string() +
                        "' README.txt Trovana_1.59.0_amd64.AppImage"),
              0);
    // The archive is cut to half its size before it is signed, so the signature still matches and
    // only unpacking fails.
    if (c.damaged) std::filesystem::resize_file(archive, std::filesystem::file_size(archive) / 2);
    const std::string bytes = test::read_file(archive);
    // The archive starts with gzip's magic bytes, so tar did write compressed output.
    ASSERT_EQ(bytes.substr(0, 2), "\x1f\x8b");
    const std::string signature =
        test::minisign_sign(archive, {.legacy = c.legacy, .trusted_comment = "version:1.59.0"});

    Host host;
    host.server.serve("/Trovana_1.59.0_amd64.AppImage.tar.gz", bytes);
    Update update;
    update.current_version = "1.58.0";
    update.version = "1.59.0";
    update.download_url = host.server.url("/Trovana_1.59.0_amd64.AppImage.tar.gz");
    update.signature = signature;

    test::TempDir dir;
    const auto target = dir / "Trovana.AppImage";
    test::write_file(target, "old");
    ::chmod(target.c_str(), 0750);
    // Records what happens in the target's directory as the event strings compared below.
    test::DirectoryEvents events(dir.path(), target.filename());
    auto ok = host.updater({host.manifest_url()})->download_and_install(update, target, {}, {});
    if (c.damaged) {
      ASSERT_FALSE(ok);
      EXPECT_TRUE(ok.error().starts_with("cannot read the release archive: ")) << ok.error();
      EXPECT_EQ(test::read_file(target), "old");
      auto seen = events.take();
      // Sorted because the two deletions may happen in either order.
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(seen, (std::vector<std::string>{"create temp1", "create temp2", "delete temp1", "delete temp2"}));
    } else {
      ASSERT_TRUE(ok) << ok.error();
      EXPECT_EQ(test::read_file(target), program);
      // The order is checked: the archive file is deleted before the unpacked file is renamed over
      // the target.
      EXPECT_EQ(events.take(),
                (std::vector<std::string>{"create temp1", "create temp2", "delete temp1", "rename temp2 -> target"}));
    }
    // In every case the target keeps its 0750 mode.
    EXPECT_TRUE(std::filesystem::status(target).permissions() == std::filesystem::perms(0750));
    EXPECT_EQ(entries(dir.path()), 1u);
  }
}

TEST(UpdaterDownload, CheckThenInstallReplacesTheAppImage) {
  Host host;
  Release release;
  host.server.serve("/Trovana_1.59.0.AppImage", release.bytes);
  // The manifest carries the real signature, so the Update that check returns can go straight to
  // download_and_install.
  host.publish(platforms_manifest("1.59.0", "linux-x86_64-appimage",
                                  host.server.url("/Trovana_1.59.0.AppImage"), release.signature));
  test::TempDir dir;
  const auto target = dir / "Trovana.AppImage";
  test::write_file(target, "old");
  ::chmod(target.c_str(), 0755);
  auto u = host.updater({host.manifest_url()});
  auto found = u->check();
  ASSERT_TRUE(found && *found) << (found ? "no update" : found.error());
  auto ok = u->download_and_install(**found, target, {}, {});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(test::read_file(target), release.bytes);
  // The installed file keeps the old file's 0755 mode.
  EXPECT_TRUE(std::filesystem::status(target).permissions() == std::filesystem::perms(0755));
}

}  // namespace
}  // namespace trovana::updater
