#include "plugin/ota/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <future>
#include <optional>

#include "plugin/ota/invariants.hpp"
#include "plugin/ota/support.hpp"
#include "support/privileges.hpp"

namespace trovana::ota {
namespace {

namespace t = trovana::ota::testing;
namespace stdfs = std::filesystem;

State sample_state() {
  State s;
  s.active = Slot{"4.12.0+b7", "2030-01-01T00:00:00.000Z", true, 0};
  s.blacklist = {"4.11.0"};
  s.last_check = 42;
  return s;
}

TEST(StateStore, LoadFallsBackToTheDefaultWithoutTouchingTheFile) {
  t::TempDir tmp;
  t::LogRecorder logs;
  const auto ota = tmp.path() / "ota";
  EXPECT_EQ(load_state(ota), State{}) << "no ota directory at all";
  EXPECT_FALSE(stdfs::exists(ota)) << "load must not create anything";

  struct Case {
    const char* name;
    std::string content;
  } corrupt[] = {{"active is a number", R"({"active":5})"},
                 {"not JSON", "{\"active\":"},
                 {"empty", ""},
                 {"binary", std::string("\0\xff\x01", 3)}};
  for (const auto& c : corrupt) {
    t::write_file(ota / "state.json", c.content);
    EXPECT_EQ(load_state(ota), State{}) << c.name;
    EXPECT_EQ(t::read_file(ota / "state.json"), c.content) << c.name;
  }
  stdfs::create_directories(ota / "dir-instead");
  stdfs::remove(ota / "state.json");
  stdfs::create_directory(ota / "state.json");
  EXPECT_EQ(load_state(ota), State{}) << "state.json is a directory";
  EXPECT_TRUE(logs.lines().empty());
}

// lastIssuedAt orders pointers byte-wise: a planted value that sorts after every timestamp ("~")
// would make every later pointer look old, so only a real timestamp survives loading.
TEST(StateStore, LastIssuedAtThatIsNoTimestampReadsAsAbsent) {
  struct Case {
    const char* value;  // JSON text of lastIssuedAt
    std::optional<std::string> loaded;
  } cases[] = {{R"("~")", std::nullopt},
               {R"("2030-01-01T00:00:00Z")", std::nullopt},
               {R"("2030-01-01T00:00:00.000Z~")", std::nullopt},
               {R"("")", std::nullopt},
               {"null", std::nullopt},
               {R"("2030-01-01T00:00:00.000Z")", "2030-01-01T00:00:00.000Z"}};
  for (const auto& c : cases) {
    t::TempDir tmp;
    const auto ota = tmp.path() / "ota";
    t::write_file(
        ota / "state.json",
        std::string(R"({"lastCheck": 42, "blacklist": ["4.11.0"], "lastIssuedAt": )") + c.value + "}");
    const State loaded = load_state(ota);
    EXPECT_EQ(loaded.last_issued_at, c.loaded) << c.value;
    EXPECT_EQ(loaded.last_check, 42u) << c.value << ": the rest of the state is kept";
    EXPECT_EQ(loaded.blacklist, std::vector<std::string>{"4.11.0"}) << c.value;
  }
}

// state.json is the program's own file: a link or a FIFO planted in its place reads as no state, at
// once, and the temporary file of a save is never written through a link.
TEST(StateStore, LinksAndSpecialFilesAreNeitherFollowedNorWaitedOn) {
  t::TempDir tmp;
  const auto ota = tmp.path() / "ota";
  t::write_file(tmp.path() / "elsewhere.json", write_state(sample_state()));
  stdfs::create_directories(ota);
  stdfs::create_symlink(tmp.path() / "elsewhere.json", ota / "state.json");
  EXPECT_EQ(load_state(ota), State{}) << "state.json is a link";

  stdfs::remove(ota / "state.json");
  ASSERT_EQ(::mkfifo((ota / "state.json").c_str(), 0600), 0);
  auto loaded = std::async(std::launch::async, [&] { return load_state(ota); });
  if (loaded.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "loading waits for a writer of the FIFO";
    ::close(::open((ota / "state.json").c_str(), O_WRONLY | O_NONBLOCK));
  }
  EXPECT_EQ(loaded.get(), State{}) << "state.json is a FIFO";
  stdfs::remove(ota / "state.json");

  t::LogRecorder logs;
  stdfs::create_symlink(tmp.path() / "elsewhere.json", ota / "state.json.tmp");
  save_state(ota, State{});
  EXPECT_EQ(logs.messages(), std::vector<std::string>{
                                 "OTA: cannot write state: Too many levels of symbolic links (os error 40)"});
  EXPECT_EQ(t::read_file(tmp.path() / "elsewhere.json"), write_state(sample_state()));
}

TEST(StateStore, SaveCreatesTheDirectoryAndRoundTrips) {
  t::TempDir tmp;
  t::LogRecorder logs;
  const auto ota = tmp.path() / "data" / "ota";
  save_state(ota, sample_state());
  EXPECT_EQ(load_state(ota), sample_state());
  EXPECT_EQ(t::read_file(ota / "state.json"), write_state(sample_state()));
  EXPECT_FALSE(stdfs::exists(ota / "state.json.tmp"));
  // A stale temporary file from an interrupted save is simply replaced.
  t::write_file(ota / "state.json.tmp", "garbage");
  State next = sample_state();
  next.last_check = 43;
  save_state(ota, next);
  EXPECT_EQ(load_state(ota), next);
  EXPECT_FALSE(stdfs::exists(ota / "state.json.tmp"));
  EXPECT_TRUE(logs.lines().empty());
}

// Read-only for whoever runs the test: a mode without write permission binds an ordinary user
// only, so root gets a tmpfs mounted read-only instead. Returns the error text a save then meets.
std::string make_read_only(const stdfs::path& dir) {
  if (::geteuid() != 0) {
    stdfs::permissions(dir, stdfs::perms::owner_read | stdfs::perms::owner_exec);
    return "Permission denied (os error 13)";
  }
  const std::string bytes = t::read_file(dir / "state.json");
  EXPECT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
  t::write_file(dir / "state.json", bytes);
  EXPECT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  return "Read-only file system (os error 30)";
}

// Each save that fails says so once, and a state file that was there stays as it was.
TEST(StateStore, EachFailedSaveIsLoggedOnceAndKeepsTheOldFile) {
  struct Case {
    const char* name;
    // Returns the OTA directory and the OS text the save meets.
    std::function<std::pair<stdfs::path, std::string>(const stdfs::path& root)> prepare;
    bool old_state_kept;
  } cases[] = {
      {"OTA directory is a file",
       [](const stdfs::path& root) {
         t::write_file(root / "ota", "not a directory");
         return std::pair{root / "ota", std::string("Not a directory (os error 20)")};
       },
       false},
      {"temporary file is a directory",
       [](const stdfs::path& root) {
         save_state(root / "ota", sample_state());
         stdfs::create_directories(root / "ota" / "state.json.tmp");
         return std::pair{root / "ota", std::string("Is a directory (os error 21)")};
       },
       true},
      {"rename fails: state.json is a directory",
       [](const stdfs::path& root) {
         stdfs::create_directories(root / "ota" / "state.json" / "x");
         return std::pair{root / "ota", std::string("Is a directory (os error 21)")};
       },
       false},
      {"read-only directory",
       [](const stdfs::path& root) {
         save_state(root / "ota", sample_state());
         return std::pair{root / "ota", make_read_only(root / "ota")};
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t::TempDir tmp;
    const auto [ota, os_text] = c.prepare(tmp.path());
    t::LogRecorder logs;
    State next = sample_state();
    next.last_check = 99;
    save_state(ota, next);
    save_state(ota, next);
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
      EXPECT_EQ(line.level, log::Level::Error);
      EXPECT_EQ(line.target, "trovana_plugin::ota");
      EXPECT_EQ(line.message, "OTA: cannot write state: " + os_text);
    }
    if (c.old_state_kept) {
      EXPECT_EQ(load_state(ota), sample_state());
    }
    if (::geteuid() == 0) (void)::umount2(ota.c_str(), MNT_DETACH);
  }
}

TEST(Prune, KeepsStateAndKeptBundlesAndRemovesTheRest) {
  t::TempDir tmp;
  t::LogRecorder logs;
  const auto ota = tmp.path() / "ota";
  t::write_file(ota / "4.12.0_b7" / "www" / "index.html", "kept");
  t::write_file(ota / "old" / "www" / "index.html", "old");
  t::write_file(ota / "state.json", "{}");
  t::write_file(ota / "state.json.tmp", "{");
  t::write_file(ota / ".staging-4.13.0" / "www" / "a.js", "a");
  t::write_file(ota / ".download-4.13.0.tar.gz", "partial");
  // Links: to a directory outside, to a file outside, and dangling. Only the links go.
  t::write_file(tmp.path() / "outside" / "keep.txt", "outside");
  stdfs::create_directory_symlink(tmp.path() / "outside", ota / "link-to-dir");
  stdfs::create_symlink(tmp.path() / "outside" / "keep.txt", ota / "link-to-file");
  stdfs::create_symlink(tmp.path() / "nowhere", ota / "dangling");

  prune(ota, {"4.12.0+b7"});

  std::set<std::string> left;
  for (const auto& e : stdfs::directory_iterator(ota)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"4.12.0_b7", "state.json"}));
  EXPECT_EQ(t::read_file(ota / "4.12.0_b7" / "www" / "index.html"), "kept");
  EXPECT_EQ(t::read_file(tmp.path() / "outside" / "keep.txt"), "outside");

