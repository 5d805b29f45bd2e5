#define _GNU_SOURCE
/* squashfuse's config.h sets _POSIX_C_SOURCE; included first, _GNU_SOURCE then widens it again. */
#include <squashfuse/squashfuse.h>

#include "extract.h"

#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <inttypes.h>
#include <limits.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

/* Directories get their final mode only after everything inside them is written: a read-only
 * directory of the image would otherwise refuse its own children. */
struct dir_fixup {
  char *path;
  mode_t mode;
  time_t mtime;
};

struct extraction {
  sqfs fs;
  const char *dest;
  const char *pattern;
  FILE *listing;
  struct dir_fixup *dirs;
  size_t ndirs, cap;
  struct rt_error *err;
};

static bool selected(const char *pattern, const char *rel) {
  if (!pattern) return true;
  if (fnmatch(pattern, rel, 0) == 0) return true;
  char parent[PATH_MAX];
  snprintf(parent, sizeof parent, "%s", rel);
  for (char *slash = strrchr(parent, '/'); slash; slash = strrchr(parent, '/')) {
    *slash = '\0';
    if (fnmatch(pattern, parent, 0) == 0) return true;
  }
  return false;
}

static bool safe_relative(const char *rel) {
  if (rel[0] == '\0' || rel[0] == '/') return false;
  for (const char *p = rel; *p;) {
    size_t len = strcspn(p, "/");
    if ((len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.') || len == 0) return false;
    p += len;
    if (*p == '/') p++;
  }
  return true;
}

/* Makes sure nothing but a real directory sits at path (mkdir -p for a selection's parents). */
static int ensure_dir(const char *path, mode_t mode, struct rt_error *err) {
  struct stat st;
  if (lstat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode)) return chmod(path, (st.st_mode & 07777) | S_IRWXU) == 0 ? 0 : rt_fail(err, "%s: %s", path, strerror(errno));
    if (unlink(path) != 0) return rt_fail(err, "cannot replace %s: %s", path, strerror(errno));
  }
  if (mkdir(path, mode) != 0) return rt_fail(err, "cannot create %s: %s", path, strerror(errno));
  return 0;
}

static int ensure_parents(const char *path, struct rt_error *err) {
  char buf[PATH_MAX];
  snprintf(buf, sizeof buf, "%s", path);
  for (char *p = strchr(buf + 1, '/'); p; p = strchr(p + 1, '/')) {
    *p = '\0';
    struct stat st;
    if (lstat(buf, &st) != 0 || !S_ISDIR(st.st_mode))
      if (ensure_dir(buf, 0755, err) != 0) return -1;
    *p = '/';
  }
  return 0;
}

/* Removes whatever non-directory is at path, so the new entry is created, never written through a link. */
static int clear_path(const char *path, struct rt_error *err) {
  struct stat st;
  if (lstat(path, &st) != 0) return 0;
  if (S_ISDIR(st.st_mode)) return rt_fail(err, "cannot replace directory %s with a file", path);
  if (unlink(path) != 0) return rt_fail(err, "cannot replace %s: %s", path, strerror(errno));
  return 0;
}

static void set_mtime(const char *path, time_t mtime) {
  struct timespec times[2] = {{.tv_nsec = UTIME_OMIT}, {.tv_sec = mtime}};
  utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
}

