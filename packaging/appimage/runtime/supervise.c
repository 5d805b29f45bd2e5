/*
 * Starts AppRun, waits for it, passes signals on, and ends the runtime the way the child ended.
 * rt_signals_block must run before any fork. That keeps SIGCHLD and the relayed signals pending
 * instead of acting. rt_supervise then drains them from a signalfd built from the same set by
 * handled_set. rt_take_pending_signal picks up signals that came before any child existed, and
 * rt_exit_like or rt_exit_by_signal end the process.
 */
#define _GNU_SOURCE
#include "supervise.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

/* The order matters: rt_take_pending_signal returns the first pending signal in this list. */
static const int relayed[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2};

static void handled_set(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGCHLD);
  for (size_t i = 0; i < sizeof relayed / sizeof relayed[0]; ++i) sigaddset(set, relayed[i]);
}

int rt_signals_block(sigset_t* original, struct rt_error* err) {
  sigset_t set;
  handled_set(&set);
  if (sigprocmask(SIG_BLOCK, &set, original) != 0) return rt_fail(err, "sigprocmask: %s", strerror(errno));
  return 0;
}

pid_t rt_spawn_apprun(const char* appimage, const char* appdir, const char* argv0, char* const* args,
                      const sigset_t* original, struct rt_error* err) {
  char owd[PATH_MAX];
  /* If the working directory cannot be read, OWD is set to an empty string instead of failing. */
  if (!getcwd(owd, sizeof owd)) owd[0] = '\0';
  char apprun[PATH_MAX];
  if (snprintf(apprun, sizeof apprun, "%s/AppRun", appdir) >= (int)sizeof apprun)
    return rt_fail(err, "path too long");
  if (setenv("APPIMAGE", appimage, 1) != 0 || setenv("APPDIR", appdir, 1) != 0 ||
      setenv("ARGV0", argv0, 1) != 0 || setenv("OWD", owd, 1) != 0)
    return rt_fail(err, "setenv: %s", strerror(errno));

  size_t n = 0;
  while (args[n]) ++n;
  /* Two extra slots hold argv[0] and the terminating NULL; the child works on its own copy of this
     memory, so the parent frees it right after fork. */
  char** argv = calloc(n + 2, sizeof *argv);
  if (!argv) return rt_fail(err, "out of memory");
  /* AppRun scripts find their AppDir from $0, so it names AppRun itself; ARGV0 keeps what the user typed. */
  argv[0] = apprun;
  memcpy(argv + 1, args, n * sizeof *argv);

  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    /* Should the runtime die, AppRun's files are gone with it: tell AppRun instead of letting it crash. */
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    /* If the runtime died between fork and prctl, the death signal would never come; a changed
       parent pid shows this, and the child quits as if SIGTERM had hit it. */
    if (getppid() != parent) _exit(128 + SIGTERM);
    /* A blocked mask survives exec, so without this AppRun would never see Ctrl-C or SIGTERM. */
    sigprocmask(SIG_SETMASK, original, NULL);
    execv(apprun, argv);
    dprintf(STDERR_FILENO, "appimage: cannot run %s: %s\n", apprun, strerror(errno));
    _exit(127);
  }
  /* Saved at once, because free may change errno. */
  int fork_errno = errno;
  free(argv);
  if (pid < 0) return rt_fail(err, "fork: %s", strerror(fork_errno));
  return pid;
}

int rt_supervise(pid_t child, const struct rt_side_task* task, struct rt_error* err) {
  sigset_t set;
  handled_set(&set);
  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) return rt_fail(err, "signalfd: %s", strerror(errno));

  /* The child may have ended before the signalfd existed; its SIGCHLD is still pending and shows up. */
  for (;;) {
    struct pollfd fds[2] = {{.fd = sfd, .events = POLLIN},
                            {.fd = task ? task->fd(task->ctx) : -1, .events = POLLIN}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(sfd);
      return rt_fail(err, "poll: %s", strerror(e));
    }
    if (fds[1].fd >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
      /* While a real child runs, the task ending does not stop the wait; only with child == 0 does
         it leave the loop. */
      if (task->check(task->ctx) < 0 && child == 0) break;
    }
    if (!(fds[0].revents & POLLIN)) continue;

    struct signalfd_siginfo si;
    if (read(sfd, &si, sizeof si) != sizeof si) continue;
    if ((int)si.ssi_signo == SIGCHLD) {
      int status;
      /* SIGCHLD from any other child of the runtime is read and ignored; WNOHANG keeps the loop
         from blocking when the child is not ours. */
      if (child > 0 && waitpid(child, &status, WNOHANG) == child) {
        close(sfd);
        return status;
      }
      continue;
    }
    if (child == 0) break;
    /* Signals the terminal generated carry SI_KERNEL and already reached the child through the
       process group. */
    if (si.ssi_code != SI_KERNEL) kill(child, (int)si.ssi_signo);
  }
  close(sfd);
  return 0;
}

int rt_take_pending_signal(void) {
  sigset_t pending;
  if (sigpending(&pending) != 0) return 0;
  for (size_t i = 0; i < sizeof relayed / sizeof relayed[0]; ++i) {
    if (!sigismember(&pending, relayed[i])) continue;
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, relayed[i]);
    int sig;
    if (sigwait(&one, &sig) == 0) return sig;
  }
  return 0;
}

void rt_exit_like(int wait_status) {
  if (WIFEXITED(wait_status)) exit(WEXITSTATUS(wait_status));
  /* A status that is neither an exit nor a death by signal ends the runtime by SIGABRT. */
  rt_exit_by_signal(WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : SIGABRT);
}

void rt_exit_by_signal(int sig) {
  /* The child already dumped core if it was going to; the runtime's own would only mislead. */
  struct rlimit no_core = {0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  /* Dying by a signal skips stdio's exit-time flushing, so buffered output is written first. */
  fflush(NULL);
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, NULL);
  raise(sig);
  /* Reached when the default action of sig does not end the process. */
  _exit(128 + sig);
}
