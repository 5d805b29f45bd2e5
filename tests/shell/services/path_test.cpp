/*
 * Tests the path helpers and the path service built on them. Plain tables pin normalize, basename,
 * dirname, extname, join and resolve, and parse_user_dirs is fed a hand-written user-dirs file.
 * The Directories fixture writes a user-dirs.dirs into a temporary config folder and gives
 * resolve_directory a DirectoryEnv whose getenv reads a map, so each named directory is resolved
 * without touching the process environment. The service tests then run the same helpers through
 * FakeApp, where errors carry a "path.<command>: " prefix.
 */
#include "shell/services/path.hpp"

#include <unistd.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "support/fake_app.hpp"

namespace trovana::shell::services {
namespace {

using json::Json;

// Purely textual: repeated and trailing slashes collapse, "." parts vanish, and ".." removes the
// name before it. A ".." with nothing to remove is kept in a relative path but dropped at the
// root, so "a/../../b" gives "../b" while "/../a/.." gives "/". An empty result is ".", and names
// such as "..." or "..c" are ordinary names.
TEST(Path, Normalize) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "."},
           {".", "."},
           {"/", "/"},
           {"//", "/"},
           {"/a/b/c", "/a/b/c"},
           {"/a//b///c/", "/a/b/c"},
           {"a/./b/.", "a/b"},
           {"a/b/../c", "a/c"},
           {"a/..", "."},
           {"../a", "../a"},
           {"a/../../b", "../b"},
           {"../../x/..", "../.."},
           {"/..", "/"},
           {"/../a/..", "/"},
           {"/a/b/../../..", "/"},
           {"./", "."},
           {"a/.../b", "a/.../b"},
           {"a/.b/..c", "a/.b/..c"},
       }) {
    EXPECT_EQ(path::normalize(c.in), c.out) << c.in;
  }
}

// Trailing slashes are ignored before the last name is taken, and the name is not normalized, so
// "a/.." yields "..". The extension matches with or without its dot and is cut only when something
// is left. A path of only slashes, or an empty one, has no name and is an error.
TEST(Path, Basename) {
  struct Case {
    const char* in;
    std::optional<std::string_view> ext;
    const char* out;  // nullptr: an error
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/a/b/card.png", std::nullopt, "card.png"},
           {"/a/b/card.png", "png", "card"},
           {"/a/b/card.png", ".png", "card"},
           {"/a/b/card.png", "jpg", "card.png"},
           {"/a/b/.png", ".png", ".png"},  // the whole name is never removed
           {"card", std::nullopt, "card"},
           {"a/b/", std::nullopt, "b"},
           {"a/b///", std::nullopt, "b"},
           {"/a", std::nullopt, "a"},
           {"a/..", std::nullopt, ".."},
           {"/", std::nullopt, nullptr},
           {"///", std::nullopt, nullptr},
           {"", std::nullopt, nullptr},
       }) {
    auto r = path::basename(c.in, c.ext);
    if (c.out) {
      // The message after an assertion is built only when it fails, so r.error() is read only when
      // r holds an error.
      ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error();
      EXPECT_EQ(*r, c.out) << c.in;
    } else {
      // Likewise *r is read only when r unexpectedly holds a value.
      ASSERT_FALSE(r.has_value()) << c.in << " gave " << *r;
      EXPECT_NE(r.error().find("has no file name"), std::string::npos) << r.error();
    }
  }
}

// dirname strips trailing slashes, then drops the last name: "/a/b/" gives "/a", "a" gives "." and
// "/" stays "/"; only the empty path fails. extname takes what follows the last dot of the last
// name and fails when that is empty, when the only dot leads the name as in ".bashrc", or for
// ".."; ".hidden.json" still gives "json".
TEST(Path, DirnameAndExtname) {
  struct Case {
    const char* in;
    const char* dir;  // nullptr: an error
    const char* ext;  // nullptr: an error
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/a/b/c.txt", "/a/b", "txt"},
           {"/a/b/", "/a", nullptr},
           {"/a", "/", nullptr},
           {"/", "/", nullptr},
           {"a", ".", nullptr},
           {"a//b", "a", nullptr},
           {"x/archive.tar.gz", "x", "gz"},
           {"x/.bashrc", "x", nullptr},
           {"x/name.", "x", nullptr},
           {"x/..", "x", nullptr},
           {"x/.hidden.json", "x", "json"},
           {"", nullptr, nullptr},
       }) {
    auto d = path::dirname(c.in);
    if (c.dir) {
      ASSERT_TRUE(d.has_value()) << c.in << ": " << d.error();
      EXPECT_EQ(*d, c.dir) << c.in;
    } else {
      EXPECT_FALSE(d.has_value()) << c.in;
    }
    auto e = path::extname(c.in);
    if (c.ext) {
      ASSERT_TRUE(e.has_value()) << c.in << ": " << e.error();
      EXPECT_EQ(*e, c.ext) << c.in;
    } else {
      EXPECT_FALSE(e.has_value()) << c.in << " gave " << *e;
    }
  }
}

