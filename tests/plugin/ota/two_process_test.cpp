// Two real processes of the program on one data directory: the one that started first owns the OTA
// directory; the second serves what it decided but prunes, installs and writes nothing until the
// first has ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "plugin/ota/check.hpp"
#include "plugin/ota/store.hpp"
#include "plugin/ota/support.hpp"

extern char** environ;

namespace trovana::ota {
namespace {

namespace t = trovana::ota::testing;
namespace stdfs = std::filesystem;

// The driver program with pipes to its standard input and output.
class Driver {
 public:
  Driver(const stdfs::path& data_dir, const std::string& key_b64) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string program = OTA_PROCESS_DRIVER, dir = data_dir.string(), key = key_b64;
    char* argv[] = {program.data(), dir.data(), key.data(), nullptr};
    const int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) throw std::runtime_error("cannot start the driver");
  }
  ~Driver() { (void)end(); }

  // The next line of output; empty after 20 s without one, or at the end of output.
  std::string line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[4096];
      ssize_t n = ::read(from_, buf, sizeof buf);
      if (n <= 0) return {};
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  // Sends a command and returns its line of output.
  std::string command(std::string_view text) {
    const std::string line_text = std::string(text) + "\n";
    if (::write(to_, line_text.data(), line_text.size()) != static_cast<ssize_t>(line_text.size())) return {};
    return line();
  }
  std::string check() { return command("check"); }
  std::string ready_line() { return command("ready"); }
  // Closes its input and waits for it to exit; its exit status.
  int end() {
    if (pid_ <= 0) return -1;
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

TEST(TwoProcesses, OnlyTheOwnerChangesTheDirectoryAndNoOneRemovesWhatAnotherServes) {
  t::TempDir tmp;
  const auto key = t::generate_key(tmp.path(), "signer");
  const auto data = tmp.path() / "data";
  const auto ota = data / "ota";
  t::BundleSpec spec;
  spec.version = "4.12.0";
  spec.created_at = "2030-01-15T00:00:00.000Z";
  (void)t::make_bundle(ota / "4.12.0", spec, key.pem);
  State confirmed;
  confirmed.active = Slot{"4.12.0", "2030-01-15T00:00:00.000Z", true, 0};
  t::write_file(ota / "state.json", write_state(confirmed));

  Driver first(data, key.public_b64);
  ASSERT_EQ(first.line(), "served 4.12.0 owner yes");
  Driver second(data, key.public_b64);
  ASSERT_EQ(second.line(), "served 4.12.0 owner no");

  // The first process's check has since switched to the embedded bundle and is downloading another.
  State switched = confirmed;
  switched.pending = Pending{PendingEmbedded{}};
  t::write_file(ota / "state.json", write_state(switched));
  t::write_file(ota / ".download-4.14.0.tar.gz", "being downloaded");

  // The second process neither checks nor saves.
  EXPECT_EQ(second.check(), "check: " + std::string(kNotOwnerOutcome));
  EXPECT_EQ(second.ready_line(), "ready");
  EXPECT_EQ(t::read_file(ota / "state.json"), write_state(switched));

  // A third process that starts after the first has ended owns the directory: it applies the switch
  // and removes the leftover download, but keeps 4.12.0, which the second process serves.
  EXPECT_EQ(first.end(), 0);
  {
    Driver third(data, key.public_b64);
    ASSERT_EQ(third.line(), "served embedded owner yes");
    EXPECT_EQ(load_state(ota), State{});
    EXPECT_TRUE(stdfs::exists(ota / "4.12.0" / "www" / "index.html"));
    EXPECT_FALSE(stdfs::exists(ota / ".download-4.14.0.tar.gz"));
    EXPECT_EQ(second.check(), "check: " + std::string(kNotOwnerOutcome));
    EXPECT_EQ(third.end(), 0);
  }

  // With the owner gone, the second process's next check takes the directory over and runs (it
  // stops at the driver's empty pointer URL).
  EXPECT_EQ(second.check(), "check failed: refusing URL  (https only)");
  EXPECT_EQ(second.end(), 0);

  // A start on its own prunes what no one needs any more.
  Driver fourth(data, key.public_b64);
  ASSERT_EQ(fourth.line(), "served embedded owner yes");
  EXPECT_EQ(fourth.end(), 0);
  EXPECT_FALSE(stdfs::exists(ota / "4.12.0"));
}

// A second process cannot record a start, so it does not apply a scheduled switch; it serves the
// confirmed bundle on disk meanwhile. When it later takes the directory over, a bundle another
// process switched to in between is not its to confirm: it never ran in it.
TEST(TwoProcesses, ASecondProcessServesTheConfirmedBundleAndConfirmsOnlyWhatItServes) {
  t::TempDir tmp;
  const auto key = t::generate_key(tmp.path(), "signer");
  const auto data = tmp.path() / "data";
  const auto ota = data / "ota";
  auto install = [&](const std::string& version, const std::string& created) {
    t::BundleSpec spec;
    spec.version = version;
    spec.created_at = created;
    (void)t::make_bundle(ota / version, spec, key.pem);
  };
  install("4.12.0", "2030-01-15T00:00:00.000Z");
  State confirmed;
  confirmed.active = Slot{"4.12.0", "2030-01-15T00:00:00.000Z", true, 0};
  t::write_file(ota / "state.json", write_state(confirmed));

  Driver first(data, key.public_b64);
  ASSERT_EQ(first.line(), "served 4.12.0 owner yes");
  // The owner's check installs 4.13.0 and schedules it over the confirmed 4.12.0.
  install("4.13.0", "2030-02-15T00:00:00.000Z");
  State scheduled = confirmed;
  scheduled.pending = Pending{Slot{"4.13.0", "2030-02-15T00:00:00.000Z", false, 0}};
  t::write_file(ota / "state.json", write_state(scheduled));

  Driver second(data, key.public_b64);
  ASSERT_EQ(second.line(), "served 4.12.0 owner no");
  EXPECT_EQ(load_state(ota), scheduled);

  // A third process, starting once the first has ended, switches to 4.13.0 and ends before its page
  // reports ready.
  EXPECT_EQ(first.end(), 0);
  {
    Driver third(data, key.public_b64);
    ASSERT_EQ(third.line(), "served 4.13.0 owner yes");
    EXPECT_EQ(third.end(), 0);
  }
  State switched;
  switched.active = Slot{"4.13.0", "2030-02-15T00:00:00.000Z", false, 1};
  switched.previous = confirmed.active;
  ASSERT_EQ(load_state(ota), switched);

  // The second process takes the directory over; its page, still 4.12.0, reports ready.
  EXPECT_EQ(second.check(), "check failed: refusing URL  (https only)");
  EXPECT_EQ(second.ready_line(), "ready");
  EXPECT_EQ(second.end(), 0);
  EXPECT_EQ(load_state(ota), switched);

  // So 4.13.0 is still on probation: a start that serves it counts its second boot.
  Driver fourth(data, key.public_b64);
  ASSERT_EQ(fourth.line(), "served 4.13.0 owner yes");
  EXPECT_EQ(fourth.end(), 0);
  EXPECT_EQ(load_state(ota).active, (Slot{"4.13.0", "2030-02-15T00:00:00.000Z", false, 2}));
}

}  // namespace
}  // namespace trovana::ota
