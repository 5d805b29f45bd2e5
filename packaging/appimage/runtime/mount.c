#define _GNU_SOURCE
/* squashfuse's headers first: its config.h sets _POSIX_C_SOURCE and FUSE_USE_VERSION, which
 * _GNU_SOURCE widens again in the system headers that follow. */
#include <squashfuse/ll.h>

#include "mount.h"
#include "watchdog.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct rt_mount {
  char dir[PATH_MAX];
  sqfs_ll *ll;
  struct fuse_session *se;
  struct fuse_buf buf;
  int mounted;
  struct rt_watchdog watchdog;
};

/* libfuse reports why a mount failed through its log; keep the last line for our own message. */
static char fuse_last_message[512];

static void capture_fuse_log(enum fuse_log_level level, const char *fmt, va_list ap) {
  (void)level;
  vsnprintf(fuse_last_message, sizeof fuse_last_message, fmt, ap);
  size_t n = strlen(fuse_last_message);
  while (n > 0 && (fuse_last_message[n - 1] == '\n' || fuse_last_message[n - 1] == ' ')) fuse_last_message[--n] = '\0';
}

/* The image never changes while mounted, so the kernel may keep file pages across opens: a library
 * that several processes of the application load is read through FUSE once. */
static void open_cached(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info *fi) {
  fi->keep_cache = 1;
  sqfs_ll_op_open(req, ino, fi);
}

static const struct fuse_lowlevel_ops squashfs_ops = {
    .getattr = sqfs_ll_op_getattr,
    .opendir = sqfs_ll_op_opendir,
    .releasedir = sqfs_ll_op_releasedir,
    .readdir = sqfs_ll_op_readdir,
    .lookup = sqfs_ll_op_lookup,
    .open = open_cached,
    .create = sqfs_ll_op_create,
    .release = sqfs_ll_op_release,
    .read = sqfs_ll_op_read,
    .readlink = sqfs_ll_op_readlink,
    .listxattr = sqfs_ll_op_listxattr,
    .getxattr = sqfs_ll_op_getxattr,
    .forget = sqfs_ll_op_forget,
    .statfs = stfs_ll_op_statfs,
};

/* fsname shows in /proc/mounts; libfuse splits options at commas, so the name must not carry any. */
static void option_safe_name(const char *path, char *out, size_t size) {
  const char *base = strrchr(path, '/');
  snprintf(out, size, "%s", base ? base + 1 : path);
  for (char *p = out; *p; ++p)
    if (*p == ',' || *p == '\\' || *p == '=') *p = '_';
}

struct rt_mount *rt_mount_open(const char *image_path, uint64_t offset, struct rt_error *err) {
  struct rt_mount *m = calloc(1, sizeof *m);
  if (!m) return rt_fail(err, "out of memory"), NULL;
  m->watchdog.fd = -1;
  if (rt_make_private_dir("appimage-mount-", m->dir, sizeof m->dir, err) != 0) {
    free(m);
    return NULL;
  }
  /* Before anything is opened or mounted, so it holds neither the image nor /dev/fuse. */
  if (rt_watchdog_start(&m->watchdog, m->dir, RT_CLEANUP_UNMOUNT, err) != 0) goto fail;

  m->ll = sqfs_ll_open(image_path, (size_t)offset);
  if (!m->ll) {
    rt_fail(err, "cannot read the SquashFS image");
    goto fail;
  }
  fcntl(m->ll->fs.fd, F_SETFD, FD_CLOEXEC);

  char name[256], fsname[300];
  option_safe_name(image_path, name, sizeof name);
  snprintf(fsname, sizeof fsname, "ro,fsname=%s,subtype=appimage", name);
  char *argv[] = {"appimage", "-o", fsname, NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, argv);
  fuse_set_log_func(capture_fuse_log);
  m->se = fuse_session_new(&args, &squashfs_ops, sizeof squashfs_ops, m->ll);
  if (!m->se) {
    rt_fail(err, "FUSE session: %s", fuse_last_message[0] ? fuse_last_message : "cannot be created");
    goto fail;
  }
  fuse_last_message[0] = '\0';
  if (fuse_session_mount(m->se, m->dir) != 0) {
    rt_fail(err, "cannot mount with FUSE (%s); run with --appimage-extract-and-run instead",
            fuse_last_message[0] ? fuse_last_message : "no reason given");
    goto fail;
  }
  m->mounted = 1;
  /* AppRun and everything it starts must not hold the connection open past the runtime's death. */
  fcntl(fuse_session_fd(m->se), F_SETFD, FD_CLOEXEC);
  return m;

fail:
  rt_mount_close(m);
  return NULL;
}

const char *rt_mount_dir(const struct rt_mount *m) { return m->dir; }

int rt_mount_fd(const struct rt_mount *m) { return m->se && m->mounted ? fuse_session_fd(m->se) : -1; }

int rt_mount_serve(struct rt_mount *m) {
  int n = fuse_session_receive_buf(m->se, &m->buf);
  if (n == -EINTR || n == -EAGAIN) return 0;
  if (n > 0) fuse_session_process_buf(m->se, &m->buf);
  if (n <= 0 || fuse_session_exited(m->se)) {
    m->mounted = 0;
    return -1;
  }
  return 0;
}

void rt_mount_close(struct rt_mount *m) {
  if (!m) return;
  if (m->se) {
    /* libfuse unmounts lazily, so files AppRun's leftovers hold open do not keep the mount busy. */
    fuse_session_unmount(m->se);
    fuse_session_destroy(m->se);
  }
  free(m->buf.mem);
  if (m->ll) {
    int image_fd = m->ll->fs.fd; /* sqfs_ll_destroy leaves it open */
    sqfs_ll_destroy(m->ll);
    close(image_fd);
    free(m->ll);
  }
  rmdir(m->dir);
  rt_watchdog_dismiss(&m->watchdog);
  free(m);
}
