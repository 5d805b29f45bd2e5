#include "desktop/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>

#include "common/fs.hpp"
#include "desktop/user_env.hpp"

namespace trovana::desktop {

namespace {

// `name` as execvp would find it with the PATH of `env` (the C library's default when it has none).
std::optional<std::string> find_program(const std::string& name, const std::vector<std::string>& env) {
  if (name.find('/') != std::string::npos) return name;
  std::string_view path = "/bin:/usr/bin";
  for (const auto& e : env) {
    if (std::string_view(e).starts_with("PATH=")) path = std::string_view(e).substr(5);
  }
  for (;;) {
    const std::size_t colon = path.find(':');
    const std::string_view dir = path.substr(0, colon);
    // An empty element is the working directory, as for execvp.
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    std::error_code ec;
    if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate, ec)) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    path.remove_prefix(colon + 1);
  }
}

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
    const UserEnvironment user = user_environment();
    // The program is looked up in the PATH the child gets, not in ours, which may begin with the
    // AppDir's.
    auto program = find_program(argv[0], user.env);
    if (!program) return fail(argv[0] + ": " + fs::os_error(ENOENT));
    if (user.working_dir) {
      std::error_code ec;
      // A caller's directory removed meanwhile is no reason not to start the tool.
      if (std::filesystem::is_directory(*user.working_dir, ec)) {
        ::posix_spawn_file_actions_addchdir_np(&actions_, user.working_dir->c_str());
      }
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : user.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = 0;
    int err = ::posix_spawn(&pid, program->c_str(), &actions_, &attr_, args.data(), envp.data());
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
