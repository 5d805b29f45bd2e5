#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <fstream>
#include <thread>

#include "common/fs.hpp"
#include "desktop/store.hpp"
#include "support/fake_app.hpp"

namespace trovana::desktop {
namespace {

using namespace std::chrono;
using json::Json;
using trovana::testing::call;
using trovana::testing::FakeApp;
using trovana::testing::TempDir;

std::optional<std::string> read(const std::filesystem::path& p) {
  auto r = fs::read_file(p);
  if (!r) return std::nullopt;
  return *r;
}

// Waits until the file exists (a debounced save happens on a worker).
std::optional<std::string> wait_for_file(const std::filesystem::path& p, milliseconds limit = seconds(5)) {
  auto end = steady_clock::now() + limit;
  while (steady_clock::now() < end) {
    if (auto s = read(p)) return s;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return std::nullopt;
}

class StoreService : public ::testing::Test {
 protected:
  TempDir dir;
  FakeApp app{dir.path() / "dev.quillmark.trovana.global"};
  shell::Service service = make_store_service();

  void SetUp() override { ASSERT_TRUE(service.setup(app)); }

  testing::Answer ok(const std::string& command, Json args) {
    auto a = call(app, service, command, std::move(args));
    EXPECT_TRUE(a.ok) << command << ": " << a.value.dump();
    return a;
  }
  std::uint32_t load(const std::string& path, Json options = nullptr) {
    Json args{{"path", path}};
    if (!options.is_null()) args["options"] = options;
    auto a = ok("load", args);
    return a.value.is_number() ? a.value.get<std::uint32_t>() : 0;
  }
  std::filesystem::path file(const std::string& rel) {
    return dir.path() / "dev.quillmark.trovana.global" / rel;
  }
};

TEST_F(StoreService, SetIsSavedPrettyPrintedAfterTheDebounce) {
  auto start = steady_clock::now();
  auto rid = load("settings.json");
  ok("set", {{"rid", rid}, {"key", "theme"}, {"value", "dark"}});
  auto content = wait_for_file(file("settings.json"));
  auto elapsed = steady_clock::now() - start;
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, "{\n  \"theme\": \"dark\"\n}");
  EXPECT_GE(elapsed, milliseconds(100));
  EXPECT_FALSE(std::filesystem::exists(file("settings.json.tmp")));
}

TEST_F(StoreService, DebounceWaitsForTheLastChange) {
  // Two changes 300 ms apart: the one save comes a whole debounce after the second, which a timer
  // kept from the first change would undercut by those 300 ms. Should the machine stall so long
  // that the first change was saved before the second was made, the next, longer debounce runs.
  bool judged = false;
  for (int debounce_ms : {1500, 4000, 10000}) {
    SCOPED_TRACE(::testing::PrintToString(debounce_ms) + " ms");
    const std::string name = "d" + std::to_string(debounce_ms) + ".json";
    auto rid = load(name, {{"autoSave", debounce_ms}});
    ok("set", {{"rid", rid}, {"key", "a"}, {"value", 1}});
    std::this_thread::sleep_for(milliseconds(300));
    if (read(file(name))) continue;
    const auto second = steady_clock::now();
    ok("set", {{"rid", rid}, {"key", "b"}, {"value", {1, 2}}});
    auto content = wait_for_file(file(name), milliseconds(debounce_ms) + seconds(10));
    const auto saved = steady_clock::now();
    ASSERT_TRUE(content);
    EXPECT_GE(saved - second, milliseconds(debounce_ms));
    EXPECT_EQ(*content, "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}");
    judged = true;
    break;
  }
  EXPECT_TRUE(judged) << "every first change was saved before the second came";
}

TEST_F(StoreService, AutoSaveOffWritesOnlyOnSave) {
  auto rid = load("off.json", {{"autoSave", false}});
  ok("set", {{"rid", rid}, {"key", "k"}, {"value", true}});
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_FALSE(read(file("off.json")));
  ok("save", {{"rid", rid}});
  EXPECT_EQ(read(file("off.json")), "{\n  \"k\": true\n}");
}

TEST_F(StoreService, ReleaseMakesThePendingSaveAtOnce) {
  auto rid = load("nested/dirs/r.json", {{"autoSave", 60000}});
  ok("set", {{"rid", rid}, {"key", "k"}, {"value", "v"}});
  EXPECT_FALSE(read(file("nested/dirs/r.json")));
  ASSERT_TRUE(app.resources().close(rid));
  EXPECT_EQ(read(file("nested/dirs/r.json")), "{\n  \"k\": \"v\"\n}");
  auto gone = call(app, service, "get", {{"rid", rid}, {"key", "k"}});
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.value, Json(fmt::format("resource id {} is invalid", rid)));
  EXPECT_EQ(ok("get_store", {{"path", "nested/dirs/r.json"}}).value, Json(nullptr));
}

TEST_F(StoreService, PendingSavesAreMadeWhenTheAppIsClosed) {
  auto a = load("a.json", {{"autoSave", 60000}});
  auto b = load("b.json", {{"autoSave", 60000}});
  ok("set", {{"rid", a}, {"key", "k"}, {"value", "a"}});
  ok("set", {{"rid", b}, {"key", "k"}, {"value", "b"}});
  service.on_run_event(app, shell::RunEvent::WindowFocused, "main");
  EXPECT_FALSE(read(file("a.json")));
  service.on_run_event(app, shell::RunEvent::ExitRequested, "");
  EXPECT_EQ(read(file("a.json")), "{\n  \"k\": \"a\"\n}");
  EXPECT_EQ(read(file("b.json")), "{\n  \"k\": \"b\"\n}");
}

TEST_F(StoreService, ReleaseWithoutChangesWritesNothing) {
  auto rid = load("untouched.json");
  ASSERT_TRUE(app.resources().close(rid));
  EXPECT_FALSE(read(file("untouched.json")));
}

TEST_F(StoreService, CommandsOnTheTable) {
  auto rid = load("t.json", {{"autoSave", false}});
  EXPECT_EQ(ok("get_store", {{"path", "t.json"}}).value, Json(rid));
  EXPECT_EQ(ok("get_store", {{"path", "./t.json"}}).value, Json(rid));
  EXPECT_EQ(ok("load", {{"path", "t.json"}}).value, Json(rid)) << "a second load shares the open store";
  EXPECT_EQ(ok("get_store", {{"path", "other.json"}}).value, Json(nullptr));

  ok("set", {{"rid", rid}, {"key", "b"}, {"value", {{"x", 1}}}});
  ok("set", {{"rid", rid}, {"key", "a"}, {"value", nullptr}});
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "b"}}).value, Json::parse(R"([{"x":1},true])"));
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "a"}}).value, Json::parse("[null,true]"));
  EXPECT_EQ(ok("get", {{"rid", rid}, {"key", "zz"}}).value, Json::parse("[null,false]"));
  EXPECT_EQ(ok("has", {{"rid", rid}, {"key", "a"}}).value, Json(true));
  EXPECT_EQ(ok("has", {{"rid", rid}, {"key", "zz"}}).value, Json(false));
  EXPECT_EQ(ok("keys", {{"rid", rid}}).value, Json::parse(R"(["b","a"])"));
  EXPECT_EQ(ok("values", {{"rid", rid}}).value, Json::parse(R"([{"x":1},null])"));
  EXPECT_EQ(ok("entries", {{"rid", rid}}).value, Json::parse(R"([["b",{"x":1}],["a",null]])"));
  EXPECT_EQ(ok("length", {{"rid", rid}}).value, Json(2));
  EXPECT_EQ(ok("delete", {{"rid", rid}, {"key", "b"}}).value, Json(true));
  EXPECT_EQ(ok("delete", {{"rid", rid}, {"key", "b"}}).value, Json(false));
  EXPECT_EQ(ok("length", {{"rid", rid}}).value, Json(1));
  ok("clear", {{"rid", rid}});
  EXPECT_EQ(ok("length", {{"rid", rid}}).value, Json(0));
  ok("save", {{"rid", rid}});
  EXPECT_EQ(read(file("t.json")), "{}");

  struct Bad {
    std::string command;
    Json args;
    std::string error;
  };
  const Bad bad[] = {
      {"set", {{"key", "k"}}, "missing field `rid`"},
      {"set", {{"rid", rid}}, "missing field `key`"},
      {"get", {{"rid", 999}, {"key", "k"}}, "resource id 999 is invalid"},
      {"load",
       {{"path", "/etc/x.json"}},
       "store path \"/etc/x.json\" must be relative to the application data directory"},
      {"load",
       {{
            "path",
            "a",
        },
        {"options", {{"autoSave", "soon"}}}},
       "options: field `autoSave`: invalid type: string \"soon\", expected a boolean or a number of "
       "milliseconds"},
      {"load",
       {{"path", "a"}, {"options", {{"defaults", {1}}}}},
       "options: field `defaults`: invalid type: sequence, expected a map"},
  };
  for (const auto& b : bad) {
    auto a = call(app, service, b.command, b.args);
    EXPECT_FALSE(a.ok) << b.command;
    EXPECT_EQ(a.value, Json(b.error)) << b.command;
  }
}