  std::multiset<std::string> messages;
  for (const auto& l : logs.lines()) {
    EXPECT_EQ(l.level, log::Level::Info);
    EXPECT_EQ(l.target, "trovana_plugin::ota");
    messages.insert(l.message);
  }
  EXPECT_EQ(messages, (std::multiset<std::string>{
                          "OTA: removed old", "OTA: removed state.json.tmp", "OTA: removed .staging-4.13.0",
                          "OTA: removed .download-4.13.0.tar.gz", "OTA: removed link-to-dir",
                          "OTA: removed link-to-file", "OTA: removed dangling"}));
}

TEST(Prune, FailuresAreWarnedPerEntryAndTheRestGoesOn) {
  t::TempDir tmp;
  trovana::testing::FilePermissionsBind as_any_user;
  ASSERT_EQ(as_any_user.error(), "");
  t::LogRecorder logs;
  const auto ota = tmp.path() / "ota";
  t::write_file(ota / "stuck" / "www" / "index.html", "x");
  t::write_file(ota / "loose.txt", "x");
  stdfs::permissions(ota / "stuck" / "www", stdfs::perms::owner_read | stdfs::perms::owner_exec);

  prune(ota, {});

  EXPECT_FALSE(stdfs::exists(ota / "loose.txt"));
  EXPECT_TRUE(stdfs::exists(ota / "stuck" / "www" / "index.html"));
  auto all = logs.messages();
  EXPECT_EQ(std::set<std::string>(all.begin(), all.end()),
            (std::set<std::string>{"OTA: removed loose.txt",
                                   "OTA: cannot remove stuck: Permission denied (os error 13)"}));
  for (const auto& l : logs.lines()) {
    EXPECT_EQ(l.level, l.message.starts_with("OTA: cannot") ? log::Level::Warn : log::Level::Info);
  }
  // A missing directory is no error at all.
  logs.clear();
  prune(tmp.path() / "absent", {});
  EXPECT_TRUE(logs.lines().empty());
}

// What a start clears of interrupted work is all the kill-point sweep's leftover check looks for,
// and nothing else goes.
TEST(Prune, TransientPruneLeavesNothingTheLeftoverCheckFinds) {
  t::TempDir tmp;
  t::LogRecorder logs;
  const auto ota = tmp.path() / "ota";
  t::write_file(ota / "state.json", "{}");
  t::write_file(ota / "state.json.tmp", "{");
  t::write_file(ota / ".download-4.13.0.tar.gz", "partial");
  t::write_file(ota / ".staging-4.13.0" / "www" / "a.js", "a");
  t::write_file(ota / "4.12.0_b7" / "www" / "index.html", "kept");
  t::write_file(ota / ".lock", "");
  EXPECT_EQ(t::leftover_violations(t::inspect_ota_dir(ota, "")),
            std::vector<std::string>{"left after the start: .download-4.13.0.tar.gz, .staging-4.13.0, state.json.tmp"});

  prune_transient(ota);

  EXPECT_EQ(t::leftover_violations(t::inspect_ota_dir(ota, "")), std::vector<std::string>{});
  EXPECT_EQ(t::inspect_ota_dir(ota, "").entries, (std::vector<std::string>{".lock", "4.12.0_b7", "state.json"}));
  EXPECT_EQ(t::read_file(ota / "4.12.0_b7" / "www" / "index.html"), "kept");
}

TEST(Prune, KeepListComesFromActivePreviousAndPendingBundle) {
  State s;
  s.active = Slot{"1.0.0+a", "c", false, 0};
  s.previous = Slot{"0.9.0", "c", true, 0};
  s.pending = Pending{Slot{"1.1.0", "c", false, 0}};
  EXPECT_EQ(versions_in_use(s), (std::set<std::string>{"1.0.0+a", "0.9.0", "1.1.0"}));
  s.pending = Pending{PendingEmbedded{}};
  EXPECT_EQ(versions_in_use(s), (std::set<std::string>{"1.0.0+a", "0.9.0"}));
  EXPECT_TRUE(versions_in_use(State{}).empty());
}

}  // namespace
}  // namespace trovana::ota

