#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "common/fs.hpp"
#include "desktop/opener.hpp"
#include "desktop/spawn.hpp"
#include "support/fake_app.hpp"

namespace trovana::desktop {
namespace {

using namespace std::chrono;
using json::Json;
using trovana::testing::TempDir;

// PATH replaced by one directory of fake launchers for the life of the object.
class FakeLaunchers {
 public:
  FakeLaunchers() {
    if (const char* p = std::getenv("PATH")) old_path_ = p;
    std::filesystem::create_directory(bin());
    ::setenv("PATH", bin().c_str(), 1);
  }
  ~FakeLaunchers() { ::setenv("PATH", old_path_.c_str(), 1); }

  std::filesystem::path bin() const { return dir_.path() / "bin"; }
  std::filesystem::path record(const std::string& name) const { return dir_.path() / (name + ".out"); }

  // A launcher that writes its arguments, one per line, then where its standard output goes and
  // whether it leads its own session, into <name>.out (through a temporary name, so a reader
  // never sees half a record).
  void add(const std::string& name, const std::string& before = "") {
    auto path = bin() / name;
    std::ofstream(path)
        << "#!/bin/sh\nPATH=/usr/bin:/bin\nstdout=$(readlink /proc/$$/fd/1)\n"
        << before << "out='" << record(name).string() << "'\n"
        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\"\n"
        << "echo \"$stdout\" >> \"$out.tmp\"\n"
        << "sid=$(cut -d' ' -f6 /proc/$$/stat); [ \"$sid\" = \"$$\" ] && echo leader >> \"$out.tmp\"\n"
        << "mv \"$out.tmp\" \"$out\"\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

  // What the launcher recorded, waiting for it to run.
  std::optional<std::string> recorded(const std::string& name, milliseconds limit = seconds(10)) const {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
      if (auto r = fs::read_file(record(name))) return *r;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return std::nullopt;
  }

 private:
  TempDir dir_;
  std::string old_path_;
};

TEST(OpenUrl, FirstLauncherThatStartsGetsTheUrl) {
  const std::string url = "https://example.invalid/a b?x=1&y=2";
  struct Case {
    std::vector<std::string> present;
    std::string used;
    std::string argv;  // as recorded, one per line
  };
  const Case cases[] = {
      {{"xdg-open", "gio", "gnome-open", "kde-open"}, "xdg-open", url + "\n"},
      {{"gio", "gnome-open", "kde-open"}, "gio", "open\n" + url + "\n"},
      {{"gnome-open", "kde-open"}, "gnome-open", url + "\n"},
      {{"kde-open"}, "kde-open", url + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.used);
    FakeLaunchers fake;
    for (const auto& name : c.present) fake.add(name);
    ASSERT_TRUE(open_url(url));
    auto got = fake.recorded(c.used);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.argv + "/dev/null\nleader\n");
    std::this_thread::sleep_for(milliseconds(100));
    for (const auto& name : c.present) {
      if (name != c.used) {
        EXPECT_FALSE(std::filesystem::exists(fake.record(name))) << name;
      }
    }
  }
}

TEST(OpenUrl, NoLauncherAtAll) {
  FakeLaunchers fake;
  auto r = open_url("https://example.invalid/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "no launcher worked, at least one error");
}

TEST(OpenUrl, ReturnsWithoutWaitingForTheLauncher) {
  FakeLaunchers fake;
  fake.add("xdg-open", "sleep 2\n");
  auto start = steady_clock::now();
  ASSERT_TRUE(open_url("mailto:someone@example.invalid"));
  EXPECT_LT(steady_clock::now() - start, milliseconds(1500));
  EXPECT_FALSE(std::filesystem::exists(fake.record("xdg-open")));
  auto got = fake.recorded("xdg-open");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->starts_with("mailto:someone@example.invalid\n"));
}

TEST(RunAndWait, WaitsAndIgnoresTheExitStatusButNotAMissingProgram) {
  FakeLaunchers fake;
  fake.add("tool", "sleep 0.3\n");
  auto start = steady_clock::now();
  ASSERT_TRUE(run_and_wait({"tool", "x"}));
  EXPECT_GE(steady_clock::now() - start, milliseconds(300));
  EXPECT_TRUE(std::filesystem::exists(fake.record("tool")));
  std::ofstream(fake.bin() / "failing") << "#!/bin/sh\nexit 3\n";
  std::filesystem::permissions(fake.bin() / "failing", std::filesystem::perms::owner_all);
  EXPECT_TRUE(run_and_wait({"failing"}));
  auto missing = run_and_wait({"no-such-tool", "x"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "no-such-tool: " + fs::os_error(ENOENT));
}

TEST(OpenerService, ScopeAndProgram) {
  FakeLaunchers fake;
  fake.add("xdg-open");
  fake.add("firefox");
  fake.add("rm");
  TempDir dir;
  trovana::testing::FakeApp app(dir.path());
  auto service = make_opener_service();
  EXPECT_EQ(service.name, "opener");
  struct Case {
    Json args;
    std::optional<std::string> error;
    std::string launcher;  // that receives the URL when allowed
  };
  const Case cases[] = {
      {{{"url", "https://example.invalid/x"}}, std::nullopt, "xdg-open"},
      {{{"url", "http://example.invalid/"}}, std::nullopt, "xdg-open"},
      {{{"url", "mailto:a@example.invalid"}}, std::nullopt, "xdg-open"},
      {{{"url", "tel:+4912345"}}, std::nullopt, "xdg-open"},
      {{{"url", "https://example.invalid/"}, {"with", "firefox"}}, std::nullopt, "firefox"},
      {{{"url", "ftp://example.invalid/"}}, "Not allowed to open url ftp://example.invalid/", ""},
      {{{"url", "file:///etc/passwd"}}, "Not allowed to open url file:///etc/passwd", ""},
      {{{"url", "javascript:alert(1)"}}, "Not allowed to open url javascript:alert(1)", ""},
      {{{"url", "https:/one-slash"}}, "Not allowed to open url https:/one-slash", ""},
      {{{"url", "https://example.invalid/"}, {"with", "rm"}},
       "Not allowed to open url https://example.invalid/ with rm",
       ""},
      {{{"url", 5}}, "field `url`: invalid type: integer `5`, expected a string", ""},
      {Json::object(), "missing field `url`", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    for (auto name : {"xdg-open", "firefox", "rm"}) std::filesystem::remove(fake.record(name));
    auto a = trovana::testing::call(app, service, "open_url", c.args);
    if (c.error) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.value, Json(*c.error));
    } else {
      EXPECT_TRUE(a.ok) << a.value;
      EXPECT_TRUE(a.value.is_null());
      auto got = fake.recorded(c.launcher);
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->starts_with(c.args["url"].get<std::string>() + "\n")) << *got;
    }
  }
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(fake.record("rm")));
}

TEST(OpenerService, RevealRefusesWhatDoesNotExist) {
  TempDir dir;
  trovana::testing::FakeApp app(dir.path());
  auto service = make_opener_service();
  auto missing = (dir.path() / "nothing-here").string();
  auto a = trovana::testing::call(app, service, "reveal_item_in_dir", {{"paths", {missing}}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json(missing + ": " + fs::os_error(ENOENT)));
  a = trovana::testing::call(app, service, "reveal_item_in_dir", {{"paths", Json::array()}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json("no path to reveal"));
  a = trovana::testing::call(app, service, "reveal_item_in_dir", {{"paths", "x"}});
  EXPECT_EQ(a.value, Json("field `paths`: invalid type: string \"x\", expected a sequence"));
}

}  // namespace
}  // namespace trovana::desktop
