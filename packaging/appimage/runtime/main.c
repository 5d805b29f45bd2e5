/* The runtime at the head of Trovana Global's AppImage: it finds the SquashFS image appended to its own
 * file, mounts it (or unpacks it where FUSE is missing) and runs the AppDir's AppRun. Options beginning
 * with --appimage- belong to the runtime and never reach the program. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "extract.h"
#include "mount.h"
#include "payload.h"
#include "supervise.h"
#include "util.h"
#include "watchdog.h"

#ifndef TROVANA_APPIMAGE_RUNTIME_VERSION
/* Used when the build defines no runtime version; --appimage-version prints it. */
#define TROVANA_APPIMAGE_RUNTIME_VERSION "0"
#endif

/* Tools read the update information from this section without running the runtime; empty means none.
 * `retain` keeps the linker's section garbage collection from dropping it, as nothing refers to it. */
__attribute__((section(".upd_info"), used, retain)) static const char update_information[1024];

/* RUN is kept when no --appimage- option is given and APPIMAGE_EXTRACT_AND_RUN is not "1". HELP
   and VERSION are answered before the file is opened, and OFFSET before the image is checked. */
enum action { RUN, EXTRACT, EXTRACT_AND_RUN, MOUNT, OFFSET, VERSION, HELP };

struct options {
  enum action action;
  /* Set only for EXTRACT, and only when another argument follows the option. */
  const char* pattern;
  char** args; /* the program's own arguments, NULL-terminated */
};

/* The single %s is filled with argv[0], or "AppImage" when argc is 0. */
static const char help_text[] =
    "Usage: %s [--appimage-OPTION] [ARGUMENTS...]\n"
    "Runs the application packed in this AppImage; ARGUMENTS go to the application.\n"
    "\n"
    "Options handled by the AppImage itself:\n"
    "  --appimage-extract [PATTERN]  unpack the contents (or the paths matching the glob PATTERN)\n"
    "                                into ./squashfs-root\n"
    "  --appimage-extract-and-run    unpack to a temporary directory, run from there, remove it\n"
    "                                afterwards (for systems without FUSE); the environment\n"
    "                                variable APPIMAGE_EXTRACT_AND_RUN=1 does the same\n"
    "  --appimage-mount              mount the contents and print the mount point until interrupted\n"
    "  --appimage-offset             print the offset of the SquashFS image in this file\n"
    "  --appimage-version            print the version of this runtime\n"
    "  --appimage-help               print this help\n";

