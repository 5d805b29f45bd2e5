// The AppImage runtime, checked from the outside: a small AppDir is packed with the real mksquashfs,
// appended to the runtime, and the result is read by libappimage and unsquashfs (readers written by
// others) and run the ways a user runs it. Every run gets its own XDG_RUNTIME_DIR, so "nothing left
// behind" is checked exactly, without racing other programs' files in /tmp.
#include <appimage/appimage.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern "C" {
#include "util.h"
}

namespace fs = std::filesystem;
using trovana::testing::TempDir;

namespace {

// Prints what it received; the APPRUN_* variables steer how it ends.
constexpr const char* kAppRun = R"sh(#!/bin/sh
for a in "$@"; do echo "arg=$a"; done
echo "APPIMAGE=$APPIMAGE"
echo "APPDIR=$APPDIR"
echo "ARGV0=$ARGV0"
echo "OWD=$OWD"
echo "PWD=$(pwd)"
echo "dollar0=$0"
echo "content=$(cat "$APPDIR/usr/share/doc/hello.txt")"
if [ -n "$APPRUN_WAIT" ]; then
  # Short foreground sleeps: a background one could outlive AppRun and hold the output pipe open.
  trap 'echo got-TERM; exit 7' TERM
  echo ready
  while :; do sleep 0.1; done
fi
[ -n "$APPRUN_KILL_SELF" ] && kill -USR1 $$
exit ${APPRUN_EXIT:-0}
)sh";

// Reads the whole file as raw bytes. A file that cannot be opened leaves the stream failed, so the
// iterator range is empty and the result is an empty string rather than an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Parent directories are created first, and the mode is set explicitly after writing, so the final
// permissions do not depend on the umask.
void write_file(const fs::path& p, const std::string& content, fs::perms mode) {
  fs::create_directories(p.parent_path());
  // The temporary stream is destroyed at the end of this statement, so the content is flushed and
  // closed before the permissions change. A mode without write permission therefore cannot block
  // the write.
  std::ofstream(p, std::ios::binary) << content;
  fs::permissions(p, mode);
}

// Holds the raw waitpid status together with everything the child printed. The status stays -1
// until the child has been waited for.
struct Result {
  int status = -1;
  std::string out, err;
  // A child killed by a signal never matches any code, because WIFEXITED is false for it.
  [[nodiscard]] bool exited_with(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
};

// argv[0] is handed to execve as a path, with no PATH search. env becomes the child's entire
// environment. When uid is set, the child drops to that uid and to the group with the same number.
struct RunOptions {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  fs::path cwd = "/";
  std::optional<uid_t> uid;
};

// Starts a program with exactly the given environment; the caller reads its pipes.
struct Process {
  // pid is -1 and both fds are -1 until start fills them. out and err are the read ends of the
  // child's stdout and stderr pipes, and the caller must close them.
  pid_t pid = -1;
  int out = -1, err = -1;
};

Process start(const RunOptions& o) {
  int out[2], err[2];
  // O_CLOEXEC on all four ends means the child keeps only the copies that dup2 makes, which become
  // fds 1 and 2.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // All strings and pointer arrays are built before fork, so the child does only dup2, chdir, the
  // id changes and execve. The char* arrays point into o.argv and env_strings, which stay alive
  // until execve copies them.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : o.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
  for (auto& e : env_strings) envp.push_back(e.data());
  argv.push_back(nullptr), envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    // The duplicates made by dup2 lose O_CLOEXEC, so they survive exec while the original pipe
    // ends close.
    dup2(out[1], 1), dup2(err[1], 2);
    // The codes 120, 121 and 122 tell apart where the child failed: changing directory, dropping
    // privileges, or exec.
    if (chdir(o.cwd.c_str()) != 0) _exit(120);
    // The order matters: setgroups and setgid need privilege, which setuid to a non-root id
    // removes. Clearing supplementary groups keeps the child from holding root's groups.
    if (o.uid && (setgroups(0, nullptr) != 0 || setgid(*o.uid) != 0 || setuid(*o.uid) != 0)) _exit(121);
    execve(argv[0], argv.data(), envp.data());
    _exit(122);
  }
  // The parent closes its write ends so that drain sees EOF once the child and every descendant
  // holding the pipe have exited or closed it.
  close(out[1]), close(err[1]);
  return {pid, out[0], err[0]};
}

std::string drain(int fd) {
  // Reads until EOF, or until the first read error, which ends the string early without reporting
  // it. Either way the fd is closed, so each fd may be drained only once.
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

Result run(const RunOptions& o) {
  // stderr is drained on a second thread while this thread drains stdout. If the child filled one
  // pipe while the test blocked on the other, both would wait forever. waitpid runs only after
  // both pipes report EOF.
  Process p = start(o);
  Result r;
  std::thread err_reader([&] { r.err = drain(p.err); });
  r.out = drain(p.out);
  err_reader.join();
  waitpid(p.pid, &r.status, 0);
  return r;
}

// Reads one line from fd (unbuffered, so the rest stays in the pipe for later).
std::string read_line(int fd) {
  // Returns the line without its newline. At EOF it returns whatever was read, which is empty if
  // nothing came; callers treat an empty line as the end of the output.
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

std::map<std::string, std::string> values(const std::string& out) {
  // Turns AppRun's KEY=value lines into a map, splitting at the first '=' so a value may itself
  // contain '='. For example, "OWD=/tmp/a=b" gives key "OWD" and value "/tmp/a=b". arg= lines are
  // skipped because args_seen reads those, and a repeated key keeps its last value.
  std::map<std::string, std::string> v;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos && line.compare(0, 4, "arg=") != 0)
      v[line.substr(0, eq)] = line.substr(eq + 1);
  return v;
}

std::vector<std::string> args_seen(const std::string& out) {
  // Keeps the arguments in order, including empty ones: the line "arg=" yields "".
  std::vector<std::string> args;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.compare(0, 4, "arg=") == 0) args.push_back(line.substr(4));
  return args;
}

bool mounted(const fs::path& dir) {
  // Each line of /proc/self/mounts starts with the device and the mount point. The rest of the
  // line is consumed so that the next iteration begins at a new line, and the mount point must
  // equal dir exactly.
  std::ifstream in("/proc/self/mounts");
  for (std::string dev, point, rest; in >> dev >> point && std::getline(in, rest);)
    if (point == dir.string()) return true;
  return false;
}