// join concatenates every part, skipping empty ones and treating a later absolute part as
// relative, then normalizes; no parts gives ".". resolve instead restarts at the last absolute
// part, prefixes the base "/work/dir" when there is none, and stops ".." at the root, so four ".."
// from /work/dir end at "/".
TEST(Path, JoinAndResolve) {
  struct Case {
    std::vector<std::string> parts;
    const char* joined;
    const char* resolved;  // against /work/dir
  };
  for (const Case& c : std::vector<Case>{
           {{"a", "b", "c"}, "a/b/c", "/work/dir/a/b/c"},
           {{"/a", "b/", "../c"}, "/a/c", "/a/c"},
           {{"a", "/b"}, "a/b", "/b"},
           {{"/x", "y", "/z", "w"}, "/x/y/z/w", "/z/w"},
           {{"", "a", ""}, "a", "/work/dir/a"},
           {{}, ".", "/work/dir"},
           {{".."}, "..", "/work"},
           {{"../../../.."}, "../../../..", "/"},
       }) {
    EXPECT_EQ(path::join(c.parts), c.joined);
    EXPECT_EQ(path::resolve(c.parts, "/work/dir"), c.resolved);
  }
}

// Lines are trimmed, a trailing \r included, and comments skipped. Only double-quoted values that
// are absolute or start with "$HOME/" are kept, with \" unescaped, and "$HOME/" alone gives the
// home directory without a trailing slash. The unquoted, relative, "$HOMEWORK" and nameless lines
// are dropped, and of the two DOWNLOAD lines the later value is expected.
TEST(Path, UserDirsFile) {
  const char* text =
      "# This file is written by xdg-user-dirs-update\n"
      "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
      "  XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"  \r\n"
      "XDG_TEMPLATES_DIR=\"$HOME/\"\n"
      "XDG_PUBLICSHARE_DIR=\"/srv/public\"\n"
      "XDG_MUSIC_DIR=\"$HOME/My \\\"Music\\\"\"\n"
      "XDG_VIDEOS_DIR=relative/unquoted\n"
      "XDG_PICTURES_DIR=\"Pictures\"\n"
      "XDG_DOCUMENTS_DIR=\"$HOMEWORK/x\"\n"
      "XDG_DOWNLOAD_DIR=\"$HOME/Later\"\n"
      "=\"/nameless\"\n";
  auto dirs = path::parse_user_dirs(text, "/home/ann");
  // The map's range constructor keeps only the first of repeated keys, so this comparison also
  // depends on which DOWNLOAD entry the parser returns first.
  std::map<std::string, std::string> m(dirs.begin(), dirs.end());
  EXPECT_EQ(m, (std::map<std::string, std::string>{
                   {"XDG_DESKTOP_DIR", "/home/ann/Schreibtisch"},
                   {"XDG_DOWNLOAD_DIR", "/home/ann/Later"},
                   {"XDG_TEMPLATES_DIR", "/home/ann"},
                   {"XDG_PUBLICSHARE_DIR", "/srv/public"},
                   {"XDG_MUSIC_DIR", "/home/ann/My \"Music\""},
               }));
}

