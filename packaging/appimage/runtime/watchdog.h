/* A process that cleans up after the runtime when the runtime cannot: killed with SIGKILL, crashed.
 *
 * It is forked before the thing it guards exists, so it holds no descriptor of it (a /dev/fuse
 * descriptor would keep a dead runtime's mount connected), and it runs in its own session, so a
 * terminal's signals to the runtime's process group leave it alone. It learns of the runtime's death
 * from the end of a pipe only the runtime writes to. */
#ifndef TROVANA_APPIMAGE_RUNTIME_WATCHDOG_H
#define TROVANA_APPIMAGE_RUNTIME_WATCHDOG_H

#include <sys/types.h>

#include "util.h"

enum rt_cleanup {
  RT_CLEANUP_UNMOUNT,     /* lazily unmount dir at once, then remove the empty mount point */
  RT_CLEANUP_REMOVE_TREE, /* remove dir and its contents once the watched child has ended */
};

struct rt_watchdog {
  pid_t pid;
  int fd; /* write end of the pipe; -1 when not running */
};

int rt_watchdog_start(struct rt_watchdog* w, const char* dir, enum rt_cleanup cleanup, struct rt_error* err);

/* Names the process (AppRun) whose files dir holds: a tree is removed only after it ended. */
void rt_watchdog_watch(struct rt_watchdog* w, pid_t child);

/* The runtime cleaned up itself: the watchdog ends without touching anything. Accepts a stopped one. */
void rt_watchdog_dismiss(struct rt_watchdog* w);

#endif