bool eventually(const std::function<bool()>& condition) {
  // Polls up to 100 times, 50 ms apart (about five seconds), then checks once more. A condition
  // that becomes true during the last sleep still counts.
  for (int i = 0; i < 100; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// Probed without the runtime, so a broken runtime fails these tests instead of skipping them.
std::optional<std::string> fuse_unavailable_reason() {
  // Returns why FUSE cannot be used, or nullopt if it can. Everyone must be able to open
  // /dev/fuse. A non-root user also needs fusermount3 at one of the two listed paths, and root
  // needs CAP_SYS_ADMIN among its effective capabilities.
  int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return std::string("/dev/fuse cannot be opened here: ") + strerror(errno);
  close(fd);
  if (geteuid() != 0)
    return fs::exists("/usr/bin/fusermount3") || fs::exists("/bin/fusermount3")
               ? std::nullopt
               : std::optional<std::string>("fusermount3 is not installed");
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.compare(0, 7, "CapEff:") == 0) {
      constexpr unsigned long long kCapSysAdmin = 1ull << 21;
      // CapEff is printed in hex, so it is parsed in base 16 and the CAP_SYS_ADMIN bit is tested.
      if (!(std::stoull(line.substr(7), nullptr, 16) & kCapSysAdmin)) return "root without CAP_SYS_ADMIN cannot mount";
    }
  return std::nullopt;
}

// Incompressible, so the image has data blocks to cut through.
std::string noise(size_t size) {
  // A fixed-seed xorshift, so every call with the same size returns the same bytes. Tests rebuild
  // the expected content by calling noise(300000) again instead of storing it. Each byte is the
  // low byte of the generator state.
  std::string s(size, '\0');
  uint32_t x = 2463534242u;
  for (char& c : s) x ^= x << 13, x ^= x >> 17, x ^= x << 5, c = static_cast<char>(x);
  return s;
}

// Compressible, and several SquashFS blocks long: reads cut through blocks that must be decompressed.
std::string fmt_line(char tag, size_t line) {
  return std::string(1, tag) + " line " + std::to_string(line) + " of the test library, with some repeated text\n";
}

std::string text_pages(size_t size, char tag) {
  std::string s;
  // Lines are appended until the size is reached and the result is cut back to exactly that size,
  // so the last line may be partial. The function is deterministic, so tests can regenerate the
  // expected bytes.
  for (size_t line = 0; s.size() < size; ++line) s += fmt_line(tag, line);
  s.resize(size);
  return s;
}

// Packs an AppDir with the real mksquashfs and appends it to the runtime.
void pack_appimage(const fs::path& appdir, const fs::path& file, const std::string& mksquashfs_args = "") {
  // The paths are single-quoted for the shell, but mksquashfs_args is spliced in unquoted, so a
  // caller can pass several options or its own quoting. The AppImage is the runtime's bytes
  // followed by the image's, so the image starts at an offset equal to the runtime's size.
  fs::path image = file;
  image += ".sqfs";
  std::string cmd = std::string(TROVANA_MKSQUASHFS) + " '" + appdir.string() + "' '" + image.string() +
                    "' -comp zstd -root-owned -noappend -quiet " + mksquashfs_args + " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  write_file(file, read_file(TROVANA_APPIMAGE_RUNTIME) + read_file(image), fs::perms(0755));
}

// The share of a file's pages that are in the page cache (mapping a file faults nothing in).
double resident_share(const fs::path& p) {
  // Returns a value from 0.0 to 1.0, or -1 if the open, mmap or mincore call fails. An empty file
  // also gives -1, because mmap rejects a length of zero.
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  fstat(fd, &st);
  void* map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
  // The mapping stays valid after the fd is closed.
  close(fd);
  if (map == MAP_FAILED) return -1;
  // The page count is rounded up. A 3 MiB file with 4096-byte pages gives 768 pages, and a
  // 5000-byte file gives 2.
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE)), pages = (static_cast<size_t>(st.st_size) + page - 1) / page;
  std::vector<unsigned char> in_core(pages);
  int rc = mincore(map, static_cast<size_t>(st.st_size), in_core.data());
  munmap(map, static_cast<size_t>(st.st_size));
  if (rc != 0) return -1;
  // Only the low bit of each mincore byte means "resident"; the other bits are not defined for
  // callers.
  return static_cast<double>(std::count_if(in_core.begin(), in_core.end(), [](unsigned char c) { return c & 1; })) /
         static_cast<double>(pages);
}

