/*
 * Holds the chores the runtime shares: filling an rt_error, picking and making private temporary
 * directories, removing extracted trees, and opening a file beneath a directory without following
 * links or leaving its file system. rt_open_regular_beneath uses openat2 until the kernel refuses
 * it once, then switches for good to rt_open_regular_beneath_walk. Both first inspect the target
 * through an O_PATH descriptor, and reopen_checked then confirms that the readable descriptor
 * names the same inode.
 */
#define _GNU_SOURCE
#include "util.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <linux/openat2.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

int rt_fail(struct rt_error* err, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  /* Text longer than the buffer is cut off; vsnprintf always terminates it. */
  vsnprintf(err->text, sizeof err->text, fmt, ap);
  va_end(ap);
  return -1;
}

static int usable_dir(const char* path) {
  struct stat st;
  /* NULL from an unset variable is passed over, and so is a relative path or a directory the user
     cannot write to or enter. */
  return path && path[0] == '/' && stat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
         access(path, W_OK | X_OK) == 0;
}

const char* rt_temp_base(void) {
  const char* xdg = getenv("XDG_RUNTIME_DIR");
  if (usable_dir(xdg)) return xdg;
  const char* tmp = getenv("TMPDIR");
  if (usable_dir(tmp)) return tmp;
  return "/tmp";
}

int rt_make_private_dir(const char* prefix, char* out, size_t out_size, struct rt_error* err) {
  /* With base /tmp and prefix "x" this forms "/tmp/xXXXXXX"; mkdtemp replaces the six X's and
     creates the directory with mode 0700. */
  int n = snprintf(out, out_size, "%s/%sXXXXXX", rt_temp_base(), prefix);
  if (n < 0 || (size_t)n >= out_size) return rt_fail(err, "temporary directory path too long");
  if (!mkdtemp(out))
    return rt_fail(err, "cannot create a directory under %s: %s", rt_temp_base(), strerror(errno));
  return 0;
}

static int open_up(const char* path, const struct stat* st, int type, struct FTW* ftw) {
  (void)ftw;
  /* Giving the owner rwx on every directory, including one nftw could not read (FTW_DNR), lets the
     removal pass enter and empty it. */
  if (type == FTW_D || type == FTW_DNR) chmod(path, (st->st_mode & 07777) | S_IRWXU);
  return 0;
}

static int remove_entry(const char* path, const struct stat* st, int type, struct FTW* ftw) {
  (void)st;
  (void)ftw;
  int rc = (type == FTW_DP) ? rmdir(path) : unlink(path);
  /* ENOENT counts as success, so an entry that vanished meanwhile does not stop removal; any other
     errno stops nftw, which then returns it. */
  return (rc == 0 || errno == ENOENT) ? 0 : errno;
}

int rt_remove_tree(const char* path, struct rt_error* err) {
  /* Pre-order pass: a parent must be writable before its children can be unlinked. */
  nftw(path, open_up, 32, FTW_PHYS);
  int rc = nftw(path, remove_entry, 32, FTW_PHYS | FTW_DEPTH);
  /* A positive rc is an errno from remove_entry; -1 is nftw's own failure, with errno set. */
  if (rc != 0) return rt_fail(err, "cannot remove %s: %s", path, rc > 0 ? strerror(rc) : strerror(errno));
  return 0;
}

