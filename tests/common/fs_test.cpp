#include "common/fs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace trovana::fs {
namespace {

using trovana::testing::TempDir;

std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const stdfs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << p;
}

std::set<std::string> names_in(const stdfs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::string random_bytes(std::mt19937& rng, std::size_t n) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(byte(rng));
  return s;
}

// Runs `body` in a child process and returns its exit status: 0 when write_file_atomic reported
// success, 1 when it reported a failure. Limits set in the child stay there.
int in_child(const std::function<Status()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const Status st = body();
    ::_exit(st ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(WriteFileAtomic, ReplacesTheContentAndLeavesOnlyThePath) {
  TempDir dir;
  const auto path = dir / "state.json", tmp = dir / "state.json.tmp";
  for (const std::string& bytes : {std::string("first"), std::string(), std::string(200000, 'x'), std::string("z")}) {
    auto st = write_file_atomic(path, tmp, bytes);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(slurp(path), bytes);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"});
  }
  // A scratch file left by a crash (longer than the new content) does not leak into the result.
  put(tmp, std::string(5000, 'L'));
  ASSERT_TRUE(write_file_atomic(path, tmp, "short"));
  EXPECT_EQ(slurp(path), "short");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"});
}

// Whatever step fails, the path keeps its old bytes and no scratch file stays beside it. A write
// that runs out of room at any byte is made with a file size limit in a child process: the kernel
// then refuses the write at exactly that offset (EFBIG), as a full disk would.
TEST(WriteFileAtomic, AFailureAtAnyByteLeavesTheOldContentAndNoScratchFile) {
  std::mt19937 rng(20261213);
  for (int round = 0; round < 40; ++round) {
    TempDir dir;
    const auto path = dir / "settings.json", tmp = dir / "settings.json.tmp";
    const std::string old_bytes = random_bytes(rng, std::uniform_int_distribution<std::size_t>(0, 3000)(rng));
    const std::string new_bytes = random_bytes(rng, std::uniform_int_distribution<std::size_t>(1, 200000)(rng));
    put(path, old_bytes);
    const auto limit = std::uniform_int_distribution<rlim_t>(0, new_bytes.size() - 1)(rng);
    SCOPED_TRACE("round " + std::to_string(round) + ": " + std::to_string(new_bytes.size()) +
                 " bytes, refused from byte " + std::to_string(limit));
    const int code = in_child([&] {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit r{limit, limit};
      if (::setrlimit(RLIMIT_FSIZE, &r) != 0) ::_exit(3);
      return write_file_atomic(path, tmp, new_bytes);
    });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(slurp(path), old_bytes);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"settings.json"});
  }
}

TEST(WriteFileAtomic, OtherFailingStepsLeaveNothingBeside) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> prepare;
    std::string path, tmp;
    std::set<std::string> after;
  } cases[] = {
      // The rename fails: a directory with entries cannot be replaced by a file.
      {"the path is a directory", [](const TempDir& d) {
         stdfs::create_directories(d / "target" / "inner");
       },
       "target", "target.tmp", {"target"}},
      // The scratch file cannot be made.
      {"the scratch directory is missing", [](const TempDir&) {}, "target", "missing/target.tmp", {}},
      {"the path's directory is missing", [](const TempDir&) {}, "missing/target", "target.tmp", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.prepare(dir);
    auto st = write_file_atomic(dir / c.path, dir / c.tmp, "new content");
    EXPECT_FALSE(st);
    EXPECT_EQ(names_in(dir.path()), c.after);
  }
}

// A process killed at any moment of a replacement leaves one whole content at the path: the one
// before or the one being written, never a mixture or a cut. The next replacement works and
// takes the scratch file with it.
TEST(WriteFileAtomic, AKilledWriterLeavesOneWholeContent) {
  std::mt19937 rng(1213);
  TempDir dir;
  const auto path = dir / "store.json", tmp = dir / "store.json.tmp";
  const std::string contents[] = {std::string(300000, 'a'), std::string(170000, 'b') + "end",
                                  std::string(50000, 'c')};
  ASSERT_TRUE(write_file_atomic(path, tmp, contents[2]));
  for (int round = 0; round < 30; ++round) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      for (std::size_t i = 0;; ++i) (void)write_file_atomic(path, tmp, contents[i % 2]);
    }
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string now = slurp(path);
    EXPECT_TRUE(now == contents[0] || now == contents[1] || now == contents[2])
        << "round " << round << ": " << now.size() << " bytes of a mixture";
  }
  ASSERT_TRUE(write_file_atomic(path, tmp, "after"));
  EXPECT_EQ(slurp(path), "after");
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"store.json"});
}

// Directory helpers checked against what the kernel reports: modes by stat, flushes on file systems
// that cannot flush a directory.
mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets the umask for one scope.
struct Umask {
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
  mode_t old;
};

TEST(FsDirs, SyncDirFlushesWhatCanBeFlushedAndReportsWhatCannotBeOpened) {
  trovana::testing::TempDir tmp;
  struct Case {
    stdfs::path dir;
    bool ok;
  };
  const Case cases[] = {
      {tmp.path(), true},
      // proc answers EINVAL to a directory fsync: it holds nothing to flush.
      {"/proc/self", true},
      {tmp.path() / "missing", false},
      {"/proc/self/status", false},  // not a directory
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir.string());
    auto st = sync_dir(c.dir);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error());
    if (!st) {
      EXPECT_TRUE(st.error().starts_with(c.dir.string() + ": ")) << st.error();
    }
  }
}

TEST(FsDirs, PrivateDirectoriesAreMadeAndKeptForTheOwnerAlone) {
  Umask umask(022);
  struct Case {
    std::string what;
    std::optional<mode_t> existing;  // the directory's mode before, when it exists
    mode_t expected;
  };
  const Case cases[] = {
      {"new", std::nullopt, 0700},
      {"found open to everyone", 0777, 0700},
      {"found readable by others", 0755, 0700},
      {"found with the set-group-id bit", 02750, 02700},
      {"found private", 0700, 0700},
      {"found narrower", 0500, 0500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    trovana::testing::TempDir tmp;
    const stdfs::path dir = tmp.path() / "parent" / "dir";
    if (c.existing) {
      stdfs::create_directories(dir);
      ASSERT_EQ(::chmod(dir.c_str(), *c.existing), 0);
    }
    auto st = create_private_dir(dir);
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(mode_of(dir), c.expected);
    // Parents are the process's ordinary directories.
    EXPECT_EQ(mode_of(tmp.path() / "parent"), 0755u);
  }
}

TEST(FsDirs, APrivateDirectoryThatCannotBeMadeIsAnError) {
  trovana::testing::TempDir tmp;
  std::FILE* f = std::fopen((tmp.path() / "file").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_FALSE(create_private_dir(tmp.path() / "file" / "dir"));
  EXPECT_FALSE(create_private_dir(tmp.path() / "file"));
}

}  // namespace
}  // namespace trovana::fs