// Builds one AppImage per test suite in a temporary directory, and gives every test its own
// XDG_RUNTIME_DIR. Tests share the image read-only, while each test's leftovers are checked only
// in its own runtime directory.
class AppImageRuntime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // work_ is owned through a raw pointer and deleted in TearDownTestSuite, which removes the
    // whole directory.
    work_ = new TempDir();
    fs::path appdir = dir() / "AppDir";
    write_file(appdir / "AppRun", kAppRun, fs::perms(0755));
    write_file(appdir / "usr/share/doc/hello.txt", "hello from inside\n", fs::perms(0644));
    write_file(appdir / "usr/bin/helper tool", noise(300000), fs::perms(0750));
    write_file(appdir / "locked/inside.txt", "kept\n", fs::perms(0600));
    // The directory is made read-only only after inside.txt is written, since writing into it
    // afterwards would fail for a non-root user.
    fs::permissions(appdir / "locked", fs::perms(0555));
    // Both links are relative, so they resolve within the AppDir and within the packed image
    // alike.
    fs::create_directory_symlink("usr/share/doc", appdir / "doc");
    fs::create_symlink("usr/share/doc/hello.txt", appdir / "hello.txt");
    // 3 << 20 is 3 MiB, several SquashFS blocks. Only listed.so is named in the read-ahead list;
    // unlisted.so is the control that must stay out of the page cache.
    write_file(appdir / "usr/lib/listed.so", text_pages(3 << 20, 'L'), fs::perms(0644));
    write_file(appdir / "usr/lib/unlisted.so", text_pages(3 << 20, 'U'), fs::perms(0644));
    // Read ahead while AppRun starts; what would leave the mount, or is missing, is passed over.
    write_file(appdir / ".appimage-prefetch",
               "../../../../etc/passwd\n/etc/passwd\nusr/lib/missing.so\nusr/lib/listed.so\n\nusr/bin/helper tool",
               fs::perms(0644));

    // This is the same packing that pack_appimage does, done inline so the runtime's size can be
    // recorded.
    fs::path image = dir() / "image.sqfs";
    std::string cmd = std::string(TROVANA_MKSQUASHFS) + " '" + appdir.string() + "' '" + image.string() +
                      "' -comp zstd -root-owned -noappend -quiet >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // runtime_size_ is the offset at which the image begins. --appimage-offset must print it, and
    // unsquashfs is given it as -o.
    runtime_size_ = fs::file_size(TROVANA_APPIMAGE_RUNTIME);
    write_file(appimage(), read_file(TROVANA_APPIMAGE_RUNTIME) + read_file(image), fs::perms(0755));
  }
  static void TearDownTestSuite() { delete work_; }

  static fs::path dir() { return work_->path(); }
  static fs::path appdir() { return dir() / "AppDir"; }
  static fs::path appimage() { return dir() / "Test_App.AppImage"; }

  void SetUp() override {
    // Parameterized test names look like "Name/Fuse", so '/' is replaced to keep the directory
    // name a single path component. Mode 0700 gives the runtime a private runtime directory.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    runtime_dir_ = dir() / ("xdg-" + name);
    fs::create_directories(runtime_dir_);
    fs::permissions(runtime_dir_, fs::perms(0700));
  }

  // The runtime's environment: only what it needs, plus a private XDG_RUNTIME_DIR.
  RunOptions options(std::vector<std::string> argv) const {
    // PATH is fixed and XDG_RUNTIME_DIR is this test's own directory; nothing else from the test's
    // environment reaches the runtime. The working directory defaults to the suite's work
    // directory.
    RunOptions o;
    o.argv = std::move(argv);
    o.env = {{"PATH", "/usr/bin:/bin"}, {"XDG_RUNTIME_DIR", runtime_dir_.string()}};
    o.cwd = dir();
    return o;
  }

  // Everything the runtime made under XDG_RUNTIME_DIR must be gone after it ended.
  void expect_nothing_left() const {
    // This polls through eventually, so cleanup that finishes shortly after the waited process has
    // ended still passes.
    EXPECT_TRUE(eventually([&] { return fs::is_empty(runtime_dir_); }))
        << "left behind: " << fs::directory_iterator(runtime_dir_)->path();
  }

  // --appimage-mount ends on Ctrl-C with status 0, unmounted and leaving nothing behind.
  void end_mount(Process& p, const fs::path& mount) const {
    // The runtime is waited for before the mount is checked, so the unmount must already be done
    // when the process ends. The pipes are closed unread.
    kill(p.pid, SIGINT);
    int status;
    waitpid(p.pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(mounted(mount));
    close(p.out), close(p.err);
    expect_nothing_left();
  }

  static void expect_same_tree(const fs::path& expected, const fs::path& actual) {
    // Walks the expected tree, comparing mode, modification time, link targets, and the contents
    // of regular files; directories are compared by mode and time only. The iterator does not
    // descend through directory links, so "doc" is compared as a link. Only seconds are compared,
    // since SquashFS keeps times in whole seconds.
    for (const auto& e : fs::recursive_directory_iterator(expected)) {
      fs::path rel = e.path().lexically_relative(expected), got = actual / rel;
      SCOPED_TRACE(rel.string());
      struct stat want {}, have {};
      ASSERT_EQ(lstat(e.path().c_str(), &want), 0);
      ASSERT_EQ(lstat(got.c_str(), &have), 0) << "missing";
      EXPECT_EQ(want.st_mode, have.st_mode);
      EXPECT_EQ(want.st_mtim.tv_sec, have.st_mtim.tv_sec);
      if (S_ISLNK(want.st_mode)) {
        EXPECT_EQ(fs::read_symlink(e.path()), fs::read_symlink(got));
      } else if (S_ISREG(want.st_mode)) {
        EXPECT_EQ(read_file(e.path()), read_file(got));
      }
    }
    // Counting both trees also catches extra entries in the extracted tree, which the walk above,
    // driven by the expected side, would miss.
    size_t expected_count = std::distance(fs::recursive_directory_iterator(expected), {});
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(actual), {}), static_cast<long>(expected_count));
  }

  // These statics are shared by every test of the suite. AppImageRuntimeRun inherits them, and its
  // own suite runs SetUpTestSuite again.
  static inline TempDir* work_ = nullptr;
  static inline uintmax_t runtime_size_ = 0;
  fs::path runtime_dir_;
};

TEST_F(AppImageRuntime, IsATypeTwoAppImageThatOtherReadersUnderstand) {
  // libappimage must see a type 2 image and list the files. "doc" is a directory link, so it is
  // listed as an entry of its own.
  EXPECT_EQ(appimage_get_type(appimage().c_str(), false), 2);

  char** files = appimage_list_files(appimage().c_str());
  ASSERT_NE(files, nullptr);
  std::vector<std::string> listed;
  for (char** f = files; *f; ++f) listed.emplace_back(*f);
  appimage_string_list_free(files);
  for (const char* want : {"AppRun", "usr/share/doc/hello.txt", "usr/bin/helper tool", "locked/inside.txt", "doc"})
    EXPECT_NE(std::find(listed.begin(), listed.end(), want), listed.end()) << want;

  // Every file, and a link to one, reads back as it was packed.
  std::vector<std::string> paths{"hello.txt"};
  // Links are skipped here because hello.txt already stands for a link to a file. canonical below
  // resolves it to usr/share/doc/hello.txt in the source tree.
  for (const auto& e : fs::recursive_directory_iterator(appdir()))
    if (e.is_regular_file() && !e.is_symlink()) paths.push_back(e.path().lexically_relative(appdir()).string());
  for (const auto& path : paths) {
    char* buffer = nullptr;
    unsigned long size = 0;
    ASSERT_TRUE(appimage_read_file_into_buffer_following_symlinks(appimage().c_str(), path.c_str(), &buffer, &size)) << path;
    EXPECT_EQ(std::string(buffer, size), read_file(fs::canonical(appdir() / path))) << path;
    free(buffer);
  }

  // The offset goes to stdout followed by one newline.
  Result offset = run(options({appimage().string(), "--appimage-offset"}));
  ASSERT_TRUE(offset.exited_with(0)) << offset.err;
  EXPECT_EQ(offset.out, std::to_string(runtime_size_) + "\n");

  // unsquashfs is given the recorded offset, and -d makes every listed path start with "root/".
  Result list = run(options({TROVANA_UNSQUASHFS, "-o", std::to_string(runtime_size_), "-l", "-d", "root", appimage().string()}));
  ASSERT_TRUE(list.exited_with(0)) << list.err;
  for (const char* want : {"root/AppRun\n", "root/usr/bin/helper tool\n", "root/locked/inside.txt\n"})
    EXPECT_NE(list.out.find(want), std::string::npos) << want << " not in\n" << list.out;

  Result sections = run(options({"/usr/bin/readelf", "-S", "-W", TROVANA_APPIMAGE_RUNTIME}));
  // The spacing in the searched string matches readelf's -W column layout for a PROGBITS section
  // named .upd_info.
  EXPECT_NE(sections.out.find(".upd_info         PROGBITS"), std::string::npos) << sections.out;
  // Bytes 8 to 10 fall in the ELF identification padding and must hold "AI" followed by type byte
  // 2.
  EXPECT_EQ(read_file(TROVANA_APPIMAGE_RUNTIME).substr(8, 3), std::string("AI\x02"));
}

TEST_F(AppImageRuntime, ExtractReproducesTheAppDir) {
  // The squashfs-root/AppRun link points at a file outside the tree. expect_same_tree then
  // requires a regular AppRun with the packed mode, and outside.txt must keep its content.
  TempDir cwd;
  // A link planted where a file of the image goes must be replaced, never written through.
  fs::create_directories(cwd.path() / "squashfs-root");
  write_file(cwd.path() / "outside.txt", "untouched", fs::perms(0644));
  fs::create_symlink(cwd.path() / "outside.txt", cwd.path() / "squashfs-root/AppRun");

  RunOptions o = options({appimage().string(), "--appimage-extract"});
  o.cwd = cwd.path();
  Result r = run(o);
  ASSERT_TRUE(r.exited_with(0)) << r.err;
  expect_same_tree(appdir(), cwd.path() / "squashfs-root");
  EXPECT_EQ(read_file(cwd.path() / "outside.txt"), "untouched");
  // Extraction prints each path it writes on stdout, prefixed with squashfs-root/.
  EXPECT_NE(r.out.find("squashfs-root/usr/bin/helper tool\n"), std::string::npos) << r.out;
}

