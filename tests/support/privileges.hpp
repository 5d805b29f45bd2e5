#pragma once
// Failure paths that depend on who runs the tests, run whoever that is.
//
// Permissions do not bind root: FilePermissionsBind takes away, from the calling thread only, the
// capabilities that let it ignore them, so a read-only directory refuses writes as it would for
// any user. Mounting needs root: rerun_as_namespace_root() runs the current test again in a child
// program inside a user and mount namespace of its own, where this user is root.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace trovana::testing {

class FilePermissionsBind {
 public:
  FilePermissionsBind() {
    if (::syscall(SYS_capget, &header_, saved_) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) lowered[cap / 32].effective &= ~(1u << (cap % 32));
    // capset through the system call changes this thread alone; the C library's wrappers would
    // change every thread of the process.
    if (::syscall(SYS_capset, &header_, lowered) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    lowered_ = true;
  }
  ~FilePermissionsBind() {
    if (lowered_) (void)::syscall(SYS_capset, &header_, saved_);
  }
  FilePermissionsBind(const FilePermissionsBind&) = delete;
  FilePermissionsBind& operator=(const FilePermissionsBind&) = delete;

  // Empty when the capabilities are lowered, else why not.
  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  bool lowered_ = false;
  std::string error_;
};

namespace detail {

inline constexpr const char* kNamespaceRootVariable = "TROVANA_TEST_NAMESPACE_ROOT";

// Only system calls: it runs between fork and exec.
inline bool write_proc(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

}  // namespace detail

// True when the caller is to return at once: the process is not root, and the current test ran in
// a child program as root of its own namespaces (its result is recorded here). False when the test
// is to go on: the process is root, or is that child.
inline bool rerun_as_namespace_root() {
  if (::geteuid() == 0) return false;
  if (std::getenv(detail::kNamespaceRootVariable)) {
    ADD_FAILURE() << "not root even inside the namespace";
    return true;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  // Everything the child needs is made before the fork: the parent may have threads.
  const std::string uid_map = "0 " + std::to_string(::getuid()) + " 1";
  const std::string gid_map = "0 " + std::to_string(::getgid()) + " 1";
  std::string marker = std::string(detail::kNamespaceRootVariable) + "=1";
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(marker.data());
  env.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return true;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    const char* step = "unshare";
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
      step = "user and group maps";
      if (detail::write_proc("/proc/self/setgroups", "deny") && detail::write_proc("/proc/self/uid_map", uid_map) &&
          detail::write_proc("/proc/self/gid_map", gid_map)) {
        step = "private mounts";
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) {
          step = "exec";
          ::execle("/proc/self/exe", "/proc/self/exe", filter.c_str(), static_cast<char*>(nullptr), env.data());
        }
      }
    }
    const int err = errno;
    (void)!::write(report[1], step, std::strlen(step));
    (void)!::write(report[1], ": ", 2);
    const char* text = std::strerror(err);
    (void)!::write(report[1], text, std::strlen(text));
    ::_exit(127);
  }
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    return true;
  }
  std::string failed_step;
  char buf[256];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) failed_step.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!failed_step.empty()) {
    ADD_FAILURE() << "cannot run the test in a user namespace of its own: " << failed_step;
    return true;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test failed as root of its own namespace (status " << status << "; its output is above)";
  return true;
}

}  // namespace trovana::testing
