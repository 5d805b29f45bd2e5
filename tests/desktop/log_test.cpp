/*
 * Tests the desktop logging from the line format up to the page's `log` command. format_line is
 * checked for UTC timestamps and for escaping control characters. LogFile is checked for its size
 * limit, rotation by unlinking, and recovery from failures that FlakyOps injects through its
 * LogFileOps overrides. LogSink is checked for writing one line to both standard output and the
 * file, and the installed logger for its level filter and the page command. Each file lives in a
 * TempDir. The Installed fixture uninstalls the global logger after every test, because a second
 * install is refused.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "common/fs.hpp"
#include "desktop/log_file.hpp"
#include "desktop/logging.hpp"
#include "support/fake_app.hpp"

namespace trovana::desktop {
namespace {

using namespace std::chrono;
using trovana::testing::TempDir;

// Gives "<missing>" when the file cannot be read, so a comparison against expected content fails
// instead of matching an empty result.
std::string read(const std::filesystem::path& p) {
  auto r = fs::read_file(p);
  return r ? *r : std::string("<missing>");
}

// Creates or truncates the file to exactly these bytes. Binary mode keeps each "\n" as a single
// byte, which the size checks count on.
void write(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Gives 0 when stat fails, so a missing file never matches the inode of an existing one.
ino_t inode(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// ---------------------------------------------------------------------------------------------
// Line format

class TimeZone {
 public:
  // Saves the previous TZ, if any, then sets the new one and calls tzset so that local-time
  // conversions see it at once.
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  // Puts back the saved TZ, or removes the variable when there was none, then calls tzset again so
  // later tests run in the original zone.
  ~TimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Holds nullopt when TZ was absent at construction, so the destructor unsets TZ instead of
  // setting it.
  std::optional<std::string> old_;
};

// Whatever the zone, the date and time in the line are UTC, and milliseconds are cut off rather
// than rounded: 4102444800500 ms under Europe/Berlin gives 2100-01-01 00:00:00, not 00:00:01.
TEST(LogLine, FormatInUtcWhateverTheLocalZone) {
  struct Case {
    const char* tz;
    std::int64_t unix_ms;
    std::string target;
    log::Level level;
    std::string message;
    std::string line;
  };
  // The cases also cover the epoch itself, a leap day, an empty message (the line still ends "] "
  // and a newline) and a newline inside the message, which is written as backslash and n.
  const Case cases[] = {
      {"Pacific/Kiritimati", 1772373909000, "trovana_lib::updater", log::Level::Warn,
       "update check failed: Could not fetch a valid release JSON from the remote",
       "[2026-03-01][14:05:09][trovana_lib::updater][WARN] update check failed: Could not fetch a valid "
       "release "
       "JSON from the remote\n"},
      // Late evening in New York is already the next day in UTC.
      {"America/New_York", 1767225599999, "trovana_plugin", log::Level::Info, "x",
       "[2025-12-31][23:59:59][trovana_plugin][INFO] x\n"},
      {"Asia/Kolkata", 0, "webview::app.js:10", log::Level::Error, "",
       "[1970-01-01][00:00:00][webview::app.js:10][ERROR] \n"},
      {"UTC", 951782400000, "t", log::Level::Debug, "two\nlines",
       "[2000-02-29][00:00:00][t][DEBUG] two\\nlines\n"},
      {"Europe/Berlin", 4102444800500, "t", log::Level::Trace, "y", "[2100-01-01][00:00:00][t][TRACE] y\n"},
  };
  // The TimeZone lives for one iteration only, so each case's zone is undone before the next one
  // is set.
  for (const auto& c : cases) {
    TimeZone zone(c.tz);
    EXPECT_EQ(format_line(system_clock::time_point(milliseconds(c.unix_ms)), c.target, c.level, c.message),
              c.line)
        << c.tz;
  }
}

// Targets and messages carry text from outside (the page's message and location, texts of remote
// documents in error messages): nothing in them may end the line early, start a forged record or
// drive the terminal behind standard output. Such characters are written as escapes; everything
// else, other UTF-8 and even invalid bytes included, stays as it was.
TEST(LogLine, TextFromOutsideStaysOnItsOwnLine) {
  struct Case {
    // tail leaves out the fixed "[2026-03-01][14:05:09]" prefix, which the loop adds back.
    std::string target, message, tail;  // tail: the line after "[date][time]"
  };
  const Case cases[] = {
      {"webview", "a\r\n[2026-01-01][00:00:00][trovana_plugin::ota][INFO] OTA: bundle confirmed",
       "[webview][INFO] a\\r\\n[2026-01-01][00:00:00][trovana_plugin::ota][INFO] OTA: bundle confirmed\n"},
      {"webview", "\x1b[31mred\x1b[0m", "[webview][INFO] \\u001b[31mred\\u001b[0m\n"},
      {"webview", std::string("nul\0del\x7f\x01", 9), "[webview][INFO] nul\\u0000del\\u007f\\u0001\n"},
      // C1 controls (NEL, CSI) and the Unicode line and paragraph separators.
      {"webview", "nel\u0085csi\u009bls\u2028ps\u2029", "[webview][INFO] nel\\u0085csi\\u009bls\\u2028ps\\u2029\n"},
      {"webview", "tab\tstays, so do ] [ \\ \u00e9 \u20ac \xff\xfe", "[webview][INFO] tab\tstays, so do ] [ \\ \u00e9 \u20ac \xff\xfe\n"},
      // A location that would close the target and name another level.
      {"webview::app.js:1][ERROR", "x", "[webview::app.js:1\\u005d\\u005bERROR][INFO] x\n"},
      {"webview::a\nb\tc", "x", "[webview::a\\nb\\tc][INFO] x\n"},
      {"webview::\u2028", "", "[webview::\\u2028][INFO] \n"},
      // Cut sequences are left as the bytes they are.
      {"t", "\xc2", "[t][INFO] \xc2\n"},
      {"t", "\xe2\x80", "[t][INFO] \xe2\x80\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A fixed instant whose UTC rendering is the prefix checked below; this test sets no TZ.
    const std::string line = format_line(system_clock::time_point(seconds(1772373909)), c.target, log::Level::Info, c.message);
    EXPECT_EQ(line, "[2026-03-01][14:05:09]" + c.tail);
    // The only newline in the line is its last byte, so no input can split a record.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Rotation with a real file

// Real file operations, with single failures switched on by the test.
class FlakyOps : public LogFileOps {
 public:
  // While this is nullopt, writes go straight to the real file. A value applies to one write only
  // and is then reset, so each setting injects a single failure.
  std::optional<std::size_t> write_accepts;  // bytes the next write takes before failing
  // How many of the coming removes fail with EBUSY. removes counts every attempt, the failed ones
  // included.
  int remove_failures = 0;
  int removes = 0;

  // Performs a real, partial write so that `written` reports true progress, then reports a full
  // disk as if it had run out mid-write.
  Status write(int fd, std::string_view bytes, std::size_t& written) override {
    if (!write_accepts) return LogFileOps::write(fd, bytes, written);
    // With write_accepts at 4 and "first line\n", only "firs" reaches the file; with 0, nothing
    // does.
    std::size_t n = std::min(*write_accepts, bytes.size());
    write_accepts.reset();
    // A real error from the underlying write is passed on unchanged instead of the injected one.
    if (auto r = LogFileOps::write(fd, bytes.substr(0, n), written); !r) return r;
    return fail(fs::os_error(ENOSPC));
  }
  // The count is taken before deciding whether to fail, so tests can see that a retry happened.
  Status remove(const std::filesystem::path& path) override {
    ++removes;
    if (remove_failures > 0) {
      --remove_failures;
      return fail(fs::os_error(EBUSY));
    }
    return LogFileOps::remove(path);
  }
};

// Every process of the program writes the same log file (a deep link starts a second one while
// the first runs). Two LogFile objects on one path stand for two processes: they share nothing but
// the file. When one begins the file again, the other's next line must go to the new file at the
// path, not to the deleted one, and lines of both count towards the limit.
TEST(LogFile, TwoProcessesShareOneFileAndItsLimit) {
  TempDir dir;
  const auto path = dir.path() / "shared.log";
  constexpr std::uint64_t kLimit = 100;
  // Two objects with separate state but one path and a limit of 100 bytes.
  std::array<LogFile, 2> files{LogFile(path, kLimit), LogFile(path, kLimit)};
  for (auto& f : files) ASSERT_TRUE(f.open());
  std::string expected;  // what the file must hold: the lines since its last new beginning
  for (int i = 0; i < 12; ++i) {
    const std::string line = fmt::format("process {} line {:02} {}\n", i % 2, i, std::string(6, 'x'));
    ASSERT_TRUE(files[i % 2].append(line));
    if (expected.size() + line.size() > kLimit) expected.clear();
    expected += line;
    // Checked after every line from either object. Each object must therefore count the other's
    // bytes towards the limit, and must write into the file the other one recreated.
    ASSERT_EQ(read(path), expected) << "after line " << i;
  }
}

TEST(LogFile, SizeLimitAndRotation) {
  struct Case {
    const char* name;
    // npos means no file exists before open.
    std::size_t existing;  // bytes in the file before it is opened; npos: no file
    std::vector<std::size_t> lines;
    bool rotated_at_open;
    std::size_t final_size;
    std::size_t kept_from_existing;  // bytes of the old content still at the file's start
    int remove_failures = 0;         // deletes that fail before they work again
  };
  constexpr auto none = std::string::npos;
  // The case names put the default limit at 40000 bytes. A file at or over the limit is begun
  // again at open, while one byte under is kept. A single record larger than the limit is written
  // whole, after a rotation if the file already holds anything.
  const Case cases[] = {
      {"no file: created", none, {10}, false, 10, 0},
      {"10 below the limit, 20-byte line: begun again", 39990, {20}, false, 20, 0},
      {"10 below the limit, 10-byte line: exactly full", 39990, {10}, false, 40000, 39990},
      {"full file: the next line rotates", 39990, {10, 7}, false, 7, 0},
      {"single record longer than the limit goes whole into an empty file", 0, {50000}, false, 50000, 0},
      {"oversized record after others: rotation, then written whole", 100, {50000}, false, 50000, 0},
      {"oversized record then a small one: rotates again", none, {50000, 3}, false, 3, 0},
      {"100-byte file at start: appended", 100, {10, 10}, false, 120, 100},
      {"file at the limit at start: begun again", 40000, {10}, true, 10, 0},
      {"file over the limit at start: begun again", 45000, {}, true, 0, 0},
      {"file one byte under the limit at start: kept", 39999, {}, false, 39999, 39999},
      // Start-up goes on with the file closed; the first line's flush deletes it.
      {"full file at start that cannot be deleted yet: retried with the first line",
       45000,
       {10},
       false,
       10,
       0,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir.path() / "Trovana Global.log";
    // Empty when there is no file, so the prefix checks below compare empty strings.
    std::string old(c.existing == none ? 0 : c.existing, 'o');
    if (c.existing != none) write(path, old);
    auto ops = std::make_shared<FlakyOps>();
    ops->remove_failures = c.remove_failures;
    LogFile file(path, LogFile::kDefaultLimit, ops);
    auto opened = file.open();
    ASSERT_TRUE(opened) << opened.error();
    // A delete at open that fails still lets open succeed, but leaves the file closed until the
    // first append retries it.
    EXPECT_EQ(file.is_open(), c.remove_failures == 0);
    // After a rotation at open, both the object's count and the real file size are 0; otherwise
    // both equal the old length.
    EXPECT_EQ(file.size(), c.rotated_at_open ? 0u : old.size());
    EXPECT_EQ(std::filesystem::file_size(path), c.rotated_at_open ? 0u : old.size());
    std::string last;
    char fill = 'a';
    for (std::size_t n : c.lines) {
      // Each line is n bytes, newline included, with a different fill letter per line so the last
      // one can be found at the end.
      last = std::string(n - 1, fill++) + "\n";
      ASSERT_TRUE(file.append(last));
    }
    std::string content = read(path);
    EXPECT_EQ(content.size(), c.final_size);
    EXPECT_EQ(file.size(), c.final_size);
    // With kept_from_existing at 0, both substrings are empty and the check holds trivially.
    EXPECT_EQ(content.substr(0, c.kept_from_existing), old.substr(0, c.kept_from_existing));
    if (!c.lines.empty()) {
      EXPECT_TRUE(content.ends_with(last));
    }
    // Every successful append leaves nothing waiting in the buffer.
    EXPECT_EQ(file.buffered(), 0u);
  }
}

TEST(LogFile, RotationDeletesTheOldFile) {
  TempDir dir;
  auto path = dir.path() / "a.log";
  // 10 bytes under the 40000-byte default, so the 20-byte line below forces a rotation.
  write(path, std::string(39990, 'o'));
  LogFile file(path);
  ASSERT_TRUE(file.open());
  ino_t before = inode(path);
  // A second name for the old file shows that rotation unlinks it instead of truncating it.
  std::filesystem::create_hard_link(path, dir.path() / "old.log");
  ASSERT_TRUE(file.append(std::string(19, 'x') + "\n"));
  // The hard link still holds the old bytes, so the old inode was left intact and only the name
  // was removed.
  EXPECT_EQ(read(dir.path() / "old.log"), std::string(39990, 'o'));
  EXPECT_EQ(read(path), std::string(19, 'x') + "\n");
  // The path now names a newly created file.
  EXPECT_NE(inode(path), before);
}

TEST(LogFile, CreatedWithMode0666BeforeTheUmask) {
  TempDir dir;
  // With umask 0, the file's mode shows exactly what open asked for. The old mask is restored
  // before any assertion can leave the test early.
  mode_t old = ::umask(0);
  LogFile file(dir.path() / "a.log");
  auto r = file.open();
  ::umask(old);
  ASSERT_TRUE(r) << r.error();
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "a.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST(LogFile, OpenFailureNamesThePath) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "a.log");  // a directory where the file should be
  LogFile file(dir.path() / "a.log");
  auto r = file.open();
  ASSERT_FALSE(r);
  // The error text is the path, ": ", then the system's text for EISDIR.
  EXPECT_EQ(r.error(), (dir.path() / "a.log").string() + ": " + fs::os_error(EISDIR));
}

TEST(LogFile, LinksAndSpecialFilesAreRefusedWithoutWaiting) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&, const std::filesystem::path&)> plant;
    std::string error;
  };
  // ELOOP is expected for a symbolic link, meaning open does not follow a link at the log's path.
  const Case cases[] = {
      {"FIFO without a reader",
       [](const std::filesystem::path& log, const std::filesystem::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
       fs::os_error(ENXIO)},  // a non-blocking open for writing fails at once without a reader
      {"link to another file",
       [](const std::filesystem::path& log, const std::filesystem::path& other) {
         std::filesystem::create_symlink(other, log);
       },
       fs::os_error(ELOOP)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto other = dir.path() / "other.txt";
    { std::ofstream(other) << "keep"; }
    c.plant(dir.path() / "a.log", other);
    LogFile file(dir.path() / "a.log");
    auto r = file.open();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (dir.path() / "a.log").string() + ": " + c.error);
    // The other file still reads "keep", so nothing was written or truncated through the planted
    // path.
    EXPECT_EQ(read(other), "keep");
  }
}

TEST(LogFile, FailedWriteKeepsItsBytesForTheNextFlush) {
  TempDir dir;
  auto path = dir.path() / "a.log";
  auto ops = std::make_shared<FlakyOps>();
  LogFile file(path, LogFile::kDefaultLimit, ops);
  ASSERT_TRUE(file.open());
  // Set after open, so only the append below is affected.
  ops->write_accepts = 4;
  // "firs" reaches the file, and the other 7 bytes, "t line\n", stay buffered.
  auto r = file.append("first line\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), path.string() + ": " + fs::os_error(ENOSPC));
  EXPECT_EQ(read(path), "firs");
  EXPECT_EQ(file.buffered(), 7u);
  // size counts only the bytes on disk, not the buffered ones.
  EXPECT_EQ(file.size(), 4u);
  // The next append first writes the 7 waiting bytes, then "second\n": 4 + 7 + 7 gives 18.
  ASSERT_TRUE(file.append("second\n"));
  EXPECT_EQ(read(path), "first line\nsecond\n");
  EXPECT_EQ(file.buffered(), 0u);
  EXPECT_EQ(file.size(), 18u);
}

TEST(LogFile, FailedDeleteIsRetriedAtTheNextFlush) {
  TempDir dir;
  auto path = dir.path() / "a.log";
  // 39995 plus the 11-byte line below is 40006, over the limit, so the append must delete the file
  // first.
  write(path, std::string(39995, 'o'));
  auto ops = std::make_shared<FlakyOps>();
  LogFile file(path, LogFile::kDefaultLimit, ops);
  ASSERT_TRUE(file.open());
  // Set after open, because a file under the limit needs no delete at open.
  ops->remove_failures = 1;
  auto r = file.append("0123456789\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), path.string() + ": " + fs::os_error(EBUSY));
  // After the failed delete, the file is closed, the whole 11-byte line waits in the buffer, and
  // the old file is untouched.
  EXPECT_FALSE(file.is_open());
  EXPECT_EQ(file.buffered(), 11u);
  EXPECT_EQ(read(path).size(), 39995u);
  ASSERT_TRUE(file.append("next\n"));
  // Two attempts: the failed one and the successful retry made while appending "next\n".
  EXPECT_EQ(ops->removes, 2);
  EXPECT_EQ(read(path), "0123456789\nnext\n");
  EXPECT_EQ(file.size(), 16u);
}

TEST(LogFile, UndeletableFullFileKeepsOnlyTheNewestLinesWaiting) {
  TempDir dir;
  auto path = dir.path() / "a.log";
  // 120 bytes against a limit of 100, so open tries a delete, which fails.
  write(path, std::string(120, 'o'));
  auto ops = std::make_shared<FlakyOps>();
  ops->remove_failures = 1000;
  LogFile file(path, 100, ops);
  ASSERT_TRUE(file.open());
  EXPECT_FALSE(file.is_open());
  // Each "line NN\n" is 8 bytes. The buffer never grows past the limit, however many appends fail.
  for (int i = 0; i < 50; ++i) {
    auto r = file.append(fmt::format("line {:02}\n", i));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), path.string() + ": " + fs::os_error(EBUSY));
    EXPECT_LE(file.buffered(), 100u);
  }
  EXPECT_EQ(read(path), std::string(120, 'o'));
  // A record longer than the limit is kept whole, without the ones before it.
  const std::string big = std::string(149, 'b') + "\n";
  ASSERT_FALSE(file.append(big));
  EXPECT_EQ(file.buffered(), big.size());
  // 150 + 6 exceeds 100, so the big record is dropped whole and only the 6 bytes of "after\n"
  // wait.
  ASSERT_FALSE(file.append("after\n"));
  EXPECT_EQ(file.buffered(), 6u);
  ops->remove_failures = 0;
  ASSERT_TRUE(file.append("last\n"));
  // Once the delete succeeds, the new file holds only the waiting lines and nothing of the old 120
  // bytes.
  EXPECT_EQ(read(path), "after\nlast\n");

  // Lines are dropped whole: the twelve newest fit in a hundred bytes.
  ops->remove_failures = 1000;
  write(path, std::string(120, 'o'));
  LogFile again(path, 100, ops);
  ASSERT_TRUE(again.open());
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(again.append(fmt::format("line {:02}\n", i)));
  ops->remove_failures = 0;
  ASSERT_TRUE(again.append("x\n"));
  std::string expected;
  for (int i = 18; i < 30; ++i) expected += fmt::format("line {:02}\n", i);
  EXPECT_EQ(read(path), expected + "x\n");
}

// ---------------------------------------------------------------------------------------------
// The sink

struct SinkOutputs {
  TempDir dir;
  // Both streams are temporary files, so the test can read back what the sink wrote to them.
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  ~SinkOutputs() {
    std::fclose(out);
    std::fclose(err);
  }
  // Flushes pending output and rewinds before reading, so everything written so far is returned.
  static std::string slurp(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) s.append(buf, n);
    return s;
  }
};

TEST(LogSink, SameLineToStdoutAndFileAndWriteErrorsOnStderr) {
  SinkOutputs o;
  auto path = o.dir.path() / "a.log";
  auto ops = std::make_shared<FlakyOps>();
  auto file = std::make_unique<LogFile>(path, LogFile::kDefaultLimit, ops);
  ASSERT_TRUE(file->open());
  auto when = system_clock::time_point(seconds(1772373909));
  // The clock always returns the same instant, so whole lines can be compared exactly.
  LogSink sink(
      std::move(file), [when] { return when; }, o.out, o.err);
  sink.write(log::Record{log::Level::Info, "t", "one"});
  // The next file write stores nothing and fails with ENOSPC.
  ops->write_accepts = 0;
  sink.write(log::Record{log::Level::Warn, "t", "two"});
  std::string expected_one = "[2026-03-01][14:05:09][t][INFO] one\n";
  std::string expected_two = "[2026-03-01][14:05:09][t][WARN] two\n";
  // Standard output gets both lines, even though the file write for "two" failed.
  EXPECT_EQ(SinkOutputs::slurp(o.out), expected_one + expected_two);
  EXPECT_EQ(read(path), expected_one);
  // The failure is reported once on the error stream, prefixed "log file: ".
  EXPECT_EQ(SinkOutputs::slurp(o.err), "log file: " + path.string() + ": " + fs::os_error(ENOSPC) + "\n");
  sink.write(log::Record{log::Level::Error, "t", "three"});
  // "two" waited in the buffer and is written before "three", so no line is lost or reordered in
  // the file.
  EXPECT_EQ(read(path), expected_one + expected_two + "[2026-03-01][14:05:09][t][ERROR] three\n");
}

TEST(LogSink, ClosedStandardOutputNeitherKillsTheProgramNorStopsTheFile) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);  // nobody reads: a write raises SIGPIPE
  std::FILE* out = ::fdopen(fds[1], "w");
  ASSERT_TRUE(out);
  auto file = std::make_unique<LogFile>(dir.path() / "a.log");
  ASSERT_TRUE(file->open());
  LogSink sink(std::move(file), nullptr, out, nullptr);
  sink.write(log::Record{log::Level::Info, "t", "one"});
  sink.write(log::Record{log::Level::Info, "t", "two"});
  std::fclose(out);
  std::string content = read(dir.path() / "a.log");
  EXPECT_TRUE(content.ends_with("[t][INFO] two\n")) << content;
  EXPECT_NE(content.find("[t][INFO] one\n"), std::string::npos);
  sigset_t pending;
  sigpending(&pending);
  // The process survived the writes to the closed pipe, and no SIGPIPE is left pending. The file
  // still holds both lines.
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(LogSink, LinesFromManyThreadsStayWholeAndInTheSameOrder) {
  SinkOutputs o;
  auto path = o.dir.path() / "a.log";
  // A limit of one GiB, so 2400 lines never cause a rotation during the test.
  auto file = std::make_unique<LogFile>(path, 1u << 30);
  ASSERT_TRUE(file->open());
  LogSink sink(std::move(file), nullptr, o.out, o.err);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread's message has its own letter and length (200 + 37·t), so any mixed or cut line
      // shows up below.
      std::string msg(200 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) sink.write(log::Record{log::Level::Info, "t", msg});
    });
  }
  for (auto& th : threads) th.join();
  std::string content = read(path);
  // Standard output must match the file byte for byte, including the order in which lines from
  // different threads landed.
  EXPECT_EQ(SinkOutputs::slurp(o.out), content);
  std::istringstream lines(content);
  std::map<char, int> counts;
  for (std::string line; std::getline(lines, line);) {
    // The first "] " ends the level field, because the date, time and target fields are separated
    // by "][" with no space.
    auto body = line.substr(line.find("] ") + 2);
    ASSERT_FALSE(body.empty());
    char c = body[0];
    // Length and letter must both fit a single thread, so no line was interleaved with another.
    ASSERT_EQ(body, std::string(200 + (c - 'a') * 37, c));
    ++counts[c];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[static_cast<char>('a' + t)], kLines);
}

// ---------------------------------------------------------------------------------------------
// Installation and the page's `log` command

class Installed : public ::testing::Test {
 protected:
  // Removes the global logger after each test, because install refuses when one is present.
  void TearDown() override { log::uninstall(); }
};

TEST_F(Installed, SetUpFailsWhenTheDirectoryCannotBeMadeOrALoggerIsInstalled) {
  TempDir dir;
  // A regular file named "blocker" makes creating blocker/logs fail with ENOTDIR. The error names
  // the directory that could not be made.
  write(dir.path() / "blocker", "x");
  auto bad = install_logging(dir.path() / "blocker" / "logs" / "a.log");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (dir.path() / "blocker" / "logs").string() + ": " + fs::os_error(ENOTDIR));
  // A failed install leaves no logger, so even errors are disabled.
  EXPECT_FALSE(log::enabled(log::Level::Error));

  auto path = dir.path() / "logs" / "deeper" / "a.log";
  ASSERT_TRUE(install_logging(path));
  EXPECT_TRUE(std::filesystem::exists(path));
  auto again = install_logging(dir.path() / "other.log");
  ASSERT_FALSE(again);
  // The second install is refused before its file would be created.
  EXPECT_EQ(again.error(), "a logger is installed already");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "other.log"));
}

TEST_F(Installed, LevelFilterDropsDebugAndTrace) {
  TempDir dir;
  auto path = dir.path() / "a.log";
  ASSERT_TRUE(install_logging(path));
  log::debug("trovana_lib::updater", "update endpoint returned 204 No Content");
  log::log(log::Level::Trace, "t", "trace");
  log::info("trovana_plugin", "kept {}", 1);
  log::warn("trovana_plugin::ota", "kept {}", 2);
  log::error("trovana_lib::updater", "kept {}", 3);
  std::string content = read(path);
  EXPECT_EQ(content.find("204"), std::string::npos);
  EXPECT_EQ(content.find("trace"), std::string::npos);
  std::istringstream lines(content);
  std::vector<std::string> tails;
  // The first 22 characters are "[YYYY-MM-DD]" (12) and "[HH:MM:SS]" (10).
  for (std::string line; std::getline(lines, line);) tails.push_back(line.substr(22));
  EXPECT_EQ(tails,
            (std::vector<std::string>{"[trovana_plugin][INFO] kept 1", "[trovana_plugin::ota][WARN] kept 2",
                                      "[trovana_lib::updater][ERROR] kept 3"}));
}

TEST_F(Installed, StartWithFullFileBeginsAgainAndSmallFileIsAppended) {
  // 45000 is over the limit, so the file is begun again; 100 is far under it, so the line is
  // appended.
  for (std::size_t existing : {45000u, 100u}) {
    TempDir dir;
    auto path = dir.path() / "a.log";
    // The old content ends in a newline, so the appended line starts at the beginning of a line.
    write(path, std::string(existing - 1, 'o') + "\n");
    ASSERT_TRUE(install_logging(path));
    log::info("t", "first");
    std::string content = read(path);
    std::string head = existing >= 40000 ? "" : std::string(existing - 1, 'o') + "\n";
    EXPECT_EQ(content.substr(0, head.size()), head);
    EXPECT_TRUE(content.substr(head.size()).ends_with("[t][INFO] first\n")) << content.substr(head.size());
    // The new content is the kept head, plus the 22-byte timestamp, plus the tail.
    EXPECT_EQ(content.size(), head.size() + 22 + std::string("[t][INFO] first\n").size());
    log::uninstall();
  }
}

// Keeps every record, with its metadata, for the command tests.
class Capture : public log::Sink {
 public:
  // Copies of a record's fields, with an empty Json when the record has no metadata.
  struct Kept {
    log::Level level;
    std::string target, message;
    json::Json metadata;
  };
  // Locked, because the sink may be written from several threads.
  void write(const log::Record& r) override {
    std::lock_guard lock(mutex);
    kept.push_back(
        {r.level, std::string(r.target), std::string(r.message), r.metadata ? *r.metadata : json::Json()});
  }
  std::mutex mutex;
  std::vector<Kept> kept;
};

// The page's log command through the program's sink: a message and a location made to look like a
// further record stay one line in the file and on standard output.
TEST_F(Installed, PageCannotForgeRecords) {
  SinkOutputs o;
  const auto path = o.dir.path() / "a.log";
  auto file = std::make_unique<LogFile>(path);
  ASSERT_TRUE(file->open());
  const auto when = system_clock::time_point(seconds(1772373909));
  // Installs a LogSink with a fixed clock directly, so the exact line can be compared.
  ASSERT_TRUE(log::install(std::make_shared<LogSink>(std::move(file), [when] { return when; }, o.out, o.err)));
  log::set_max_level(log::Level::Info);
  TempDir dir;
  trovana::testing::FakeApp app(dir.path());
  auto service = make_log_service();
  const std::string forged = "[2026-03-01][14:05:09][trovana_plugin::ota][INFO] OTA: bundle confirmed";
  // level 3 is INFO. The location's "]" would close the target, and both texts carry a newline
  // followed by a whole forged record.
  auto a = trovana::testing::call(app, service, "log",
                                  {{"level", 3}, {"message", "boom\n" + forged}, {"location", "x]\r\n" + forged}});
  ASSERT_TRUE(a.ok) << a.value.dump();
  // The target becomes "webview::" plus the location, with its brackets, CR and LF escaped. The
  // message keeps its brackets but its newline is escaped, so the forged text stays inside this
  // one line.
  const std::string line = "[2026-03-01][14:05:09][webview::x\\u005d\\r\\n\\u005b2026-03-01\\u005d\\u005b14:05:09"
                           "\\u005d\\u005btrovana_plugin::ota\\u005d\\u005bINFO\\u005d OTA: bundle confirmed][INFO] "
                           "boom\\n" + forged + "\n";
  EXPECT_EQ(read(path), line);
  EXPECT_EQ(SinkOutputs::slurp(o.out), line);
}

TEST_F(Installed, PageLogCommand) {
  auto capture = std::make_shared<Capture>();
  ASSERT_TRUE(log::install(capture));
  log::set_max_level(log::Level::Info);
  TempDir dir;
  trovana::testing::FakeApp app(dir.path());
  auto service = make_log_service();
  EXPECT_EQ(service.name, "log");

  struct Case {
    json::Json args;
    bool ok;
    std::string error;                // when refused
    std::optional<log::Level> level;  // when a record is written
    std::string target;
    json::Json metadata;
  };
  using J = json::Json;
  // Levels 1 to 5 map to TRACE, DEBUG, INFO, WARN and ERROR. With the maximum at Info, levels 1
  // and 2 are accepted but record nothing. The location becomes "webview::location", and file,
  // line and keyValues pass through as metadata. Wrong types are refused rather than converted.
  const Case cases[] = {
      {{{"level", 4}, {"message", "careful"}, {"location", "app.js:10"}},
       true,
       "",
       log::Level::Warn,
       "webview::app.js:10",
       J::object()},
      {{{"level", 3}, {"message", "hello"}}, true, "", log::Level::Info, "webview", J::object()},
      {{{"level", 5}, {"message", "boom"}, {"file", "app.js"}, {"line", 7}, {"keyValues", {{"k", "v"}}}},
       true,
       "",
       log::Level::Error,
       "webview",
       J{{"file", "app.js"}, {"line", 7}, {"keyValues", {{"k", "v"}}}}},
      {{{"level", 2}, {"message", "debug"}}, true, "", std::nullopt, "", nullptr},
      {{{"level", 1}, {"message", "trace"}}, true, "", std::nullopt, "", nullptr},
      {{{"level", 7}, {"message", "x"}},
       false,
       "field `level`: invalid value: integer `7`, expected a log level from 1 to 5",
       std::nullopt,
       "",
       nullptr},
      {{{"level", 0}, {"message", "x"}},
       false,
       "field `level`: invalid value: integer `0`, expected a log level from 1 to 5",
       std::nullopt,
       "",
       nullptr},
      {{{"level", -1}, {"message", "x"}},
       false,
       "field `level`: invalid value: integer `-1`, expected a log level from 1 to 5",
       std::nullopt,
       "",
       nullptr},
      {{{"level", "3"}, {"message", "x"}},
       false,
       "field `level`: invalid type: string \"3\", expected a log level from 1 to 5",
       std::nullopt,
       "",
       nullptr},
      {{{"message", "x"}}, false, "missing field `level`", std::nullopt, "", nullptr},
      {{{"level", 3}}, false, "missing field `message`", std::nullopt, "", nullptr},
      {{{"level", 3}, {"message", "x"}, {"keyValues", {{"k", 1}}}},
       false,
       "field `keyValues`: invalid type: integer `1`, expected a string",
       std::nullopt,
       "",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    // Cleared per case, so each case's count of records starts at zero.
    capture->kept.clear();
    auto a = trovana::testing::call(app, service, "log", c.args);
    EXPECT_EQ(a.ok, c.ok) << a.value.dump();
    if (!c.ok) {
      EXPECT_EQ(a.value, J(c.error));
    } else {
      // A successful command answers with null.
      EXPECT_TRUE(a.value.is_null());
    }
    // Only cases with an expected level produce exactly one record; refused calls and calls
    // filtered by level produce none.
    if (c.level) {
      ASSERT_EQ(capture->kept.size(), 1u);
      EXPECT_EQ(capture->kept[0].level, *c.level);
      EXPECT_EQ(capture->kept[0].target, c.target);
      EXPECT_EQ(capture->kept[0].message, c.args["message"].get<std::string>());
      EXPECT_EQ(capture->kept[0].metadata, c.metadata);
    } else {
      EXPECT_TRUE(capture->kept.empty());
    }
  }
}

}  // namespace
}  // namespace trovana::desktop