TEST_F(AppImageRuntime, ExtractWithAPatternTakesOnlyMatchingPaths) {
  TempDir cwd;
  // The pattern reaches the runtime literally, because execve involves no shell. Only paths under
  // usr/share may appear, and neither AppRun nor the other top-level directories may be created.
  RunOptions o = options({appimage().string(), "--appimage-extract", "usr/share/*"});
  o.cwd = cwd.path();
  Result r = run(o);
  ASSERT_TRUE(r.exited_with(0)) << r.err;
  fs::path root = cwd.path() / "squashfs-root";
  EXPECT_EQ(read_file(root / "usr/share/doc/hello.txt"), "hello from inside\n");
  EXPECT_FALSE(fs::exists(root / "AppRun"));
  EXPECT_FALSE(fs::exists(root / "usr/bin"));
  EXPECT_FALSE(fs::exists(root / "locked"));
}

TEST_F(AppImageRuntime, ExtractKeepsHolesAsHolesAndHardLinksAsLinks) {
  // A few KiB of image describe a 256 MiB file that is almost all hole, under nine names.
  TempDir work;
  // kSize is 268436456 bytes. The middle piece starts at 134217725 and is 23 bytes long, so it
  // spans the 128 MiB mark at 134217728. "tail!" ends exactly at kSize.
  const fs::path src = work.path() / "AppDir";
  write_file(src / "AppRun", kAppRun, fs::perms(0755));
  constexpr off_t kSize = (256ll << 20) + 1000;  // the last 1000 bytes end up in a fragment
  const std::vector<std::pair<off_t, std::string>> pieces = {
      {0, "head"}, {(128 << 20) - 3, "across a block boundary"}, {kSize - 5, "tail!"}};
  fs::create_directories(src / "data");
  {
    int fd = open((src / "data/big.img").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    for (const auto& [at, data] : pieces)
      ASSERT_EQ(pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
    // ftruncate fixes the size to kSize whatever the writes left behind; everything between the
    // pieces stays a hole.
    ASSERT_EQ(ftruncate(fd, kSize), 0);
    close(fd);
  }
  // That makes nine names for one inode: data/big.img plus eight links in separate directories.
  std::vector<fs::path> names{"data/big.img"};
  for (int i = 0; i < 8; ++i) {
    names.push_back(fs::path("links") / std::to_string(i) / "big.img");
    fs::create_directories((src / names.back()).parent_path());
    fs::create_hard_link(src / "data/big.img", src / names.back());
  }
  write_file(src / "share/note.txt", "a small linked file\n", fs::perms(0640));
  fs::create_hard_link(src / "share/note.txt", src / "share/note-again.txt");
  const fs::path file = work.path() / "Sparse.AppImage";
  pack_appimage(src, file);
  // A 256 MiB file that is almost all hole must pack into less than 64 KiB beyond the runtime.
  EXPECT_LT(fs::file_size(file) - runtime_size_, 64u << 10) << "the image itself should be tiny";

  TempDir cwd;
  RunOptions o = options({file.string(), "--appimage-extract"});
  o.cwd = cwd.path();
  Result r = run(o);
  ASSERT_TRUE(r.exited_with(0)) << r.err;
  const fs::path root = cwd.path() / "squashfs-root";
  EXPECT_NE(r.out.find("squashfs-root/" + names.back().string() + "\n"), std::string::npos) << r.out;

  struct stat first {};
  ASSERT_EQ(lstat((root / names[0]).c_str(), &first), 0);
  EXPECT_EQ(first.st_size, kSize);
  // All nine names must come back as one inode with a link count of nine.
  EXPECT_EQ(first.st_nlink, names.size());
  // st_blocks counts 512-byte units. Less than 4 MiB allocated for a 256 MiB file means the holes
  // stayed unallocated.
  EXPECT_LT(first.st_blocks * 512, 4ll << 20) << "holes were written out as zeros";
  // The mask drops the file type bits, leaving permissions plus setuid, setgid and sticky.
  EXPECT_EQ(first.st_mode & 07777, 0644u);
  for (const auto& name : names) {
    struct stat st {};
    ASSERT_EQ(lstat((root / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_ino, first.st_ino) << name << " is a copy, not a link";
  }
  // Every byte is where it was: data around the holes, zeros in them.
  std::string want(static_cast<size_t>(kSize), '\0');
  for (const auto& [at, data] : pieces) want.replace(static_cast<size_t>(at), data.size(), data);
  // EXPECT_TRUE reports only the message on a mismatch, instead of printing both 256 MiB values.
  EXPECT_TRUE(read_file(root / names[0]) == want) << "the unpacked file differs from the packed one";

  struct stat note {
  }, again{};
  ASSERT_EQ(lstat((root / "share/note.txt").c_str(), &note), 0);
  ASSERT_EQ(lstat((root / "share/note-again.txt").c_str(), &again), 0);
  EXPECT_EQ(note.st_ino, again.st_ino);
  EXPECT_EQ(note.st_nlink, 2u);
  EXPECT_EQ(read_file(root / "share/note-again.txt"), "a small linked file\n");

  // Unpacking again over the tree replaces the links rather than writing through them.
  r = run(o);
  ASSERT_TRUE(r.exited_with(0)) << r.err;
  ASSERT_EQ(lstat((root / names[0]).c_str(), &first), 0);
  EXPECT_EQ(first.st_nlink, names.size());
}

// The offset field of the entry that names the directory `name` in an image whose metadata is stored
// uncompressed (mksquashfs -noI): offset, inode number, type 1 (directory), name size - 1, name.
size_t directory_entry(const std::string& image, const std::string& name) {
  // The pattern starts at the entry's type field: 01 00 for a directory, then name size minus one
  // as a little-endian 16-bit value, then the name. For "loop-deeps" the size byte is 9. The entry
  // itself begins four bytes earlier, at its offset field. A pattern that is missing, too near the
  // start, or present twice gives npos, so a patch can never hit an ambiguous spot.
  const std::string pattern = std::string("\x01\x00", 2) + static_cast<char>(name.size() - 1) + '\0' + name;
  const size_t at = image.find(pattern);
  if (at == std::string::npos || at < 4 || image.find(pattern, at + 1) != std::string::npos)
    return std::string::npos;
  return at - 4;
}

TEST_F(AppImageRuntime, ExtractRefusesADirectoryThatAppearsTwice) {
  // Directory entries are patched to point at another directory's inode: a loop, or one directory
  // under two names. mksquashfs cannot make either.
  TempDir work;
  const fs::path src = work.path() / "AppDir";
  write_file(src / "AppRun", kAppRun, fs::perms(0755));
  write_file(src / "loop-outer/loop-inner/loop-deeps/file.txt", "inside\n", fs::perms(0644));
  write_file(src / "loop-twice/file.txt", "other\n", fs::perms(0644));
  const fs::path clean = work.path() / "Clean.AppImage";
  // These options keep the image's metadata uncompressed, which directory_entry needs in order to
  // find names as plain bytes.
  pack_appimage(src, clean, "-noI -noD -noF -no-xattrs");
  const std::string image = read_file(clean);

  struct Case {
    const char* name;
    const char* entry;   // the entry that is made to point ...
    const char* target;  // ... at this directory
    const char* reported;
  } cases[] = {
      {"into its parent", "loop-deeps", "loop-inner", "loop-outer/loop-inner/loop-deeps"},
      {"into an ancestor", "loop-deeps", "loop-outer", "loop-outer/loop-inner/loop-deeps"},
      {"one directory twice", "loop-twice", "loop-outer", "loop-twice"},
  };
  {
    // The unpatched image unpacks: the fixture itself is sound.
    TempDir cwd;
    RunOptions o = options({clean.string(), "--appimage-extract"});
    o.cwd = cwd.path();
    Result r = run(o);
    ASSERT_TRUE(r.exited_with(0)) << r.err;
    EXPECT_EQ(read_file(cwd.path() / "squashfs-root/loop-outer/loop-inner/loop-deeps/file.txt"), "inside\n");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string patched = image;
    const size_t entry = directory_entry(image, c.entry), target = directory_entry(image, c.target);
    ASSERT_NE(entry, std::string::npos);
    ASSERT_NE(target, std::string::npos);
    // Only the two offset bytes are copied from the target's entry into the patched entry. The
    // inode number and the rest of the entry are left as they were.
    patched.replace(entry, 2, image.substr(target, 2));
    // If the two offsets were equal, the patch would change nothing and the case would test
    // nothing.
    ASSERT_NE(patched, image);
    const fs::path file = work.path() / (std::string(c.name) + ".AppImage");
    write_file(file, patched, fs::perms(0755));

    for (const char* option : {"--appimage-extract", "--appimage-extract-and-run"}) {
      SCOPED_TRACE(option);
      TempDir cwd;
      RunOptions o = options({file.string(), option});
      o.cwd = cwd.path();
      const auto started = std::chrono::steady_clock::now();
      Result r = run(o);
      // Ten seconds bounds the run: a loop must be caught, not followed until some limit is
      // reached.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
      EXPECT_TRUE(r.exited_with(1)) << r.status << "\n" << r.err;
      EXPECT_NE(r.err.find(std::string("directory \"") + c.reported + "\" repeats"), std::string::npos)
          << r.err;
      // Exactly one newline means the failure is a single stderr line.
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      expect_nothing_left();
    }
  }
}

// The three ways AppRun gets started: from a FUSE mount, after extraction requested by the option,
// or after extraction requested by the environment variable.
enum class Mode { Fuse, ExtractAndRunOption, ExtractAndRunEnvironment };

class AppImageRuntimeRun : public AppImageRuntime, public ::testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    // Only the FUSE mode is skipped where FUSE is unusable; the extract modes run everywhere.
    AppImageRuntime::SetUp();
    if (GetParam() == Mode::Fuse)
      if (auto reason = fuse_unavailable_reason()) GTEST_SKIP() << "FUSE is not usable: " << *reason;
  }
  RunOptions options_for_mode(std::vector<std::string> args) const {
    // Started through a link in another directory: APPIMAGE resolves it, ARGV0 keeps it.
    fs::path link = dir() / "links" / "started-as";
    fs::create_directories(link.parent_path());
    if (!fs::is_symlink(link)) fs::create_symlink(appimage(), link);
    std::vector<std::string> argv{link.string()};
    if (GetParam() == Mode::ExtractAndRunOption) argv.push_back("--appimage-extract-and-run");
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o = options(argv);
    if (GetParam() == Mode::ExtractAndRunEnvironment) o.env["APPIMAGE_EXTRACT_AND_RUN"] = "1";
    return o;
  }
};

TEST_P(AppImageRuntimeRun, RunsAppRunWithArgumentsAndEnvironmentThenCleansUp) {
  TempDir cwd;
  // The empty argument and "--appimageish" must reach AppRun unchanged, even though the latter
  // starts with "--appimage".
  RunOptions o = options_for_mode({"one", "two words", "", "--appimageish"});
  o.cwd = cwd.path();
  o.env["APPRUN_EXIT"] = "5";
  Result r = run(o);
  ASSERT_TRUE(r.exited_with(5)) << "status " << r.status << "\n" << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(args_seen(r.out), (std::vector<std::string>{"one", "two words", "", "--appimageish"}));
  auto v = values(r.out);
  // APPIMAGE is the resolved image path, while ARGV0 is the link exactly as it was given.
  EXPECT_EQ(v["APPIMAGE"], fs::canonical(appimage()).string());
  EXPECT_EQ(v["ARGV0"], o.argv[0]);
  EXPECT_EQ(v["OWD"], cwd.path().string());
  EXPECT_EQ(v["PWD"], cwd.path().string());
  EXPECT_EQ(v["content"], "hello from inside");
  EXPECT_EQ(v["dollar0"], v["APPDIR"] + "/AppRun");
  fs::path appdir = v["APPDIR"];
  // In every mode, AppRun's directory is created directly inside this test's runtime directory.
  // Once the runtime has ended, it must be neither mounted nor present.
  EXPECT_EQ(appdir.parent_path(), runtime_dir_);
  EXPECT_FALSE(mounted(appdir));
  EXPECT_FALSE(fs::exists(appdir));
  expect_nothing_left();
}

TEST_P(AppImageRuntimeRun, RelaysTerminationAndEndsTheWayAppRunEnded) {
  // A signal sent to the runtime reaches AppRun, whose exit status comes back.
  RunOptions o = options_for_mode({});
  o.env["APPRUN_WAIT"] = "1";
  Process p = start(o);
  std::string line;
  // An empty line, which read_line also returns at EOF, stops the wait. A runtime that dies before
  // "ready" then fails the assertion instead of hanging.
  while ((line = read_line(p.out)) != "ready" && !line.empty()) {
  }
  ASSERT_EQ(line, "ready");
  // The signal goes to the runtime, not to AppRun. AppRun's trap prints got-TERM and exits with 7,
  // which the runtime must pass on as its own status.
  kill(p.pid, SIGTERM);
  std::thread err_reader([&] { drain(p.err); });
  std::string rest = drain(p.out);
  err_reader.join();
  int status;
  waitpid(p.pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;
  EXPECT_NE(rest.find("got-TERM"), std::string::npos);
  expect_nothing_left();

  // AppRun dying of a signal makes the runtime die of the same one.
  o = options_for_mode({});
  o.env["APPRUN_KILL_SELF"] = "1";
  Result killed = run(o);
  // The runtime must end by the same signal, SIGUSR1, not with an exit code that merely reports
  // it.
  EXPECT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGUSR1) << killed.status << killed.err;
  expect_nothing_left();
}

TEST_P(AppImageRuntimeRun, AnImageWithoutAppRunIsReported) {
  // The image is packed and appended inline, exactly as pack_appimage would do it.
  TempDir empty;
  write_file(empty.path() / "AppDir/readme.txt", "no AppRun here\n", fs::perms(0644));
  fs::path image = empty.path() / "image.sqfs";
  std::string cmd = std::string(TROVANA_MKSQUASHFS) + " '" + (empty.path() / "AppDir").string() + "' '" +
                    image.string() + "' -comp zstd -root-owned -noappend -quiet >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  fs::path file = empty.path() / "NoAppRun.AppImage";
  write_file(file, read_file(TROVANA_APPIMAGE_RUNTIME) + read_file(image), fs::perms(0755));

  RunOptions o = options_for_mode({});
  // Only argv[0] is replaced. The option and the environment variable that options_for_mode added
  // stay, so all three modes run the AppRun-less image.
  o.argv[0] = file.string();
  Result r = run(o);
  // 127 is the status a shell uses for a command that was not found.
  EXPECT_TRUE(r.exited_with(127)) << r.status;
  EXPECT_NE(r.err.find("cannot run "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("/AppRun: No such file or directory"), std::string::npos) << r.err;
  expect_nothing_left();
}

TEST_P(AppImageRuntimeRun, NothingOutlivesAKilledRuntime) {
  RunOptions o = options_for_mode({});
  // The key=value lines that precede "ready" are collected so that APPDIR is known while AppRun
  // still runs.
  o.env["APPRUN_WAIT"] = "1";
  Process p = start(o);
  std::map<std::string, std::string> v;
  for (std::string line; (line = read_line(p.out)) != "ready" && !line.empty();)
    if (auto eq = line.find('='); eq != std::string::npos) v[line.substr(0, eq)] = line.substr(eq + 1);
  fs::path appdir = v["APPDIR"];
  ASSERT_FALSE(appdir.empty());
  // Only the FUSE mode mounts. The extract modes unpack into a plain directory.
  ASSERT_EQ(mounted(appdir), GetParam() == Mode::Fuse);

  // SIGKILL gives the runtime no chance to clean up. AppRun's termination, the unmount and the
  // removal must happen anyway, handled by whatever outlives the runtime.
  kill(p.pid, SIGKILL);
  int status;
  waitpid(p.pid, &status, 0);
  // AppRun, whose files are going away, is told to end.
  EXPECT_NE(drain(p.out).find("got-TERM"), std::string::npos);
  close(p.err);
  EXPECT_TRUE(eventually([&] { return !mounted(appdir); })) << appdir << " is still mounted";
  expect_nothing_left();
}

INSTANTIATE_TEST_SUITE_P(Modes, AppImageRuntimeRun,
                         ::testing::Values(Mode::Fuse, Mode::ExtractAndRunOption, Mode::ExtractAndRunEnvironment),
                         [](const auto& info) {
                           // The suffix names the mode in test names, for example
                           // "RunsAppRunWithArgumentsAndEnvironmentThenCleansUp/Fuse".
                           switch (info.param) {
                             case Mode::Fuse: return "Fuse";
                             case Mode::ExtractAndRunOption: return "ExtractAndRunOption";
                             default: return "ExtractAndRunEnvironment";
                           }
                         });

TEST_F(AppImageRuntime, MountOptionServesUntilInterrupted) {
  if (auto reason = fuse_unavailable_reason()) GTEST_SKIP() << "FUSE is not usable: " << *reason;
  Process p = start(options({appimage().string(), "--appimage-mount"}));
  // The first line the runtime prints is the mount point.
  fs::path mount = read_line(p.out);
  ASSERT_FALSE(mount.empty());
  EXPECT_TRUE(mounted(mount));
  EXPECT_EQ(read_file(mount / "doc/hello.txt"), "hello from inside\n");
  EXPECT_EQ(read_file(mount / "usr/bin/helper tool"), noise(300000));
  struct stat st {};
  ASSERT_EQ(stat(mount.c_str(), &st), 0);
  EXPECT_NE(access((mount / "new-file").c_str(), F_OK), 0);
  // Opening with O_CREAT on a read-only mount fails. If it wrongly succeeded, the fd would stay
  // open.
  EXPECT_LT(open((mount / "new-file").c_str(), O_CREAT | O_WRONLY, 0644), 0) << "the mount must be read-only";

  end_mount(p, mount);
}

TEST_F(AppImageRuntime, MountReadsListedFilesAheadAndServesReadersInParallel) {
  if (auto reason = fuse_unavailable_reason()) GTEST_SKIP() << "FUSE is not usable: " << *reason;
  Process p = start(options({appimage().string(), "--appimage-mount"}));
  fs::path mount = read_line(p.out);
  ASSERT_FALSE(mount.empty());

  // The listed library arrives in the page cache without anyone reading it; the other does not.
  EXPECT_TRUE(eventually([&] { return resident_share(mount / "usr/lib/listed.so") == 1.0; }))
      << resident_share(mount / "usr/lib/listed.so");
  EXPECT_EQ(resident_share(mount / "usr/lib/unlisted.so"), 0.0);

  // Many readers at once, each dropping the cached pages first so every read reaches the runtime: any
  // state the serving threads wrongly share shows up as wrong bytes.
  const std::map<std::string, std::string> files{{"usr/lib/listed.so", text_pages(3 << 20, 'L')},
                                                 {"usr/lib/unlisted.so", text_pages(3 << 20, 'U')},
                                                 {"usr/bin/helper tool", noise(300000)},
                                                 {"usr/share/doc/hello.txt", "hello from inside\n"}};
  // There are eight threads making 60 reads each. failed counts opens or reads that return an
  // error, and wrong counts reads that return different bytes.
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> readers;
  for (unsigned t = 0; t < 8; ++t)
    readers.emplace_back([&, t] {
      // Multiplying by t + 1 gives each thread a different nonzero start, which xorshift needs,
      // since a zero state stays zero.
      uint32_t x = 0x9e3779b9u * (t + 1);
      auto next = [&x] { return x ^= x << 13, x ^= x >> 17, x ^= x << 5; };
      for (int i = 0; i < 60; ++i) {
        auto it = std::next(files.begin(), next() % files.size());
        int fd = open((mount / it->first).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
          ++failed;
          continue;
        }
        // Dropping the cached pages forces this read to go through the runtime instead of being
        // served from the page cache.
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        // offset is always inside the file, and length runs from 1 to 300000. Near the end both
        // pread and substr stop at the end of the file. For hello.txt (18 bytes), offset 17 with
        // length 1000 reads just "\n".
        size_t size = it->second.size(), offset = next() % size, length = 1 + next() % 300000;
        std::string got(length, '\0');
        ssize_t n = pread(fd, got.data(), length, static_cast<off_t>(offset));
        close(fd);
        if (n < 0) {
          ++failed;
          continue;
        }
        got.resize(static_cast<size_t>(n));
        if (got != it->second.substr(offset, length)) ++wrong;
      }
    });
  for (auto& r : readers) r.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);

  end_mount(p, mount);
}

// Opened through a runtime that is about to read a hostile image's files.
using OpenBeneath = int (*)(int, const char*);

TEST(OpenRegularBeneath, OpensOnlyRegularFilesBelowTheRootAndFollowsNoLink) {
  TempDir work;
  // Every way of leaving root is set up here: links to a file, to a subdirectory, to an outside
  // folder by absolute and by relative path, and to /dev. There are FIFOs inside and outside as
  // well.
  const fs::path root = work.path() / "root", outside = work.path() / "outside";
  write_file(root / "file.txt", "plain\n", fs::perms(0644));
  write_file(root / "sub/deeper/file.txt", "deep\n", fs::perms(0644));
  write_file(outside / "secret.txt", "secret\n", fs::perms(0644));
  ASSERT_EQ(mkfifo((outside / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0644), 0);
  fs::create_symlink("file.txt", root / "link-file");
  fs::create_directory_symlink("sub", root / "link-dir");
  fs::create_directory_symlink(outside, root / "escape");
  fs::create_directory_symlink("../outside", root / "escape-relative");
  fs::create_directory_symlink("/dev", root / "host-dev");
  // The device case is added only when root could create the node; otherwise that case is simply
  // left out.
  const bool device = geteuid() == 0 && mknod((root / "zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0;
  const std::string absolute = (root / "file.txt").string();

  // The O_PATH fds serve only as starting points. slash is used for the single case that crosses
  // into another file system.
  int dir = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC),
      slash = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  ASSERT_GE(slash, 0);
  struct Case {
    int root;
    const char* rel;
    const char* content;  // nullptr: refused with `error`
    int error;
  };
  // Any link on the path gives ELOOP, even one that stays inside root. A FIFO gives EINVAL, and so
  // do non-canonical paths: "..", ".", absolute or empty. A directory gives EISDIR, and a missing
  // component gives ENOENT. A doubled slash is accepted.
  std::vector<Case> cases = {
      {dir, "file.txt", "plain\n", 0},
      {dir, "sub/deeper/file.txt", "deep\n", 0},
      {dir, "sub//deeper/file.txt", "deep\n", 0},
      {dir, "link-file", nullptr, ELOOP},
      {dir, "link-dir/deeper/file.txt", nullptr, ELOOP},
      {dir, "escape/secret.txt", nullptr, ELOOP},
      {dir, "escape-relative/secret.txt", nullptr, ELOOP},
      {dir, "escape/fifo", nullptr, ELOOP},
      {dir, "host-dev/zero", nullptr, ELOOP},
      {dir, "fifo", nullptr, EINVAL},
      {dir, "sub", nullptr, EISDIR},
      {dir, "missing.txt", nullptr, ENOENT},
      {dir, "sub/missing/file.txt", nullptr, ENOENT},
      {dir, "file.txt/more", nullptr, ENOTDIR},
      {dir, "../outside/secret.txt", nullptr, EINVAL},
      {dir, "sub/../file.txt", nullptr, EINVAL},
      {dir, "./file.txt", nullptr, EINVAL},
      {dir, absolute.c_str(), nullptr, EINVAL},
      {dir, "", nullptr, EINVAL},
      {slash, "proc/version", nullptr, EXDEV},  // another file system below the root
  };
  if (device) cases.push_back({dir, "zero", nullptr, EINVAL});

  const std::pair<const char*, OpenBeneath> ways[] = {{"openat2", rt_open_regular_beneath},
                                                      {"walk", rt_open_regular_beneath_walk}};
  // Both implementations must give the same result and the same errno for every case.
  for (const auto& [way, open_beneath] : ways) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way) + ": " + c.rel);
      // errno is cleared so that the value recorded afterwards comes from this call alone.
      errno = 0;
      const int fd = open_beneath(c.root, c.rel);
      const int error = errno;
      if (c.content) {
        ASSERT_GE(fd, 0) << strerror(error);
        char buf[64];
        const ssize_t n = read(fd, buf, sizeof buf);
        // A failed or empty read compares as "", rather than building a string from a negative
        // length.
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), c.content);
        close(fd);
      } else {
        EXPECT_EQ(fd, -1);
        if (fd >= 0) close(fd);
        EXPECT_EQ(error, c.error) << strerror(error);
      }
    }
  }
  close(dir);
  close(slash);
}