TEST_F(StoreService, ChangeEvents) {
  auto rid = load("e.json", {{"autoSave", false}});
  ok("set", {{"rid", rid}, {"key", "k"}, {"value", 5}});
  ok("delete", {{"rid", rid}, {"key", "k"}});
  ok("delete", {{"rid", rid}, {"key", "k"}});  // nothing changes, nothing is sent
  ok("set", {{"rid", rid}, {"key", "a"}, {"value", "x"}});
  ok("clear", {{"rid", rid}});
  std::string path = file("e.json").string();
  auto payload = [&](const char* key, Json value, bool exists) {
    return Json{{"path", path}, {"resourceId", rid}, {"key", key}, {"value", value}, {"exists", exists}};
  };
  auto events = app.events();
  ASSERT_EQ(events.size(), 4u);
  for (const auto& e : events) EXPECT_EQ(e.event, "store://change");
  EXPECT_EQ(events[0].payload.dump(), payload("k", 5, true).dump());
  EXPECT_EQ(events[1].payload.dump(), payload("k", nullptr, false).dump());
  EXPECT_EQ(events[2].payload.dump(), payload("a", "x", true).dump());
  EXPECT_EQ(events[3].payload.dump(), payload("a", nullptr, false).dump());
}

TEST_F(StoreService, DefaultsFileAndReset) {
  auto p = file("s.json");
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << R"({"theme": "light", "extra": 1})";
  struct Case {
    Json options;
    std::string entries;  // after load
  };
  const Case cases[] = {
      {{{"defaults", {{"theme", "dark"}, {"lang", "en"}}}},
       R"([["theme","light"],["lang","en"],["extra",1]])"},
      {{{"defaults", {{"theme", "dark"}, {"lang", "en"}}}, {"overrideDefaults", true}},
       R"([["theme","dark"],["extra",1],["lang","en"]])"},
      {{{"defaults", {{"theme", "dark"}}}, {"createNew", true}}, R"([["theme","dark"]])"},
      {{{"autoSave", false}}, R"([["theme","light"],["extra",1]])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.dump());
    Json options = c.options;
    options["autoSave"] = false;
    auto rid = load("s.json", options);
    EXPECT_EQ(ok("entries", {{"rid", rid}}).value, Json::parse(c.entries));
    ok("reset", {{"rid", rid}});
    Json expected = Json::array();
    if (c.options.contains("defaults")) {
      for (auto& [k, v] : c.options["defaults"].items()) expected.push_back(Json::array({k, v}));
    }
    EXPECT_EQ(ok("entries", {{"rid", rid}}).value, expected);
    ASSERT_TRUE(app.resources().close(rid));
    EXPECT_EQ(read(p), R"({"theme": "light", "extra": 1})") << "nothing saved without auto-save";
  }
}

TEST_F(StoreService, FileThatIsNotAnObjectFailsLoadAndReload) {
  auto p = file("bad.json");
  std::filesystem::create_directories(p.parent_path());
  struct Case {
    std::string content;
    std::string error;
  };
  const Case cases[] = {
      {"[1, 2]", "invalid type: sequence, expected a map"},
      {"42", "invalid type: integer `42`, expected a map"},
      {"\"text\"", "invalid type: string \"text\", expected a map"},
      {"{\"a\": 1,}", "syntax error while parsing object key - unexpected '}'; expected string literal"},
      {"{\"a\": 1, \"a\": 2}", "duplicate field `a`"},
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::ofstream(p, std::ios::trunc) << c.content;
    auto a = call(app, service, "load", {{"path", "bad.json"}});
    EXPECT_FALSE(a.ok);
    ASSERT_TRUE(a.value.is_string());
    EXPECT_TRUE(a.value.get<std::string>().starts_with(p.string() + ": ")) << a.value;
    EXPECT_NE(a.value.get<std::string>().find(c.error), std::string::npos) << a.value;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    std::ofstream(p, std::ios::trunc) << R"({"kept": true})";
    auto rid = load("bad.json", {{"autoSave", false}});
    std::ofstream(p, std::ios::trunc) << c.content;
    auto a = call(app, service, "reload", {{"rid", rid}});
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.value.get<std::string>().find(c.error), std::string::npos) << a.value;
    EXPECT_EQ(ok("entries", {{"rid", rid}}).value, Json::parse(R"([["kept",true]])"))
        << "a failed reload keeps the table";
    ASSERT_TRUE(app.resources().close(rid));
  }
}

