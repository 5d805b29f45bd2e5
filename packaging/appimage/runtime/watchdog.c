/*
 * Runs a separate process that cleans up a mount point or an extraction directory if the runtime
 * ends without dismissing it. The runtime keeps only the write end of a pipe. The watchdog reads
 * messages until a dismissal tells it to leave quietly, or until end of file shows the writers are
 * gone. Before removing an extracted tree, it waits for the process last named by
 * rt_watchdog_watch.
 */
#define _GNU_SOURCE
#include "watchdog.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* One pipe write each, so it arrives whole (smaller than PIPE_BUF). */
struct message {
  char kind; /* 'w': watch pid, 'd': dismissed */
  pid_t pid;
};

static void lazy_unmount(const char* dir) {
  /* As root the file system is detached directly; otherwise, or if that fails, fusermount3 does
     the lazy unmount. */
  if (geteuid() == 0 && umount2(dir, MNT_DETACH) == 0) return;
  pid_t pid = fork();
  if (pid == 0) {
    execlp("fusermount3", "fusermount3", "-u", "-z", "-q", "--", dir, (char*)NULL);
    _exit(127);
  }
  if (pid > 0)
    while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
    }
}

static void wait_for_end(pid_t pid) {
  /* A pidfd becomes readable when the process ends, so no polling is needed. */
  int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) {
    struct pollfd p = {.fd = pidfd, .events = POLLIN};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    close(pidfd);
    return;
  }
  /* Kernels before 5.3: look every 200 ms. */
  struct timespec pause = {0, 200 * 1000 * 1000};
  while (kill(pid, 0) == 0 || errno == EPERM) nanosleep(&pause, NULL);
}

static _Noreturn void run(int fd, const char* dir, enum rt_cleanup cleanup) {
  /* A session of its own keeps terminal signals and hangups away from the watchdog. */
  setsid();
  if (chdir("/") != 0) _exit(1);
  int null = open("/dev/null", O_RDWR);
  for (int i = 0; i <= 2; ++i) dup2(null, i);
  /* The pipe is moved to descriptor 3 so that close_range can drop every other inherited
     descriptor at once. */
  if (dup2(fd, 3) < 0) _exit(1);
  close_range(4, ~0U, 0);

  pid_t watched = 0;
  for (;;) {
    struct message msg;
    ssize_t n = read(3, &msg, sizeof msg);
    if (n < 0 && errno == EINTR) continue;
    if (n == sizeof msg && msg.kind == 'w') {
      watched = msg.pid;
      continue;
    }
    if (n == sizeof msg && msg.kind == 'd') _exit(0);
    break; /* end of file: the runtime is gone without cleaning up */
  }
  if (cleanup == RT_CLEANUP_UNMOUNT) {
    lazy_unmount(dir);
    rmdir(dir);
  } else {
    if (watched > 0) wait_for_end(watched);
    struct rt_error ignored;
    rt_remove_tree(dir, &ignored);
  }
  _exit(0);
}

int rt_watchdog_start(struct rt_watchdog* w, const char* dir, enum rt_cleanup cleanup, struct rt_error* err) {
  w->fd = -1;
  int p[2];
  /* O_CLOEXEC keeps programs the runtime later execs, such as AppRun, from holding the write end
     and delaying end of file. */
  if (pipe2(p, O_CLOEXEC) != 0) return rt_fail(err, "pipe: %s", strerror(errno));
  pid_t pid = fork();
  if (pid < 0) {
    close(p[0]);
    close(p[1]);
    return rt_fail(err, "fork: %s", strerror(errno));
  }
  if (pid == 0) {
    close(p[1]);
    /* The runtime blocks the signals it relays; the watchdog needs none of them. */
    sigset_t all;
    sigfillset(&all);
    /* Every signal but SIGKILL and SIGSTOP is blocked, so only the pipe decides when the watchdog
       acts. */
    sigprocmask(SIG_BLOCK, &all, NULL);
    run(p[0], dir, cleanup);
  }
  close(p[0]);
  w->pid = pid;
  w->fd = p[1];
  return 0;
}

static void tell(struct rt_watchdog* w, char kind, pid_t pid) {
  /* After a failed start or a dismissal the fd is -1, and messages are dropped. */
  if (w->fd < 0) return;
  struct message msg = {.kind = kind, .pid = pid};
  while (write(w->fd, &msg, sizeof msg) < 0 && errno == EINTR) {
  }
}

void rt_watchdog_watch(struct rt_watchdog* w, pid_t child) {
  tell(w, 'w', child);
}

void rt_watchdog_dismiss(struct rt_watchdog* w) {
  if (w->fd < 0) return;
  /* The 'd' message makes the watchdog exit without cleaning up; the waitpid below then reaps it. */
  tell(w, 'd', 0);
  close(w->fd);
  w->fd = -1;
  while (waitpid(w->pid, NULL, 0) < 0 && errno == EINTR) {
  }
}