TEST_F(AppImageRuntime, MountReadsAheadOnlyTheImagesOwnRegularFiles) {
  if (auto reason = fuse_unavailable_reason()) GTEST_SKIP() << "FUSE is not usable: " << *reason;
  // The image's links lead to a host folder and to /dev, and it carries a device node of its own; its
  // read-ahead list names files through all of them, then one real file.
  TempDir work;
  const fs::path outside = work.path() / "outside";
  // secret.bin, the list and the FIFO are the host files the runtime must never open.
  write_file(outside / "secret.bin", text_pages(1 << 20, 'S'), fs::perms(0644));
  write_file(outside / "list", "usr/lib/listed.so\n", fs::perms(0644));
  ASSERT_EQ(mkfifo((outside / "fifo").c_str(), 0644), 0);
  const fs::path src = work.path() / "AppDir";
  write_file(src / "AppRun", kAppRun, fs::perms(0755));
  write_file(src / "usr/lib/listed.so", text_pages(3 << 20, 'P'), fs::perms(0644));
  fs::create_directory_symlink(outside, src / "host-dir");
  fs::create_directory_symlink("/dev", src / "host-dev");
  fs::create_symlink(outside / "secret.bin", src / "usr/lib/host-file.so");
  // Every entry before the last goes through a link to the host, through the /dev link, or to the
  // device node. Only listed.so is a real regular file of the image.
  write_file(src / ".appimage-prefetch",
             "host-dir/fifo\nhost-dir/secret.bin\nusr/lib/host-file.so\nhost-dev/zero\nusr/lib/zero\nusr/lib/"
             "listed.so\n",
             fs::perms(0644));
  const fs::path hostile = work.path() / "Hostile.AppImage";
  // The -p option has mksquashfs add the character device usr/lib/zero, owned by root with mode
  // 666.
  pack_appimage(src, hostile, "-p 'usr/lib/zero c 666 root root 1 5'");
  // The same, but the list itself is a link to a host file.
  fs::remove(src / ".appimage-prefetch");
  // In the second image, the list is a link to a host file that names listed.so. Following that
  // link would pull listed.so into the page cache.
  fs::create_symlink(outside / "list", src / ".appimage-prefetch");
  const fs::path linked_list = work.path() / "LinkedList.AppImage";
  pack_appimage(src, linked_list);

  for (const fs::path& file : {hostile, linked_list}) {
    SCOPED_TRACE(file.filename().string());
    // Any open of the host files shows up here; the test opens none of them itself.
    int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    for (const char* name : {"fifo", "secret.bin", "list"})
      ASSERT_GE(inotify_add_watch(watch, (outside / name).c_str(), IN_OPEN), 0) << name;

    Process p = start(options({file.string(), "--appimage-mount"}));
    const fs::path mount = read_line(p.out);
    ASSERT_FALSE(mount.empty());
    if (file == hostile) {
      // The last entry arrives, so every entry before it has been taken up.
      EXPECT_TRUE(eventually([&] { return resident_share(mount / "usr/lib/listed.so") == 1.0; }));
    } else {
      // Here nothing signals completion, so a fixed wait stands in. After it, listed.so must still
      // have no resident pages.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      EXPECT_EQ(resident_share(mount / "usr/lib/listed.so"), 0.0) << "the linked list was read";
    }
    // A short extra wait lets any late open reach the inotify queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    char events[4096];
    const ssize_t n = read(watch, events, sizeof events);
    EXPECT_EQ(n, -1) << "the runtime opened a host file through the image's links";
    close(watch);
    // Nothing is being read now: no open file of the runtime is a device or lies outside the mount.
    for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(p.pid) / "fd")) {
      std::error_code ec;
      const std::string target = fs::read_symlink(e.path(), ec).string();
      EXPECT_NE(target, "/dev/zero");
      EXPECT_NE(target, (mount / "usr/lib/zero").string());
      EXPECT_EQ(target.find(outside.string()), std::string::npos) << target;
    }
    end_mount(p, mount);
  }
}