TEST_F(StoreService, LinksAndSpecialFilesAreRefusedWithoutWaiting) {
  std::filesystem::create_directories(file("x").parent_path());
  ASSERT_EQ(::mkfifo(file("fifo.json").c_str(), 0600), 0);
  { std::ofstream(file("real.json")) << R"({"a": 1})"; }
  std::filesystem::create_symlink(file("real.json"), file("link.json"));
  struct Case {
    const char* path;
    std::string error;
  };
  const Case cases[] = {
      {"fifo.json", "not a regular file"},
      {"link.json", fs::os_error(ELOOP)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto a = call(app, service, "load", {{"path", c.path}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, Json(file(c.path).string() + ": " + c.error));
  }
}

TEST_F(StoreService, ReloadReadsTheFileAgain) {
  auto p = file("r.json");
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << R"({"a": 1, "b": 2})";
  auto rid = load("r.json", {{"autoSave", false}});
  std::ofstream(p, std::ios::trunc) << R"({"a": 1, "c": 3})";
  ok("reload", {{"rid", rid}});
  EXPECT_EQ(ok("entries", {{"rid", rid}}).value, Json::parse(R"([["a",1],["c",3]])"));
  std::filesystem::remove(p);
  auto a = call(app, service, "reload", {{"rid", rid}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json(p.string() + ": " + fs::os_error(ENOENT)));
}

TEST_F(StoreService, SaveFailureKeepsTheOldFileAndNoTemporary) {
  auto rid = load("blocked/s.json", {{"autoSave", false}});
  ok("set", {{"rid", rid}, {"key", "k"}, {"value", 1}});
  std::filesystem::create_directories(file("."));
  std::ofstream(file("blocked")) << "a file where the directory should be";
  auto a = call(app, service, "save", {{"rid", rid}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, Json(file("blocked").string() + ": " + fs::os_error(ENOTDIR)));

  // A file that cannot be replaced keeps its content; the temporary file is cleaned up.
  auto rid2 = load("keep.json", {{"autoSave", false}});
  ok("set", {{"rid", rid2}, {"key", "k"}, {"value", 1}});
  ok("save", {{"rid", rid2}});
  std::filesystem::create_directory(file("keep.json.tmp"));  // the temporary name is taken
  ok("set", {{"rid", rid2}, {"key", "k"}, {"value", 2}});
  EXPECT_FALSE(call(app, service, "save", {{"rid", rid2}}).ok);
  EXPECT_EQ(read(file("keep.json")), "{\n  \"k\": 1\n}");

  // A failed rename (the name is a directory with content) leaves no temporary file behind.
  std::filesystem::create_directories(file("taken.json/inside"));
  auto taken = Store::open(file("taken.json"), StoreOptions{.auto_save = std::nullopt, .create_new = true},
                           nullptr, nullptr);
  ASSERT_TRUE(taken);
  (*taken)->set("k", 1);
  auto r = (*taken)->save();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), file("taken.json").string() + ": " + fs::os_error(EISDIR));
  EXPECT_FALSE(std::filesystem::exists(file("taken.json.tmp")));
}

TEST(StorePath, Resolution) {
  const std::filesystem::path base = "/data/app";
  struct Case {
    std::string given;
    std::optional<std::string> resolved;
    std::string error = "";  // the refusal, when it matters
  };
  const std::string program_dir = "\" is refused: the directory `ota` holds the program's own files";
  const Case cases[] = {
      {"settings.json", "/data/app/settings.json"},
      {"a/b/../c.json", "/data/app/a/c.json"},
      {"./x.json", "/data/app/x.json"},
      {"/etc/passwd", std::nullopt},
      {"../x.json", std::nullopt},
      {"a/../../x.json", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"dir/", std::nullopt},
      // The program's own files: the bundle state and bundles, and the log.
      {"ota/state.json", std::nullopt, "store path \"ota/state.json" + program_dir},
      {"ota/1.59.0/www/index.html", std::nullopt, "store path \"ota/1.59.0/www/index.html" + program_dir},
      {"logs/Trovana Global.log", std::nullopt,
       "store path \"logs/Trovana Global.log\" is refused: the directory `logs` holds the program's own "
       "files"},
      {"ota", std::nullopt, "store path \"ota" + program_dir},  // a file there would block the directory
      {"./ota/state.json", std::nullopt, "store path \"./ota/state.json" + program_dir},
      {"a/../ota/state.json", std::nullopt, "store path \"a/../ota/state.json" + program_dir},
      {"ota/./x/../state.json", std::nullopt},
      {"OTA/state.json", std::nullopt},
      {"Logs/x.json", std::nullopt},
      {"ota./state.json", std::nullopt},
      // Case-folding file systems fold more than ASCII: U+017F is "s", fullwidth letters are their
      // ASCII twins, and invisible format characters are ignored.
      {"logſ/x.json", std::nullopt,
       "store path \"logſ/x.json\" is refused: the directory `logs` holds the program's own files"},
      {"LOGſ./x.json", std::nullopt},
      {"\uFF2F\uFF34\uFF21/state.json", std::nullopt,
       "store path \"\uFF2F\uFF34\uFF21/state.json" + program_dir},
      {"o\u200Bta/state.json", std::nullopt},
      {"\u00ADota/state.json", std::nullopt},
      {"lo\uFE0Fgs/x.json", std::nullopt},
      {"lögs/x.json", "/data/app/lögs/x.json"},
      {"oţa/x.json", "/data/app/oţa/x.json"},
      {"ſettings.json", "/data/app/ſettings.json"},
      {"ota.json", "/data/app/ota.json"},
      {"logs.json", "/data/app/logs.json"},
      {"otax/s.json", "/data/app/otax/s.json"},
      {"pages/ota/state.json", "/data/app/pages/ota/state.json"},
  };
  for (const auto& c : cases) {
    auto r = resolve_store_path(base, c.given);
    EXPECT_EQ(r.has_value(), c.resolved.has_value()) << c.given;
    if (r && c.resolved) {
      EXPECT_EQ(r->string(), *c.resolved);
    }
    if (!r && !c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
}

// A page reaches the program's files neither by name nor through a symbolic link on disk.
TEST_F(StoreService, PagesCannotWriteTheProgramsOwnFiles) {
  const std::string state = "{\n  \"active\": null\n}";
  std::filesystem::create_directories(file("ota"));
  std::ofstream(file("ota/state.json")) << state;
  std::filesystem::create_directories(file("logs"));
  TempDir outside;
  std::filesystem::create_directory_symlink(file("ota"), file("linked"));
  std::filesystem::create_symlink("ota/state.json", file("state-link.json"));
  std::filesystem::create_directory_symlink(outside.path(), file("out"));
  std::filesystem::create_directories(file("pages"));
  std::filesystem::create_directory_symlink("pages", file("alias"));

  struct Case {
    std::string path;
    std::string error;  // empty: loaded
  };
  const Case cases[] = {
      {"ota/state.json",
       "store path \"ota/state.json\" is refused: the directory `ota` holds the program's own files"},
      {"logs/Trovana Global.log",
       "store path \"logs/Trovana Global.log\" is refused: the directory `logs` holds the program's own "
       "files"},
      {"linked/state.json",
       "store path \"linked/state.json\" is refused: the directory `ota` holds the program's own files"},
      {"state-link.json",
       "store path \"state-link.json\" is refused: the directory `ota` holds the program's own files"},
      {"out/x.json", "store path \"out/x.json\" leads out of the application data directory"},
      {"alias/x.json", ""},
  };
  for (const auto& c : cases) {
    auto a = call(app, service, "load", {{"path", c.path}});
    if (c.error.empty()) {
      ASSERT_TRUE(a.ok) << c.path << ": " << a.value.dump();
      ok("set", {{"rid", a.value}, {"key", "k"}, {"value", 1}});
      ok("save", {{"rid", a.value}});
    } else {
      EXPECT_FALSE(a.ok) << c.path;
      EXPECT_EQ(a.value, Json(c.error));
    }
  }
  EXPECT_EQ(read(file("ota/state.json")), state);
  EXPECT_FALSE(std::filesystem::exists(file("logs/Trovana Global.log")));
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
  EXPECT_TRUE(std::filesystem::exists(file("pages/x.json")));
}

TEST(StoreConcurrency, ChangesFromManyThreadsAllReachTheFile) {
  TempDir dir;
  shell::TaskRuntime tasks;
  auto store =
      Store::open(dir.path() / "c.json", StoreOptions{.auto_save = milliseconds(20)}, &tasks, nullptr);
  ASSERT_TRUE(store);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) (*store)->set(fmt::format("k{}-{}", t, i), i);
    });
  }
  for (auto& th : threads) th.join();
  (*store)->close();
  auto content = read(dir.path() / "c.json");
  ASSERT_TRUE(content);
  auto parsed = json::parse_strict(*content);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 800u);
}

