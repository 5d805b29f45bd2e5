#include "updater/install.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "common/fs.hpp"
#include "fixture.hpp"
#include "support/privileges.hpp"
#include "support/scoped_env.hpp"

namespace trovana::updater {
namespace {

using test::DirectoryEvents;
using test::read_file;
using test::TempDir;
using test::write_file;
namespace stdfs = std::filesystem;

constexpr std::string_view kOld = "old AppImage 1.58.0";
constexpr std::string_view kNew =
    "\x7f"
    "ELF new AppImage 1.59.0 \x00\x01\x02 with binary bytes";

mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::size_t entries(const stdfs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(dir)) ++n;
  return n;
}

// A gzip-compressed tar archive made by the tar tool from `files` (name -> content), in that order.
std::string make_tar_gz(const TempDir& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  const stdfs::path root = dir / "tar-root";
  stdfs::create_directories(root);
  std::string names;
  for (const auto& [name, content] : files) {
    stdfs::create_directories((root / name).parent_path());
    write_file(root / name, content);
    names += " '" + name + "'";
  }
  const stdfs::path out = dir / "release.tar.gz";
  EXPECT_EQ(test::run("tar -czf '" + out.string() + "' -C '" + root.string() + "'" + names), 0);
  stdfs::remove_all(root);
  return read_file(out);
}

struct Target {
  TempDir dir;
  stdfs::path path = dir / "Trovana_Global.AppImage";
  explicit Target(mode_t mode = 0755) {
    write_file(path, kOld);
    ::chmod(path.c_str(), mode);
  }
};

using Events = std::vector<std::string>;
const Events kOneRename = {"create temp1", "rename temp1 -> target"};
const Events kTempRemoved = {"create temp1", "delete temp1"};

TEST(InstallAppImage, ReplacesTheFileKeepingItsPermissions) {
  for (mode_t mode : {mode_t{0755}, mode_t{0700}, mode_t{0555}}) {
    Target t(mode);
    auto ok = install_appimage(t.path, kNew);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(read_file(t.path), kNew);
    EXPECT_EQ(mode_of(t.path), mode);
    EXPECT_EQ(entries(t.dir.path()), 1u) << "temporary file left behind";
  }
  // A name at the file system's limit leaves no room to be part of the temporary name.
  TempDir dir;
  const stdfs::path longest = dir / (std::string(255 - 9, 'T') + ".AppImage");
  write_file(longest, kOld);
  auto ok = install_appimage(longest, kNew);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(read_file(longest), kNew);
  EXPECT_EQ(entries(dir.path()), 1u);
}

// The path must never be without a program: the old file is not moved away first, and the new one
// arrives by one rename within the directory, which replaces the old one in a single step.
TEST(InstallAppImage, TheNewFileReplacesTheOldOneInOneRename) {
  Target t;
  const ino_t old_inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(t.path.c_str(), &st), 0);
    return st.st_ino;
  }();
  DirectoryEvents events(t.dir.path(), t.path.filename());
  auto ok = install_appimage(t.path, kNew);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(events.take(), kOneRename);
  struct stat now {};
  ASSERT_EQ(::stat(t.path.c_str(), &now), 0);
  EXPECT_NE(now.st_ino, old_inode) << "the old file was rewritten in place";
  EXPECT_EQ(read_file(t.path), kNew);
}

TEST(InstallAppImage, TakesTheFirstAppImageMemberOfAGzipTarRelease) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string expected;
  } cases[] = {
      {"single member", {{"Trovana_1.59.0_amd64.AppImage", std::string(kNew)}}, std::string(kNew)},
      {"after other files",
       {{"README.txt", "read me"}, {"sub/Trovana.AppImage", "nested"}, {"b.AppImage", "second"}},
       "nested"},
      {"large member",
       {{"big.AppImage", std::string(300000, 'z') + "end"}},
       std::string(300000, 'z') + "end"},
      {"extension is case-sensitive", {{"x.appimage", "lower"}, {"y.AppImage", "upper"}}, "upper"},
  };
  for (const auto& c : cases) {
    Target t;
    const std::string release = make_tar_gz(t.dir, c.files);
    ASSERT_EQ(release.substr(0, 3), "\x1f\x8b\x08") << c.name;
    DirectoryEvents events(t.dir.path(), t.path.filename());
    auto ok = install_appimage(t.path, release);
    ASSERT_TRUE(ok) << c.name << ": " << ok.error();
    EXPECT_EQ(read_file(t.path), c.expected) << c.name;
    EXPECT_EQ(mode_of(t.path), 0755u) << c.name;
    EXPECT_EQ(events.take(), kOneRename) << c.name;
  }
}