TEST_F(AppImageRuntime, InformationOptionsNeedNoPayload) {
  // The bare runtime has no image after it, yet both options must still work. rfind with position
  // 0 is a starts-with test.
  for (const fs::path& file : {appimage(), fs::path(TROVANA_APPIMAGE_RUNTIME)}) {
    SCOPED_TRACE(file.string());
    Result version = run(options({file.string(), "--appimage-version"}));
    EXPECT_TRUE(version.exited_with(0));
    EXPECT_EQ(version.out.rfind("Trovana Global AppImage runtime ", 0), 0u) << version.out;
    Result help = run(options({file.string(), "--appimage-help"}));
    EXPECT_TRUE(help.exited_with(0));
    for (const char* option : {"--appimage-extract [PATTERN]", "--appimage-extract-and-run", "APPIMAGE_EXTRACT_AND_RUN=1",
                               "--appimage-mount", "--appimage-offset", "--appimage-version", "--appimage-help"})
      EXPECT_NE(help.out.find(option), std::string::npos) << option;
  }
  // Two --appimage- options together are refused with status 1.
  Result two = run(options({appimage().string(), "--appimage-offset", "--appimage-version"}));
  EXPECT_TRUE(two.exited_with(1));
  EXPECT_NE(two.err.find("only one --appimage- option"), std::string::npos) << two.err;
}

