/* Running AppRun as a child of the runtime and waiting for it while the runtime keeps serving FUSE.
 *
 * The runtime blocks the signals it relays (rt_signals_block) before it forks anything; they then arrive
 * as readable events instead of interrupting it, and children get the caller's original mask back. */
#ifndef TROVANA_APPIMAGE_RUNTIME_SUPERVISE_H
#define TROVANA_APPIMAGE_RUNTIME_SUPERVISE_H

#include <signal.h>
#include <sys/types.h>

#include "util.h"

/* Blocks SIGCHLD and the signals relayed to AppRun (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2);
 * stores the mask to restore in children. */
int rt_signals_block(sigset_t* original, struct rt_error* err);

/* Sets APPIMAGE, APPDIR, ARGV0 and OWD, then starts `<appdir>/AppRun` with args (NULL-terminated; the
 * program's own arguments, without argv[0]) in the current working directory. A failed exec is reported
 * by the child on stderr, which then exits with 127 like a shell. AppRun gets SIGTERM if the runtime
 * dies before it. */
pid_t rt_spawn_apprun(const char* appimage, const char* appdir, const char* argv0, char* const* args,
                      const sigset_t* original, struct rt_error* err);

/* Something else to watch while waiting: check is called when fd is readable; -1 means it has ended. */
struct rt_side_task {
  int (*fd)(void* ctx);
  int (*check)(void* ctx);
  void* ctx;
};

/* Waits for child while watching task (may be NULL). Relayed signals that another process sent to the
 * runtime go on to the child; those the terminal sent to the whole process group do not, as the child
 * got them already. Returns the child's wait status.
 *
 * With child == 0 it waits for a relayed signal of any origin, or for the task to end, and returns 0. */
int rt_supervise(pid_t child, const struct rt_side_task* task, struct rt_error* err);

/* The first relayed signal that arrived while blocked and not yet handled (consuming it), or 0. Lets
 * the runtime honour a Ctrl-C that came during a long extraction, before any child exists. */
int rt_take_pending_signal(void);

/* Ends the runtime the way the child ended: with its exit code, or by the same signal. */
_Noreturn void rt_exit_like(int wait_status);

/* Ends the runtime by sig, as if it had not blocked it. */
_Noreturn void rt_exit_by_signal(int sig);

#endif
