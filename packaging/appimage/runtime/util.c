#define _GNU_SOURCE
#include "util.h"

#include <errno.h>
#include <ftw.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

int rt_fail(struct rt_error *err, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(err->text, sizeof err->text, fmt, ap);
  va_end(ap);
  return -1;
}

static int usable_dir(const char *path) {
  struct stat st;
  return path && path[0] == '/' && stat(path, &st) == 0 && S_ISDIR(st.st_mode) && access(path, W_OK | X_OK) == 0;
}

const char *rt_temp_base(void) {
  const char *xdg = getenv("XDG_RUNTIME_DIR");
  if (usable_dir(xdg)) return xdg;
  const char *tmp = getenv("TMPDIR");
  if (usable_dir(tmp)) return tmp;
  return "/tmp";
}

int rt_make_private_dir(const char *prefix, char *out, size_t out_size, struct rt_error *err) {
  int n = snprintf(out, out_size, "%s/%sXXXXXX", rt_temp_base(), prefix);
  if (n < 0 || (size_t)n >= out_size) return rt_fail(err, "temporary directory path too long");
  if (!mkdtemp(out)) return rt_fail(err, "cannot create a directory under %s: %s", rt_temp_base(), strerror(errno));
  return 0;
}

static int open_up(const char *path, const struct stat *st, int type, struct FTW *ftw) {
  (void)ftw;
  if (type == FTW_D || type == FTW_DNR) chmod(path, (st->st_mode & 07777) | S_IRWXU);
  return 0;
}

static int remove_entry(const char *path, const struct stat *st, int type, struct FTW *ftw) {
  (void)st;
  (void)ftw;
  int rc = (type == FTW_DP) ? rmdir(path) : unlink(path);
  return (rc == 0 || errno == ENOENT) ? 0 : errno;
}

int rt_remove_tree(const char *path, struct rt_error *err) {
  /* Pre-order pass: a parent must be writable before its children can be unlinked. */
  nftw(path, open_up, 32, FTW_PHYS);
  int rc = nftw(path, remove_entry, 32, FTW_PHYS | FTW_DEPTH);
  if (rc != 0) return rt_fail(err, "cannot remove %s: %s", path, rc > 0 ? strerror(rc) : strerror(errno));
  return 0;
}