/* The second open, for reading, must find the same regular file the O_PATH look saw. */
static int reopen_checked(int fd_path, const struct stat* seen, int fd) {
  struct stat st;
  int e = 0;
  if (fd < 0)
    e = errno;
  else if (fstat(fd, &st) != 0)
    e = errno;
  else if (!S_ISREG(st.st_mode) || st.st_dev != seen->st_dev || st.st_ino != seen->st_ino)
    e = ESTALE;
  /* fd_path is closed on every path, so the caller hands over ownership of it. */
  close(fd_path);
  if (e) {
    if (fd >= 0) close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

/* A path rel may name at all: relative, and no "." or ".." component. */
static int plain_relative(const char* rel) {
  if (!rel || !*rel || *rel == '/') return 0;
  for (const char* p = rel; *p;) {
    size_t len = strcspn(p, "/");
    /* "a//b/" passes because runs of slashes are skipped, while "a/./b" and "../b" fail; "..." is
       an ordinary name. */
    if ((len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.')) return 0;
    p += len;
    while (*p == '/') p++;
  }
  return 1;
}

static int open2(int root, const char* rel, int flags) {
  struct open_how how = {
      .flags = (uint64_t)(flags | O_NOFOLLOW | O_CLOEXEC),
      .resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV,
  };
  /* RESOLVE_IN_ROOT makes root act as "/" for the lookup, and going through syscall needs no libc
     wrapper for openat2. */
  return (int)syscall(SYS_openat2, root, rel, &how, sizeof how);
}

int rt_open_regular_beneath(int root, const char* rel) {
  /* Shared by all threads; the flag only ever moves from 0 to 1, so relaxed atomics suffice. */
  static int no_openat2;
  if (__atomic_load_n(&no_openat2, __ATOMIC_RELAXED)) return rt_open_regular_beneath_walk(root, rel);
  if (!plain_relative(rel)) {
    errno = EINVAL;
    return -1;
  }
  int fd_path = open2(root, rel, O_PATH);
  /* ENOSYS comes from kernels without openat2, EPERM from seccomp filters that forbid it. */
  if (fd_path < 0 && (errno == ENOSYS || errno == EPERM)) {
    __atomic_store_n(&no_openat2, 1, __ATOMIC_RELAXED);
    return rt_open_regular_beneath_walk(root, rel);
  }
  if (fd_path < 0) return -1;
  /* With O_PATH and O_NOFOLLOW a link at the end is returned itself rather than refused. */
  struct stat st;
  int e = 0;
  if (fstat(fd_path, &st) != 0)
    e = errno;
  else if (S_ISLNK(st.st_mode))
    e = ELOOP;
  else if (S_ISDIR(st.st_mode))
    e = EISDIR;
  else if (!S_ISREG(st.st_mode))
    e = EINVAL;
  if (e) {
    close(fd_path);
    errno = e;
    return -1;
  }
  /* O_NONBLOCK keeps this open from hanging should a FIFO replace the file between the two opens;
     reopen_checked then rejects it. */
  return reopen_checked(fd_path, &st, open2(root, rel, O_RDONLY | O_NONBLOCK));
}

int rt_open_regular_beneath_walk(int root, const char* rel) {
  if (!plain_relative(rel)) {
    errno = EINVAL;
    return -1;
  }
  struct stat root_st, st;
  if (fstat(root, &root_st) != 0) return -1;
  /* A fresh O_PATH copy of root, so closing dir during the walk never closes the caller's
     descriptor. */
  int dir = openat(root, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  char name[NAME_MAX + 1];
  for (const char* p = rel;;) {
    size_t len = strcspn(p, "/");
    if (len > NAME_MAX) {
      close(dir);
      errno = ENAMETOOLONG;
      return -1;
    }
    memcpy(name, p, len);
    name[len] = '\0';
    p += len;
    while (*p == '/') p++;
    int last = *p == '\0';
    /* O_PATH with O_NOFOLLOW opens a link itself instead of refusing it: fstat tells. */
    int next = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    int e = 0;
    if (next < 0)
      e = errno;
    else if (fstat(next, &st) != 0)
      e = errno;
    if (!e && S_ISLNK(st.st_mode)) e = ELOOP;
    /* Comparing each component's device with root's does the work of RESOLVE_NO_XDEV. */
    if (!e && st.st_dev != root_st.st_dev) e = EXDEV;
    if (!e && !last && !S_ISDIR(st.st_mode)) e = ENOTDIR;
    if (!e && last && !S_ISREG(st.st_mode)) e = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (e) {
      if (next >= 0) close(next);
      close(dir);
      errno = e;
      return -1;
    }
    if (last) {
      int fd = openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
      close(dir);
      return reopen_checked(next, &st, fd);
    }
    close(dir);
    /* Each component's descriptor becomes the parent of the next, so the path is never looked up
       again as a string. */
    dir = next;
  }
}