namespace trovana::ota {
namespace {

// Whether a process running as `uid` can open `path` read-only, which is all flock needs.
bool opens_as(uid_t uid, const stdfs::path& path) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ::_exit(fd >= 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// No other local user can open the data directory, the OTA directory or its lock file, so no one
// can hold a lock that stops this user's updates: whoever makes them first, and when found wider.
TEST(OtaDirPermissions, TheDirectoriesAndTheLockAreTheUsersAlone) {
  const mode_t old_umask = ::umask(022);
  struct Case {
    std::string what;
    std::optional<mode_t> found;  // the modes of both directories and the lock file before, if they exist
    bool by_lock;                 // made by the lock of a start, else by a save
  };
  const Case cases[] = {
      {"fresh, by the start's lock", std::nullopt, true},
      {"fresh, by a save", std::nullopt, false},
      {"found open to all", 0777, true},
      {"found readable by all", 0755, true},
      {"found readable by all, saved", 0755, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    t::TempDir tmp;
    // A temporary directory that others may pass through, as a home directory often is.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const auto data = tmp.path() / "dev.quillmark.trovana.global";
    const auto ota = ota_dir_of(data);
    if (c.found) {
      stdfs::create_directories(ota);
      t::write_file(ota / kUseLockFile, "");
      for (const auto& p : {data, ota, ota / std::string(kUseLockFile)})
        ASSERT_EQ(::chmod(p.c_str(), *c.found), 0);
    }
    std::shared_ptr<OtaDirLock> lock;
    if (c.by_lock) {
      lock = OtaDirLock::of(ota);
      EXPECT_TRUE(lock->owner());
      EXPECT_EQ(mode_of(ota / kUseLockFile), 0600u);
    } else {
      ASSERT_TRUE(try_save_state(ota, sample_state()));
    }
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(ota), 0700u);
    EXPECT_EQ(mode_of(tmp.path()), 0755u);
    if (::geteuid() == 0) {
      // "nobody" reaches the temporary directory but neither directory nor the lock file.
      EXPECT_TRUE(opens_as(65534, tmp.path()));
      EXPECT_FALSE(opens_as(65534, data));
      EXPECT_FALSE(opens_as(65534, ota));
      EXPECT_FALSE(opens_as(65534, ota / kUseLockFile));
    }
  }
  ::umask(old_umask);
}

}  // namespace
}  // namespace trovana::ota
