#include "updater/install.hpp"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <string>
#include <vector>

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

namespace trovana::updater {
namespace {

// A process of its own that stages a release beside `target` and then waits, holding it, until it
// is killed; returns its pid once the file exists. With `clean_on_signals` it installs the
// program's handlers that remove its partial release when a signal ends it.
pid_t stage_in_child(const stdfs::path& target, bool clean_on_signals = false) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    if (clean_on_signals) remove_unfinished_releases_on_signals();
    auto staged = StagedRelease::create_beside(target);
    if (!staged || !staged->append("half a release")) ::_exit(1);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c;
  const bool ok = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (!ok) {
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

std::vector<std::string> names_in(const stdfs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A release staged by a process that was killed mid-download is removed by the next tidy-up; one
// that a live process (or this one) holds, and files that only look alike, stay.
TEST(AbandonedReleases, OnlyUnheldStagedFilesOfThisUserAreRemoved) {
  TempDir dir;
  const stdfs::path target = dir / "Trovana.AppImage";
  write_file(target, kOld);
  TempDir elsewhere;
  write_file(elsewhere / "victim", "not ours to remove");

  const pid_t killed = stage_in_child(target);
  ASSERT_GT(killed, 0);
  ::kill(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);
  const auto killed_names = names_in(dir.path());
  ASSERT_EQ(killed_names.size(), 2u);
  const std::string killed_name = killed_names[0];  // the dot sorts first
  ASSERT_TRUE(killed_name.starts_with(".Trovana.AppImage.update-")) << killed_name;
  const pid_t alive = stage_in_child(target);
  ASSERT_GT(alive, 0);
  auto own = StagedRelease::create_beside(target);
  ASSERT_TRUE(own) << own.error();
  const std::vector<std::string> staged_by_processes = [&] {
    std::vector<std::string> v;
    for (const auto& n : names_in(dir.path()))
      if (n.starts_with(".Trovana.AppImage.update-")) v.push_back(n);
    return v;
  }();
  ASSERT_EQ(staged_by_processes.size(), 3u);

  // Look-alikes: another AppImage's file, a wrong suffix, a link, a directory, a FIFO.
  write_file(dir / ".Other.AppImage.update-abc123", "x");
  write_file(dir / ".Trovana.AppImage.update-abc12", "x");
  write_file(dir / ".Trovana.AppImage.update-abc1234", "x");
  write_file(dir / "Trovana.AppImage.update-abc123", "x");
  stdfs::create_symlink(elsewhere / "victim", dir / ".Trovana.AppImage.update-link00");
  stdfs::create_directory(dir / ".Trovana.AppImage.update-dir000");
  ASSERT_EQ(::mkfifo((dir / ".Trovana.AppImage.update-fifo00").c_str(), 0600), 0);
  // Left by a process that ended without writing a byte.
  write_file(dir / ".Trovana.AppImage.update-Zz09aB", "");
  const auto before = names_in(dir.path());

  EXPECT_EQ(remove_abandoned_releases(target), 2u);
  auto after = names_in(dir.path());
  std::vector<std::string> gone;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
  // The killed process's file and the empty one; neither the live process's nor this one's.
  std::vector<std::string> expected{killed_name, ".Trovana.AppImage.update-Zz09aB"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(gone, expected);
  EXPECT_TRUE(stdfs::exists(own->path()));
  EXPECT_EQ(read_file(elsewhere / "victim"), "not ours to remove");
  EXPECT_EQ(read_file(target), kOld);

  // Once the live process is gone as well, its file goes at the next tidy-up.
  ::kill(alive, SIGKILL);
  ::waitpid(alive, nullptr, 0);
  EXPECT_EQ(remove_abandoned_releases(target), 1u);
  EXPECT_TRUE(stdfs::exists(own->path()));
  EXPECT_EQ(names_in(dir.path()).size(), before.size() - 3);
}

// The program's exit ends without unwinding the download's thread: what it staged is removed by
// name, and dropping the staged release afterwards is harmless.
TEST(AbandonedReleases, UnfinishedReleasesGoAtExit) {
  TempDir dir;
  const stdfs::path target = dir / "Trovana.AppImage";
  write_file(target, kOld);
  auto a = StagedRelease::create_beside(target);
  auto b = StagedRelease::create_beside(target);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->append("partial"));
  EXPECT_EQ(entries(dir.path()), 3u);
  remove_unfinished_releases();
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"Trovana.AppImage"});
  a = fail("dropped");
  b = fail("dropped");
  // An installed release is no longer this process's to remove.
  auto c = StagedRelease::create_beside(target);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->append(kNew));
  ASSERT_TRUE(install_appimage(target, std::move(*c)));
  remove_unfinished_releases();
  EXPECT_EQ(read_file(target), kNew);
  EXPECT_EQ(entries(dir.path()), 1u);
}

// Ended by a signal mid-download (a logout, Ctrl+C in the terminal), the process removes its partial
// release and still ends by that signal; a signal it was told to ignore stays ignored.
TEST(AbandonedReleases, AnEndingSignalRemovesThePartialRelease) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    TempDir dir;
    const stdfs::path target = dir / "Trovana.AppImage";
    write_file(target, kOld);
    const pid_t pid = stage_in_child(target, true);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(entries(dir.path()), 2u);
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"Trovana.AppImage"});
  }
  // Ignored before (as nohup does with SIGHUP): still ignored, the download goes on.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGHUP, SIG_IGN);
    remove_unfinished_releases_on_signals();
    ::raise(SIGHUP);
    ::_exit(7);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(Replaceable, TheAppImagesFolderMustTakeANewFile) {
  TempDir dir;
  write_file(dir / "Trovana.AppImage", kOld);
  EXPECT_TRUE(check_replaceable(dir / "Trovana.AppImage"));
  auto missing = check_replaceable(dir / "gone" / "Trovana.AppImage");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (dir / "gone").string() + ": " + fs::os_error(ENOENT));

  // A folder of other users (mode 0555 is enough for anyone but root).
  if (::geteuid() != 0) {
    TempDir locked;
    write_file(locked / "Trovana.AppImage", kOld);
    ::chmod(locked.path().c_str(), 0555);
    auto r = check_replaceable(locked / "Trovana.AppImage");
    ::chmod(locked.path().c_str(), 0755);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "cannot write to " + locked.path().string() + ": " + fs::os_error(EACCES));
  }

  // A read-only file system stops root as well.
  TempDir outer;
  TmpfsMount mnt(outer / "mnt");
  if (!mnt.mounted()) GTEST_SKIP() << "cannot mount a tmpfs (needs root): " << mnt.error();
  write_file(outer / "mnt" / "Trovana.AppImage", kOld);
  EXPECT_TRUE(check_replaceable(outer / "mnt" / "Trovana.AppImage"));
  ASSERT_EQ(::mount(nullptr, (outer / "mnt").c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  auto ro = check_replaceable(outer / "mnt" / "Trovana.AppImage");
  ASSERT_FALSE(ro);
  EXPECT_EQ(ro.error(), "cannot write to " + (outer / "mnt").string() + ": " + fs::os_error(EROFS));
}

}  // namespace
}  // namespace trovana::updater