TEST_F(AppImageRuntime, BrokenFilesFailWithOneClearLine) {
  // Every case runs in its own empty working directory and must fail with status 1 and one stderr
  // line. It must print nothing on stdout, create no squashfs-root, and leave nothing in the
  // runtime directory.
  std::string runtime = read_file(TROVANA_APPIMAGE_RUNTIME);
  std::string whole = read_file(appimage());
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {"truncated", whole.substr(0, runtime.size() + (whole.size() - runtime.size()) / 2), {}, "is truncated"},
      {"truncated-extract", whole.substr(0, whole.size() - 20000), {"--appimage-extract"}, "is truncated"},
      {"superblock-cut", whole.substr(0, runtime.size() + 40), {"--appimage-extract-and-run"}, "is truncated"},
      {"no-payload", runtime, {}, "no SquashFS image follows the runtime"},
      {"not-squashfs", runtime + std::string(8192, 'Z'), {"--appimage-extract-and-run"}, "is not a SquashFS image (bad magic)"},
      {"unknown-option", whole, {"--appimage-frobnicate"}, "unknown option --appimage-frobnicate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The broken files are written into the suite's shared directory, each under its own name.
    fs::path file = dir() / (std::string(c.name) + ".AppImage");
    write_file(file, c.content, fs::perms(0755));
    std::vector<std::string> argv{file.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    TempDir cwd;
    RunOptions o = options(argv);
    o.cwd = cwd.path();
    Result r = run(o);
    EXPECT_TRUE(r.exited_with(1)) << r.status;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(cwd.path() / "squashfs-root"));
    expect_nothing_left();
  }
}