static int write_file(struct extraction *x, sqfs_inode *inode, const char *out) {
  if (clear_path(out, x->err) != 0) return -1;
  int fd = open(out, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return rt_fail(x->err, "cannot create %s: %s", out, strerror(errno));

  static char buf[1 << 17];
  uint64_t size = inode->xtra.reg.file_size;
  for (uint64_t pos = 0; pos < size;) {
    sqfs_off_t chunk = (sqfs_off_t)((size - pos) < sizeof buf ? (size - pos) : sizeof buf);
    if (sqfs_read_range(&x->fs, inode, (sqfs_off_t)pos, &chunk, buf) != SQFS_OK || chunk <= 0) {
      close(fd);
      return rt_fail(x->err, "cannot read %s from the image (corrupt or truncated payload)", out);
    }
    for (sqfs_off_t done = 0; done < chunk;) {
      ssize_t n = write(fd, buf + done, (size_t)(chunk - done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        close(fd);
        return rt_fail(x->err, "cannot write %s: %s", out, strerror(e));
      }
      done += n;
    }
    pos += (uint64_t)chunk;
  }
  /* Set-ID bits would hand the extracting user's files elevated rights they never had in the image. */
  if (fchmod(fd, inode->base.mode & 0777) != 0 || close(fd) != 0) return rt_fail(x->err, "cannot finish %s: %s", out, strerror(errno));
  set_mtime(out, (time_t)inode->base.mtime);
  return 0;
}

static int write_symlink(struct extraction *x, sqfs_inode *inode, const char *out) {
  size_t size = 0;
  if (sqfs_readlink(&x->fs, inode, NULL, &size) != SQFS_OK) return rt_fail(x->err, "cannot read link %s from the image", out);
  char *target = malloc(size + 1);
  if (!target) return rt_fail(x->err, "out of memory");
  size_t cap = size + 1;
  int rc = 0;
  if (sqfs_readlink(&x->fs, inode, target, &cap) != SQFS_OK)
    rc = rt_fail(x->err, "cannot read link %s from the image", out);
  else if (clear_path(out, x->err) != 0)
    rc = -1;
  else if (symlink(target, out) != 0)
    rc = rt_fail(x->err, "cannot create link %s: %s", out, strerror(errno));
  else
    set_mtime(out, (time_t)inode->base.mtime);
  free(target);
  return rc;
}

static int remember_dir(struct extraction *x, const char *out, sqfs_inode *inode) {
  if (x->ndirs == x->cap) {
    size_t cap = x->cap ? x->cap * 2 : 64;
    struct dir_fixup *dirs = realloc(x->dirs, cap * sizeof *dirs);
    if (!dirs) return rt_fail(x->err, "out of memory");
    x->dirs = dirs, x->cap = cap;
  }
  char *copy = strdup(out);
  if (!copy) return rt_fail(x->err, "out of memory");
  x->dirs[x->ndirs++] = (struct dir_fixup){copy, inode->base.mode & 01777, (time_t)inode->base.mtime};
  return 0;
}

static int extract_entry(struct extraction *x, const char *rel, sqfs_inode_id id) {
  if (!safe_relative(rel)) return rt_fail(x->err, "the image holds an unsafe path \"%s\"", rel);
  char out[PATH_MAX];
  if (snprintf(out, sizeof out, "%s/%s", x->dest, rel) >= (int)sizeof out) return rt_fail(x->err, "path too long: %s", rel);
  sqfs_inode inode;
  if (sqfs_inode_get(&x->fs, &inode, id) != SQFS_OK) return rt_fail(x->err, "cannot read the entry for %s from the image", rel);
  if (x->pattern && ensure_parents(out, x->err) != 0) return -1;

  int rc = 0;
  switch (inode.base.inode_type) {
    case SQUASHFS_DIR_TYPE:
    case SQUASHFS_LDIR_TYPE:
      rc = ensure_dir(out, 0700, x->err) == 0 ? remember_dir(x, out, &inode) : -1;
      break;
    case SQUASHFS_REG_TYPE:
    case SQUASHFS_LREG_TYPE:
      rc = write_file(x, &inode, out);
      break;
    case SQUASHFS_SYMLINK_TYPE:
    case SQUASHFS_LSYMLINK_TYPE:
      rc = write_symlink(x, &inode, out);
      break;
    case SQUASHFS_FIFO_TYPE:
    case SQUASHFS_LFIFO_TYPE:
      rc = clear_path(out, x->err) == 0 && mkfifo(out, inode.base.mode & 0777) == 0 ? 0 : rt_fail(x->err, "cannot create FIFO %s: %s", out, strerror(errno));
      break;
    default: /* device nodes and sockets have no meaning in an unpacked application */
      return 0;
  }
  if (rc == 0 && x->listing) fprintf(x->listing, "%s\n", out);
  return rc;
}

static const char *sqfs_error_text(sqfs_err e) {
  switch (e) {
    case SQFS_BADFORMAT: return "not a SquashFS image";
    case SQFS_BADVERSION: return "unsupported SquashFS version";
    case SQFS_BADCOMP: return "unsupported SquashFS compression";
    case SQFS_UNSUP: return "unsupported SquashFS feature";
    default: return "cannot read the SquashFS image";
  }
}

int rt_extract(const char *image_path, uint64_t offset, const char *dest, const char *pattern, FILE *listing,
               struct rt_error *err) {
  struct extraction x = {.dest = dest, .pattern = pattern, .listing = listing, .err = err};
  int fd = open(image_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return rt_fail(err, "cannot open %s: %s", image_path, strerror(errno));
  sqfs_err e = sqfs_init(&x.fs, fd, (size_t)offset);
  if (e != SQFS_OK) {
    close(fd);
    return rt_fail(err, "%s", sqfs_error_text(e));
  }

  int rc = ensure_dir(dest, 0755, err);
  sqfs_traverse trv;
  if (rc == 0 && sqfs_traverse_open(&trv, &x.fs, sqfs_inode_root(&x.fs)) != SQFS_OK) rc = rt_fail(err, "cannot read the image's root directory");
  if (rc == 0) {
    sqfs_err terr = SQFS_OK;
    while (rc == 0 && sqfs_traverse_next(&trv, &terr)) {
      if (trv.dir_end || !selected(pattern, trv.path)) continue;
      rc = extract_entry(&x, trv.path, trv.entry.inode);
    }
    if (rc == 0 && terr != SQFS_OK) rc = rt_fail(err, "cannot list the image (corrupt or truncated payload)");
    sqfs_traverse_close(&trv);
  }

  /* Innermost first, so a parent's mode and time are set after its children changed it. */
  for (size_t i = x.ndirs; i-- > 0;) {
    if (rc == 0) {
      chmod(x.dirs[i].path, x.dirs[i].mode);
      set_mtime(x.dirs[i].path, x.dirs[i].mtime);
    }
    free(x.dirs[i].path);
  }
  free(x.dirs);
  sqfs_destroy(&x.fs);
  close(fd);
  return rc;
}
