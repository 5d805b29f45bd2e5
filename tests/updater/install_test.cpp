#include "updater/install.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fixture.hpp"

namespace trovana::updater {
namespace {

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
  stdfs::path temp = dir / "tmp";
  explicit Target(mode_t mode = 0755) {
    write_file(path, kOld);
    ::chmod(path.c_str(), mode);
    stdfs::create_directories(temp);
  }
};

TEST(InstallAppImage, ReplacesTheFileKeepingItsPermissions) {
  for (mode_t mode : {mode_t{0755}, mode_t{0700}, mode_t{0555}}) {
    Target t(mode);
    auto ok = install_appimage(t.path, kNew, {t.temp});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(read_file(t.path), kNew);
    EXPECT_EQ(mode_of(t.path), mode);
    EXPECT_EQ(entries(t.temp), 0u) << "temporary directory left behind";
    EXPECT_EQ(entries(t.dir.path()), 2u);  // the AppImage and the candidate directory
  }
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
    auto ok = install_appimage(t.path, release, {t.temp});
    ASSERT_TRUE(ok) << c.name << ": " << ok.error();
    EXPECT_EQ(read_file(t.path), c.expected) << c.name;
    EXPECT_EQ(mode_of(t.path), 0755u) << c.name;
    EXPECT_EQ(entries(t.temp), 0u) << c.name;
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
    auto ok = install_appimage(t.path, c.release, {t.temp});
    ASSERT_FALSE(ok) << c.name;
    EXPECT_TRUE(ok.error().starts_with(c.message_start)) << c.name << ": " << ok.error();
    EXPECT_EQ(read_file(t.path), kOld) << c.name;
    EXPECT_EQ(mode_of(t.path), 0755u) << c.name;
    EXPECT_EQ(entries(t.temp), 0u) << c.name;
  }
}

TEST(InstallAppImage, MissingTargetFailsWithItsPath) {
  TempDir dir;
  auto ok = install_appimage(dir / "gone.AppImage", kNew, {dir.path()});
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error(), (dir / "gone.AppImage").string() + ": No such file or directory (os error 2)");
  EXPECT_FALSE(stdfs::exists(dir / "gone.AppImage"));
}

TEST(InstallAppImage, SkipsCandidatesThatCannotHoldADirectory) {
  Target t;
  auto ok = install_appimage(t.path, kNew, {t.dir / "missing-cache", t.temp});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(read_file(t.path), kNew);
  EXPECT_FALSE(stdfs::exists(t.dir / "missing-cache"));

  Target u;
  auto none = install_appimage(u.path, kNew, {u.dir / "missing"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().starts_with("cannot create a temporary directory in ")) << none.error();
  EXPECT_EQ(read_file(u.path), kOld);
}

TEST(InstallAppImage, DefaultCandidatesEndWithTheAppImageDirectory) {
  const auto c = default_temp_candidates("/opt/apps/Trovana.AppImage");
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c.front(), stdfs::temp_directory_path());
  EXPECT_EQ(c.back(), stdfs::path("/opt/apps"));
}

// A tmpfs of its own: another file system than the system's temporary directory.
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

TEST(InstallAppImage, TargetOnAnotherFileSystemUsesItsOwnDirectory) {
  TempDir outer;
  TmpfsMount mnt(outer / "mnt");
  if (!mnt.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << mnt.error();
  const stdfs::path target = outer / "mnt" / "Trovana.AppImage";
  write_file(target, kOld);
  ::chmod(target.c_str(), 0755);
  const stdfs::path cache = outer / "cache";
  stdfs::create_directories(cache);

  // Temporary and cache directories both elsewhere: the AppImage's directory is used.
  auto ok = install_appimage(target, kNew, {stdfs::temp_directory_path(), cache, target.parent_path()});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(read_file(target), kNew);
  EXPECT_EQ(mode_of(target), 0755u);
  EXPECT_EQ(entries(target.parent_path()), 1u);
  EXPECT_EQ(entries(cache), 0u);

  // No candidate on the AppImage's file system.
  write_file(target, kOld);
  auto none = install_appimage(target, kNew, {stdfs::temp_directory_path(), cache});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), kNotSameMount);
  EXPECT_EQ(read_file(target), kOld);
  EXPECT_EQ(entries(cache), 0u);
}

TEST(InstallAppImage, FullDiskLeavesTheOldFile) {
  TempDir outer;
  TmpfsMount mnt(outer / "mnt", "size=64k");
  if (!mnt.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << mnt.error();
  const stdfs::path target = outer / "mnt" / "Trovana.AppImage";
  write_file(target, kOld);
  ::chmod(target.c_str(), 0755);
  auto ok = install_appimage(target, std::string(1 << 20, 'x'), {target.parent_path()});
  ASSERT_FALSE(ok);
  EXPECT_NE(ok.error().find("No space left on device"), std::string::npos) << ok.error();
  EXPECT_EQ(read_file(target), kOld);
  EXPECT_EQ(mode_of(target), 0755u);
  EXPECT_EQ(entries(target.parent_path()), 1u);
}

}  // namespace
}  // namespace trovana::updater