/* Always returns 1, so a caller can write "return die(...)" as its exit status. */
static int die(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static int die(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  fputs("appimage: ", stderr);
  vfprintf(stderr, fmt, ap);
  fputc('\n', stderr);
  va_end(ap);
  return 1;
}

/* Returns 0, or 1 after a message. argv[0] is never copied into args. */
static int parse_options(int argc, char** argv, struct options* o) {
  static const struct {
    const char* name;
    enum action action;
  } known[] = {
      {"--appimage-extract", EXTRACT}, {"--appimage-extract-and-run", EXTRACT_AND_RUN},
      {"--appimage-mount", MOUNT},     {"--appimage-offset", OFFSET},
      {"--appimage-version", VERSION}, {"--appimage-help", HELP},
  };
  o->action = RUN;
  o->pattern = NULL;
  /* argc slots suffice, since at most argc-1 arguments are kept and the zeroed slot after them
     ends the list. For example, "app a b" gives {a, b, NULL}. */
  o->args = calloc((size_t)argc, sizeof *o->args);
  if (!o->args) return die("out of memory");
  bool chosen = false;
  size_t n = 0;
  for (int i = 1; i < argc; ++i) {
    /* 11 is the length of "--appimage-". Any argument with that prefix is taken by the runtime,
       wherever it stands among the program's arguments. */
    if (strncmp(argv[i], "--appimage-", 11) != 0) {
      o->args[n++] = argv[i];
      continue;
    }
    size_t k = 0;
    while (k < sizeof known / sizeof known[0] && strcmp(argv[i], known[k].name) != 0) ++k;
    if (k == sizeof known / sizeof known[0]) return die("unknown option %s (see --appimage-help)", argv[i]);
    /* A second known option is rejected, even when it repeats the first. */
    if (chosen) return die("%s: only one --appimage- option may be given", argv[i]);
    chosen = true;
    o->action = known[k].action;
    /* The next argument is taken as the pattern whatever it is, even one starting with
       --appimage-. */
    if (o->action == EXTRACT && i + 1 < argc) o->pattern = argv[++i];
  }
  /* The environment variable counts only when no option was given on the command line. */
  if (!chosen) {
    const char* env = getenv("APPIMAGE_EXTRACT_AND_RUN");
    if (env && strcmp(env, "1") == 0) o->action = EXTRACT_AND_RUN;
  }
  return 0;
}

/* These adapters give the mount functions void* parameters, so they fit struct rt_side_task beside
   the mount pointer. */
static int ended_fd(void* m) {
  return rt_mount_ended_fd(m);
}
static int check_ended(void* m) {
  return rt_mount_check_ended(m);
}

/* Returns only on failure. Otherwise the runtime ends the way AppRun ended, through rt_exit_like.
   Signals are blocked before mounting, and the original mask is handed to the child. */
static int run_mounted(const char* self, uint64_t offset, const char* argv0, char** args) {
  sigset_t original;
  struct rt_error err;
  if (rt_signals_block(&original, &err) != 0) return die("%s", err.text);
  struct rt_mount* m = rt_mount_open(self, offset, &err);
  if (!m) return die("%s", err.text);
  /* A Ctrl-C while mounting reached no child yet: honour it here. */
  int interrupted = rt_take_pending_signal();
  /* The mount is closed before exiting, so its directory is not left behind. */
  if (interrupted) {
    rt_mount_close(m);
    rt_exit_by_signal(interrupted);
  }

  pid_t child = rt_spawn_apprun(self, rt_mount_dir(m), argv0, args, &original, &err);
  if (child < 0) {
    rt_mount_close(m);
    return die("%s", err.text);
  }
  struct rt_side_task fuse = {ended_fd, check_ended, m};
  int status = rt_supervise(child, &fuse, &err);
  /* Closed only after supervision returns, while the child no longer needs the files. */
  rt_mount_close(m);
  if (status < 0) return die("%s", err.text);
  rt_exit_like(status);
}

static int mount_only(const char* self, uint64_t offset) {
  sigset_t original;
  struct rt_error err;
  if (rt_signals_block(&original, &err) != 0) return die("%s", err.text);
  struct rt_mount* m = rt_mount_open(self, offset, &err);
  if (!m) return die("%s", err.text);
  printf("%s\n", rt_mount_dir(m));
  fflush(stdout);
  struct rt_side_task fuse = {ended_fd, check_ended, m};
  /* 0 stands for no child: nothing is spawned, and only the mount is given to watch. */
  int rc = rt_supervise(0, &fuse, &err);
  rt_mount_close(m);
  return rc < 0 ? die("%s", err.text) : 0;
}

static int extract_and_run(const char* self, uint64_t offset, const char* argv0, char** args) {
  sigset_t original;
  struct rt_error err;
  if (rt_signals_block(&original, &err) != 0) return die("%s", err.text);
  char dir[PATH_MAX];
  if (rt_make_private_dir("appimage-extract-", dir, sizeof dir, &err) != 0) return die("%s", err.text);
  struct rt_watchdog watchdog;
  /* Nothing has been extracted yet, so rmdir of the empty directory is enough. */
  if (rt_watchdog_start(&watchdog, dir, RT_CLEANUP_REMOVE_TREE, &err) != 0) {
    rmdir(dir);
    return die("%s", err.text);
  }
  int extracted = rt_extract(self, offset, dir, NULL, NULL, &err);
  int interrupted = rt_take_pending_signal();
  if (extracted != 0 || interrupted) {
    /* A throwaway error keeps err holding the extraction's message for die below. */
    rt_remove_tree(dir, &(struct rt_error){0});
    rt_watchdog_dismiss(&watchdog);
    if (interrupted) rt_exit_by_signal(interrupted);
    return die("cannot extract: %s", err.text);
  }
  pid_t child = rt_spawn_apprun(self, dir, argv0, args, &original, &err);
  /* Only a started child is registered with the watchdog. */
  if (child > 0) rt_watchdog_watch(&watchdog, child);
  /* A failed spawn gives -1, and err already holds its message. */
  int status = child < 0 ? -1 : rt_supervise(child, NULL, &err);
  struct rt_error cleanup_err;
  /* A failed removal is reported, but the exit status still follows the child. */
  if (rt_remove_tree(dir, &cleanup_err) != 0) die("%s", cleanup_err.text);
  rt_watchdog_dismiss(&watchdog);
  if (status < 0) return die("%s", err.text);
  rt_exit_like(status);
}

/* The order matters: help and version need no image, the offset needs only the descriptor, and the
   payload is checked last, just before any action that reads the image. */
int main(int argc, char** argv) {
  struct options o;
  if (parse_options(argc, argv, &o) != 0) return 1;
  if (o.action == HELP) {
    printf(help_text, argc > 0 ? argv[0] : "AppImage");
    return 0;
  }
  if (o.action == VERSION) {
    printf("Trovana Global AppImage runtime %s\n", TROVANA_APPIMAGE_RUNTIME_VERSION);
    return 0;
  }

  char self[PATH_MAX];
  /* /proc/self/exe names the running AppImage even when it was started through a link or by a
     relative path. */
  if (!realpath("/proc/self/exe", self))
    return die("cannot find the AppImage's own file: %s", strerror(errno));
  int fd = open(self, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return die("%s: %s", self, strerror(errno));
  struct rt_error err;
  uint64_t offset;
  if (rt_payload_offset(fd, &offset, &err) != 0) return die("%s: %s", self, err.text);
  if (o.action == OFFSET) {
    printf("%" PRIu64 "\n", offset);
    return 0;
  }
  /* Checked after OFFSET is handled, so the offset can still be printed for an image that fails
     this check. */
  if (rt_payload_check(fd, offset, &err) != 0) return die("%s: %s", self, err.text);
  /* Every later step opens the image again by the path in self. */
  close(fd);

  /* With an empty argv, the resolved path of the AppImage stands in for argv[0]. */
  const char* argv0 = argc > 0 ? argv[0] : self;
  switch (o.action) {
    case EXTRACT:
      /* The target is squashfs-root relative to the current directory, and each unpacked path is
         printed to stdout. */
      if (rt_extract(self, offset, "squashfs-root", o.pattern, stdout, &err) != 0)
        return die("cannot extract: %s", err.text);
      return 0;
    case EXTRACT_AND_RUN:
      return extract_and_run(self, offset, argv0, o.args);
    case MOUNT:
      return mount_only(self, offset);
    /* RUN is the only action that reaches here. */
    default:
      return run_mounted(self, offset, argv0, o.args);
  }
}