TEST(InstallAppImage, FailuresLeaveTheOldFileInPlace) {
  Target probe;
  const std::string good_tar = make_tar_gz(probe.dir, {{"Trovana.AppImage", std::string(kNew)}});
  struct Case {
    const char* name;
    std::string release;
    std::string message_start;
  } cases[] = {
      {"archive without AppImage",
       make_tar_gz(probe.dir, {{"README.txt", "x"}, {"Trovana.AppImage.zsync", "y"}}),
       std::string(kNoBinaryInArchive)},
      {"truncated archive", good_tar.substr(0, good_tar.size() / 2), "cannot read the release archive: "},
      {"gzip of something else",
       [&] {
         Target other;
         write_file(other.dir / "plain", "not a tar archive at all");
         EXPECT_EQ(test::run("gzip -n '" + (other.dir / "plain").string() + "'"), 0);
         return read_file(other.dir / "plain.gz");
       }(),
       "cannot read the release archive: "},
  };
  for (const auto& c : cases) {
    Target t;
    DirectoryEvents events(t.dir.path(), t.path.filename());
    auto ok = install_appimage(t.path, c.release);
    ASSERT_FALSE(ok) << c.name;
    EXPECT_TRUE(ok.error().starts_with(c.message_start)) << c.name << ": " << ok.error();
    EXPECT_EQ(read_file(t.path), kOld) << c.name;
    EXPECT_EQ(mode_of(t.path), 0755u) << c.name;
    EXPECT_EQ(events.take(), kTempRemoved) << c.name;
    EXPECT_EQ(entries(t.dir.path()), 1u) << c.name;
  }
}

TEST(InstallAppImage, MissingTargetFailsWithItsPath) {
  TempDir dir;
  auto ok = install_appimage(dir / "gone.AppImage", kNew);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error(), (dir / "gone.AppImage").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(entries(dir.path()), 0u);
}

// A tmpfs of its own: another file system than the system's temporary directory. Mounting needs
// root; other users run these tests as root of a user namespace of their own.
class TmpfsMount {
 public:
  explicit TmpfsMount(const stdfs::path& where, const char* options = "size=4m") : where_(where) {
    stdfs::create_directories(where);
    if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~TmpfsMount() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  [[nodiscard]] bool mounted() const { return mounted_; }
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  stdfs::path where_;
  bool mounted_ = false;
  std::string error_;
};

// The AppImage on a tmpfs of its own, another file system than the temporary and cache
// directories: the new file is made beside the AppImage only, and a directory that takes no new
// file (read-only even for root) or runs out of room leaves the old file and nothing else.
TEST(InstallAppImage, OnItsOwnFileSystem) {
  if (trovana::testing::rerun_as_namespace_root()) return;
  struct Case {
    const char* name;
    const char* options;
    bool read_only;
    std::size_t release_size;
    std::string error;  // empty: the install succeeds; else a part of the error text
    Events events;
  } cases[] = {
      {"room enough", "size=4m", false, kNew.size(), "", kOneRename},
      {"read-only", "size=4m", true, kNew.size(), "cannot create a temporary file in {dir}: " + fs::os_error(EROFS),
       {}},
      {"full", "size=64k", false, 1 << 20, ": " + fs::os_error(ENOSPC), kTempRemoved},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir outer;
    TmpfsMount mnt(outer / "mnt", c.options);
    ASSERT_TRUE(mnt.mounted()) << "cannot mount a tmpfs: " << mnt.error();
    const stdfs::path dir = outer / "mnt", target = dir / "Trovana.AppImage";
    write_file(target, kOld);
    ::chmod(target.c_str(), 0755);
    if (c.read_only) {
      ASSERT_EQ(::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    }
    const stdfs::path cache = outer / "cache", tmp = outer / "tmp";
    stdfs::create_directories(cache);
    stdfs::create_directories(tmp);
    trovana::testing::ScopedEnv env;
    env.set("XDG_CACHE_HOME", cache.string());
    env.set("TMPDIR", tmp.string());

    const std::string release = c.release_size == kNew.size() ? std::string(kNew) : std::string(c.release_size, 'x');
    DirectoryEvents events(dir, target.filename());
    auto ok = install_appimage(target, release);
    std::string error = c.error;
    if (auto at = error.find("{dir}"); at != std::string::npos) error.replace(at, 5, dir.string());
    if (error.empty()) {
      ASSERT_TRUE(ok) << ok.error();
      EXPECT_EQ(read_file(target), release);
    } else {
      ASSERT_FALSE(ok);
      EXPECT_NE(ok.error().find(error), std::string::npos) << ok.error();
      EXPECT_EQ(read_file(target), kOld);
    }
    EXPECT_EQ(mode_of(target), 0755u);
    EXPECT_EQ(events.take(), c.events);
    EXPECT_EQ(entries(dir), 1u);
    EXPECT_EQ(entries(cache), 0u);
    EXPECT_EQ(entries(tmp), 0u);
  }
}

}  // namespace
}  // namespace trovana::updater
