#include "desktop/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "common/fs.hpp"

extern char** environ;

namespace trovana::desktop {

namespace {

class SpawnSetup {
 public:
  explicit SpawnSetup(bool detached) {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // The program's threads may block signals or ignore SIGPIPE; the tool gets the defaults.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    if (detached) {
      flags |= POSIX_SPAWN_SETSID;
      for (int fd : {0, 1, 2}) {
        ::posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
      }
    }
    ::posix_spawnattr_setflags(&attr_, flags);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  Result<pid_t> start(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail("no program to start");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int err = ::posix_spawnp(&pid, args[0], &actions_, &attr_, args.data(), environ);
    if (err != 0) return fail(argv[0] + ": " + fs::os_error(err));
    return pid;
  }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

void wait_for(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

Status spawn_detached(const std::vector<std::string>& argv) {
  SpawnSetup setup(true);
  auto pid = setup.start(argv);
  if (!pid) return fail(pid.error());
  // Reaped in the background so no zombie is left, without the caller waiting for the launcher
  // (some launchers stay until the application they started ends).
  std::thread([p = *pid] { wait_for(p); }).detach();
  return {};
}

Status run_and_wait(const std::vector<std::string>& argv) {
  SpawnSetup setup(false);
  auto pid = setup.start(argv);
  if (!pid) return fail(pid.error());
  wait_for(*pid);
  return {};
}

}  // namespace trovana::desktop
