// Directory helpers checked against what the kernel reports: modes by stat, flushes on file systems
// that cannot flush a directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "common/fs.hpp"
#include "support/temp_dir.hpp"

namespace trovana::fs {
namespace {

namespace stdfs = std::filesystem;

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