TEST_F(AppImageRuntime, WithoutFuseItPointsToExtractAndRun) {
  // An unprivileged user who may not open /dev/fuse is how FUSE is missing on real machines.
  constexpr uid_t kNobody = 65534;
  // Root is needed to start the runtime as another user. Where every user may read and write
  // /dev/fuse, the denial this test relies on cannot happen.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the AppImage as an unprivileged user";
  if (access("/dev/fuse", F_OK) == 0) {
    struct stat st {};
    // When /dev/fuse does not exist, access fails and the test proceeds, since FUSE is unavailable
    // then too.
    stat("/dev/fuse", &st);
    if (st.st_mode & S_IROTH && st.st_mode & S_IWOTH) GTEST_SKIP() << "every user may open /dev/fuse here";
  }
  TempDir shared;
  // The directory and the copy are opened up to 0755, so that the unprivileged user can reach and
  // execute the image.
  fs::permissions(shared.path(), fs::perms(0755));
  fs::path file = shared.path() / "app.AppImage";
  fs::copy_file(appimage(), file);
  fs::permissions(file, fs::perms(0755));
  fs::path runtime_dir = shared.path() / "run";
  fs::create_directory(runtime_dir);
  // The runtime directory belongs to the unprivileged user, so the extract-and-run remedy can
  // unpack into it.
  ASSERT_EQ(chown(runtime_dir.c_str(), kNobody, kNobody), 0);

  RunOptions o = options({file.string(), "arg"});
  o.env["XDG_RUNTIME_DIR"] = runtime_dir.string();
  o.uid = kNobody;
  o.cwd = shared.path();
  Result r = run(o);
  // The runtime must fail in one line that names the mount problem and the option to use instead,
  // without creating anything in the runtime directory.
  EXPECT_TRUE(r.exited_with(1)) << r.status << r.out;
  EXPECT_NE(r.err.find("cannot mount with FUSE"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--appimage-extract-and-run"), std::string::npos) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_TRUE(fs::is_empty(runtime_dir));

  // The remedy it names works for the same user.
  o.argv.insert(o.argv.begin() + 1, "--appimage-extract-and-run");
  Result fallback = run(o);
  EXPECT_TRUE(fallback.exited_with(0)) << fallback.err;
  EXPECT_EQ(values(fallback.out)["content"], "hello from inside");
  EXPECT_TRUE(fs::is_empty(runtime_dir));
}

}  // namespace