// Each test gets a temporary root whose cfg folder holds a user-dirs.dirs; an env that points
// XDG_CONFIG_HOME there makes resolve_directory read it.
class Directories : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/path-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ / "cfg");
    // MUSIC is "$HOME/" alone, which the audio case below expects to count as not set up.
    std::ofstream(root_ / "cfg" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Arbeitsfläche\"\n"
                                                       "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
                                                       "XDG_MUSIC_DIR=\"$HOME/\"\n"
                                                       "XDG_PICTURES_DIR=\"/data/pictures\"\n";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  // The lambda captures the map by value, so the returned env stays usable after the argument is
  // gone; the other fields are fixed values every case shares.
  path::DirectoryEnv env(std::map<std::string, std::string> vars) {
    return path::DirectoryEnv{.getenv = [vars](std::string_view name) -> std::optional<std::string> {
                                auto it = vars.find(std::string(name));
                                if (it == vars.end()) return std::nullopt;
                                return it->second;
                              },
                              .home_fallback = "/home/fallback",
                              .app_data_dir = std::filesystem::path("/home/ann/.local/share/app.id"),
                              .identifier = "app.id",
                              .executable_dir = "/opt/app/bin"};
  }

  std::filesystem::path root_;
};

// full sets every variable, bare only HOME, the config folder and a relative data home, and nohome
// nothing, so most names are seen both with and without their variable.
TEST_F(Directories, ResolvesEachName) {
  const std::string cfg = (root_ / "cfg").string();
  auto full = env({{"HOME", "/home/ann"},
                   {"XDG_CONFIG_HOME", cfg},
                   {"XDG_DATA_HOME", "/xdg/data"},
                   {"XDG_CACHE_HOME", "/xdg/cache/"},
                   {"XDG_RUNTIME_DIR", "/run/user/1000"},
                   {"TMPDIR", "/var/tmp"},
                   {"XDG_DOWNLOAD_DIR", "/mnt/downloads"}});
  auto bare = env({{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", cfg}, {"XDG_DATA_HOME", "relative/ignored"}});
  auto nohome = env({});
  struct Case {
    const char* name;
    path::DirectoryEnv* env;
    std::string out;  // "!text": an error containing text
  };
  // The table shows that a trailing slash on XDG_CACHE_HOME is dropped, a relative XDG_DATA_HOME
  // gives way to HOME/.local/share, the app directories append the identifier or use app_data_dir,
  // runtime has no fallback, temp falls back to /tmp, and names are case-sensitive.
  for (const Case& c : std::vector<Case>{
           {"home", &full, "/home/ann"},
           {"home", &nohome, "/home/fallback"},
           {"data", &full, "/xdg/data"},
           {"localData", &full, "/xdg/data"},
           {"data", &bare, "/home/ann/.local/share"},
           {"config", &full, cfg},
           {"config", &nohome, "/home/fallback/.config"},
           {"cache", &full, "/xdg/cache"},
           {"cache", &bare, "/home/ann/.cache"},
           {"appConfig", &full, cfg + "/app.id"},
           {"appCache", &bare, "/home/ann/.cache/app.id"},
           {"appData", &full, "/home/ann/.local/share/app.id"},
           {"appLocalData", &full, "/home/ann/.local/share/app.id"},
           {"appLog", &full, "/home/ann/.local/share/app.id/logs"},
           {"runtime", &full, "/run/user/1000"},
           {"runtime", &bare, "!XDG_RUNTIME_DIR"},
           {"temp", &full, "/var/tmp"},
           {"temp", &bare, "/tmp"},
           {"resource", &full, "/opt/app/bin"},
           {"desktop", &full, "/home/ann/Arbeitsfläche"},
           {"document", &full, "/home/ann/Dokumente"},
           {"picture", &full, "/data/pictures"},
           {"download", &full, "/mnt/downloads"},  // the variable wins over the file
           {"download", &bare, "!XDG_DOWNLOAD_DIR"},
           {"audio", &full, "!not set up"},  // "$HOME/" switches it off
           {"video", &full, "!not set up"},
           {"template", &full, "!not set up"},
           {"public", &full, "!not set up"},
           {"desktop", &nohome, "/home/fallback/Desktop"},  // no user-dirs.dirs at all
           {"Home", &full, "!unknown directory \"Home\""},
           {"", &full, "!unknown directory"},
       }) {
    auto r = path::resolve_directory(c.name, *c.env);
    // An expected value starting with "!" means the call must fail with the rest as part of its
    // error.
    if (c.out.starts_with("!")) {
      ASSERT_FALSE(r.has_value()) << c.name << " gave " << *r;
      EXPECT_NE(r.error().find(c.out.substr(1)), std::string::npos) << c.name << ": " << r.error();
    } else {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
      EXPECT_EQ(*r, c.out) << c.name;
    }
  }
}

// An error from app_data_dir is passed on behind a prefix instead of being replaced by a fallback.
TEST_F(Directories, MissingAppDataDirIsAnError) {
  auto e = env({{"HOME", "/home/ann"}});
  e.app_data_dir = fail("cannot find the home directory");
  auto r = path::resolve_directory("appLog", e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "application data directory: cannot find the home directory");
}

// The FakeApp data directory /data/app.id backs appData and appLog. On success the answer must
// equal value exactly; on failure value is a piece of the error text.
TEST(PathService, CommandsAndArgumentErrors) {
  testing::FakeApp app("/data/app.id");
  Service svc = make_path_service();
  EXPECT_EQ(svc.name, "path");
  struct Case {
    const char* command;
    Json args;
    bool ok;
    Json value;  // the answer, or a part of the error text
  };
  // ext set to null acts like no ext; is_absolute of an empty path is false rather than an error;
  // join needs an array of strings and names the bad index; resolve_directory normalizes a
  // relative path under the directory and refuses an absolute one.
  for (const Case& c : std::vector<Case>{
           {"basename", {{"path", "/a/b.png"}}, true, "b.png"},
           {"basename", {{"path", "/a/b.png"}, {"ext", "png"}}, true, "b"},
           {"basename", {{"path", "/a/b.png"}, {"ext", nullptr}}, true, "b.png"},
           {"basename", {{"path", "/"}}, false, "path.basename: \"/\" has no file name"},
           {"basename", Json::object(), false, "path.basename: missing field `path`"},
           {"basename", {{"path", 7}}, false, "path.basename: "},
           {"basename", {{"path", "a"}, {"ext", 1}}, false, "`ext`"},
           {"dirname", {{"path", "/a/b"}}, true, "/a"},
           {"extname", {{"path", "x.json"}}, true, "json"},
           {"extname", {{"path", "x"}}, false, "path.extname: \"x\" has no extension"},
           {"is_absolute", {{"path", "/x"}}, true, true},
           {"is_absolute", {{"path", "x"}}, true, false},
           {"is_absolute", {{"path", ""}}, true, false},
           {"normalize", {{"path", "/a/./b/../c/"}}, true, "/a/c"},
           {"join", {{"paths", {"a", "b", "../c"}}}, true, "a/c"},
           {"join", {{"paths", "a/b"}}, false, "path.join: field `paths`: invalid type"},
           {"join", {{"paths", {"a", 2}}}, false, "path.join: field `paths[1]`: invalid type"},
           {"join", Json::object(), false, "path.join: missing field `paths`"},
           {"resolve", {{"paths", {"/x", "y"}}}, true, "/x/y"},
           {"resolve_directory", {{"directory", "appData"}}, true, "/data/app.id"},
           {"resolve_directory",
            {{"directory", "appLog"}, {"path", "today.log"}},
            true,
            "/data/app.id/logs/today.log"},
           {"resolve_directory", {{"directory", "appData"}, {"path", "a/../b"}}, true, "/data/app.id/b"},
           {"resolve_directory", {{"directory", "appData"}, {"path", "/etc"}}, false, "is absolute"},
           {"resolve_directory",
            {{"directory", "bogus"}},
            false,
            "path.resolve_directory: unknown directory"},
           {"resolve_directory", {{"directory", 3}}, false, "`directory`"},
       }) {
    testing::Answer a = testing::call(app, svc, c.command, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.command << " " << c.args.dump() << " -> " << a.value.dump();
    if (c.ok) {
      EXPECT_EQ(a.value, c.value) << c.command << " " << c.args.dump();
    } else {
      // Errors come back as a string; checking that first keeps get<std::string> from throwing.
      ASSERT_TRUE(a.value.is_string());
      EXPECT_NE(a.value.get<std::string>().find(c.value.get<std::string>()), std::string::npos)
          << c.command << " " << c.args.dump() << " -> " << a.value.dump();
    }
  }
}

// With no absolute part, resolve starts from the process's current directory, which the expected
// value reads the same way.
TEST(PathService, ResolveUsesTheCurrentDirectory) {
  testing::FakeApp app;
  Service svc = make_path_service();
  auto a = testing::call(app, svc, "resolve", {{"paths", {"sub", "file.txt"}}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  EXPECT_EQ(a.value, (std::filesystem::current_path() / "sub" / "file.txt").string());
}

}  // namespace
}  // namespace trovana::shell::services