TEST(StoreConcurrency, SavesRacingReloadAlwaysReadAWholeFile) {
  TempDir dir;
  auto store = Store::open(dir.path() / "r.json", StoreOptions{.auto_save = std::nullopt}, nullptr, nullptr);
  ASSERT_TRUE(store);
  (*store)->set("n", 0);
  ASSERT_TRUE((*store)->save());
  constexpr int kSaves = 300;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= kSaves; ++i) {
      (*store)->set("n", i);
      (*store)->set(fmt::format("k{}", i % 7), std::string(i % 50, 'x'));
      EXPECT_TRUE((*store)->save());
    }
    done = true;
  });
  int reloads = 0;
  while (!done || reloads == 0) {
    auto r = (*store)->reload();
    ASSERT_TRUE(r) << r.error();  // never a torn or missing file
    auto n = (*store)->get("n");
    ASSERT_TRUE(n && n->is_number_integer());
    EXPECT_LE(n->get<int>(), kSaves);
    ++reloads;
  }
  writer.join();
  (*store)->set("n", kSaves + 1);
  ASSERT_TRUE((*store)->save());
  ASSERT_TRUE((*store)->reload());
  EXPECT_EQ((*store)->get("n"), Json(kSaves + 1));
  (*store)->close();
}

// Every process of the program has its own store objects; two of them (a deep link starts a second
// process) may save one file at the same moment. Two store objects on one path here stand for the
// two processes: nothing of the store is shared between them but the file system.
TEST(StoreConcurrency, TwoProcessesSavingOneFileNeverTearIt) {
  TempDir dir;
  const auto path = dir.path() / "shared.json";
  const std::array<Json, 2> contents{Json{{"who", "first"}, {"pad", std::string(200000, 'a')}},
                                     Json{{"who", "second"}, {"pad", std::string(100000, 'b')}}};
  std::array<std::shared_ptr<Store>, 2> stores;
  for (int i = 0; i < 2; ++i) {
    auto opened = Store::open(path, StoreOptions{.auto_save = std::nullopt}, nullptr, nullptr);
    ASSERT_TRUE(opened) << opened.error();
    stores[i] = *opened;
    for (const auto& [k, v] : contents[i].items()) stores[i]->set(k, v);
  }
  ASSERT_TRUE(stores[0]->save());
  std::atomic<int> running{2};
  std::array<int, 2> failed_saves{0, 0};
  std::vector<std::thread> savers;
  for (int i = 0; i < 2; ++i) {
    savers.emplace_back([&, i] {
      for (int n = 0; n < 150; ++n) {
        if (!stores[i]->save()) ++failed_saves[i];
      }
      --running;
    });
  }
  std::vector<std::string> torn;
  while (running > 0) {
    auto text = read(path);
    auto parsed = text ? json::parse_strict(*text) : Result<Json>(fail("missing"));
    if (!parsed || (*parsed != contents[0] && *parsed != contents[1])) {
      torn.push_back(text ? fmt::format("{} bytes", text->size()) : "no file");
    }
  }
  for (auto& t : savers) t.join();
  EXPECT_TRUE(torn.empty()) << torn.size() << " reads found a torn file, the first: " << torn.front();
  EXPECT_EQ(failed_saves, (std::array<int, 2>{0, 0}));
  auto last = read(path);
  ASSERT_TRUE(last);
  auto parsed = json::parse_strict(*last);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_TRUE(*parsed == contents[0] || *parsed == contents[1]);
  for (auto& s : stores) s->close();
}

}  // namespace
}  // namespace trovana::desktop
