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
  char* path;
  mode_t mode;
  time_t mtime;
};

/* Inodes of the image met so far, by id: every directory (a tree holds each once, so a second
 * appearance is a loop or a linked directory, refused before it multiplies the tree) and every other
 * inode with several links (the path of its first copy, so the others become hard links to it). */
struct inode_slot {
  uint64_t key; /* the inode id + 1; 0 marks a free slot */
  char* path;
};

struct inode_set {
  struct inode_slot* slots;
  size_t cap, count; /* cap is a power of two */
};

struct extraction {
  sqfs fs;
  const char* dest;
  const char* pattern;
  FILE* listing;
  struct dir_fixup* dirs;
  size_t ndirs, cap;
  struct inode_set dirs_seen, linked;
  struct rt_error* err;
};

static struct inode_slot* inode_slot(const struct inode_set* s, sqfs_inode_id id) {
  if (s->cap == 0) return NULL;
  uint64_t key = (uint64_t)id + 1;
  size_t i = (size_t)((key * 0x9E3779B97F4A7C15ull) >> 20) & (s->cap - 1);
  while (s->slots[i].key && s->slots[i].key != key) i = (i + 1) & (s->cap - 1);
  return &s->slots[i];
}

static const struct inode_slot* inode_find(const struct inode_set* s, sqfs_inode_id id) {
  const struct inode_slot* slot = inode_slot(s, id);
  return slot && slot->key ? slot : NULL;
}

/* Adds id (with an owned copy of path, which may be NULL); returns -1 when out of memory. */
static int inode_add(struct inode_set* s, sqfs_inode_id id, const char* path) {
  if ((s->count + 1) * 2 > s->cap) {
    struct inode_set grown = {.cap = s->cap ? s->cap * 2 : 256};
    grown.slots = calloc(grown.cap, sizeof *grown.slots);
    if (!grown.slots) return -1;
    for (size_t i = 0; i < s->cap; ++i)
      if (s->slots[i].key) *inode_slot(&grown, (sqfs_inode_id)(s->slots[i].key - 1)) = s->slots[i];
    free(s->slots);
    grown.count = s->count;
    *s = grown;
  }
  char* copy = path ? strdup(path) : NULL;
  if (path && !copy) return -1;
  struct inode_slot* slot = inode_slot(s, id);
  if (!slot->key) s->count++;
  free(slot->path);
  *slot = (struct inode_slot){(uint64_t)id + 1, copy};
  return 0;
}

static void inode_set_free(struct inode_set* s) {
  for (size_t i = 0; i < s->cap; ++i) free(s->slots[i].path);
  free(s->slots);
  *s = (struct inode_set){0};
}

static bool selected(const char* pattern, const char* rel) {
  if (!pattern) return true;
  if (fnmatch(pattern, rel, 0) == 0) return true;
  char parent[PATH_MAX];
  snprintf(parent, sizeof parent, "%s", rel);
  for (char* slash = strrchr(parent, '/'); slash; slash = strrchr(parent, '/')) {
    *slash = '\0';
    if (fnmatch(pattern, parent, 0) == 0) return true;
  }
  return false;
}

static bool safe_relative(const char* rel) {
  if (rel[0] == '\0' || rel[0] == '/') return false;
  for (const char* p = rel; *p;) {
    size_t len = strcspn(p, "/");
    if ((len == 1 && p[0] == '.') || (len == 2 && p[0] == '.' && p[1] == '.') || len == 0) return false;
    p += len;
    if (*p == '/') p++;
  }
  return true;
}

/* Makes sure nothing but a real directory sits at path (mkdir -p for a selection's parents). */
static int ensure_dir(const char* path, mode_t mode, struct rt_error* err) {
  struct stat st;
  if (lstat(path, &st) == 0) {
    if (S_ISDIR(st.st_mode))
      return chmod(path, (st.st_mode & 07777) | S_IRWXU) == 0 ? 0
                                                              : rt_fail(err, "%s: %s", path, strerror(errno));
    if (unlink(path) != 0) return rt_fail(err, "cannot replace %s: %s", path, strerror(errno));
  }
  if (mkdir(path, mode) != 0) return rt_fail(err, "cannot create %s: %s", path, strerror(errno));
  return 0;
}

static int ensure_parents(const char* path, struct rt_error* err) {
  char buf[PATH_MAX];
  snprintf(buf, sizeof buf, "%s", path);
  for (char* p = strchr(buf + 1, '/'); p; p = strchr(p + 1, '/')) {
    *p = '\0';
    struct stat st;
    if (lstat(buf, &st) != 0 || !S_ISDIR(st.st_mode))
      if (ensure_dir(buf, 0755, err) != 0) return -1;
    *p = '/';
  }
  return 0;
}

/* Removes whatever non-directory is at path, so the new entry is created, never written through a link. */
static int clear_path(const char* path, struct rt_error* err) {
  struct stat st;
  if (lstat(path, &st) != 0) return 0;
  if (S_ISDIR(st.st_mode)) return rt_fail(err, "cannot replace directory %s with a file", path);
  if (unlink(path) != 0) return rt_fail(err, "cannot replace %s: %s", path, strerror(errno));
  return 0;
}

static void set_mtime(const char* path, time_t mtime) {
  struct timespec times[2] = {{.tv_nsec = UTIME_OMIT}, {.tv_sec = mtime}};
  utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
}

/* Writes size bytes of the file at pos into fd at the same offset. */
static int copy_range(struct extraction* x, sqfs_inode* inode, int fd, uint64_t pos, uint64_t size,
                      const char* out) {
  static char buf[1 << 17];
  for (uint64_t end = pos + size; pos < end;) {
    sqfs_off_t chunk = (sqfs_off_t)((end - pos) < sizeof buf ? (end - pos) : sizeof buf);
    if (sqfs_read_range(&x->fs, inode, (sqfs_off_t)pos, &chunk, buf) != SQFS_OK || chunk <= 0)
      return rt_fail(x->err, "cannot read %s from the image (corrupt or truncated payload)", out);
    for (sqfs_off_t done = 0; done < chunk;) {
      ssize_t n = pwrite(fd, buf + done, (size_t)(chunk - done), (off_t)(pos + (uint64_t)done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return rt_fail(x->err, "cannot write %s: %s", out, strerror(errno));
      done += n;
    }
    pos += (uint64_t)chunk;
  }
  return 0;
}

/* A block the image stores as sparse (all zeros, no data) is skipped, so it stays a hole in the copy
 * too: a tiny image may describe files of any size, and unpacking must not turn that into disk use. */
static int copy_file_data(struct extraction* x, sqfs_inode* inode, int fd, const char* out) {
  uint64_t size = inode->xtra.reg.file_size, block = x->fs.sb.block_size, pos = 0;
  size_t blocks = sqfs_blocklist_count(&x->fs, inode);
  sqfs_blocklist list;
  sqfs_blocklist_init(&x->fs, inode, &list);
  for (size_t i = 0; i < blocks && pos < size; ++i, pos += block) {
    if (sqfs_blocklist_next(&list) != SQFS_OK)
      return rt_fail(x->err, "cannot read %s from the image (corrupt or truncated payload)", out);
    uint64_t len = size - pos < block ? size - pos : block;
    if (list.header != 0 && copy_range(x, inode, fd, pos, len, out) != 0) return -1;
  }
  /* The tail kept in a fragment block. */
  if (pos < size && copy_range(x, inode, fd, pos, size - pos, out) != 0) return -1;
  if (ftruncate(fd, (off_t)size) != 0) return rt_fail(x->err, "cannot write %s: %s", out, strerror(errno));
  return 0;
}

static int write_file(struct extraction* x, sqfs_inode* inode, const char* out) {
  if (clear_path(out, x->err) != 0) return -1;
  if (inode->xtra.reg.file_size > (uint64_t)INT64_MAX) return rt_fail(x->err, "%s is too large", out);
  int fd = open(out, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return rt_fail(x->err, "cannot create %s: %s", out, strerror(errno));
  if (copy_file_data(x, inode, fd, out) != 0) {
    close(fd);
    return -1;
  }
  /* Set-ID bits would hand the extracting user's files elevated rights they never had in the image. */
  if (fchmod(fd, inode->base.mode & 0777) != 0 || close(fd) != 0)
    return rt_fail(x->err, "cannot finish %s: %s", out, strerror(errno));
  set_mtime(out, (time_t)inode->base.mtime);
  return 0;
}

static int write_symlink(struct extraction* x, sqfs_inode* inode, const char* out) {
  size_t size = 0;
  if (sqfs_readlink(&x->fs, inode, NULL, &size) != SQFS_OK)
    return rt_fail(x->err, "cannot read link %s from the image", out);
  char* target = malloc(size + 1);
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

static int remember_dir(struct extraction* x, const char* out, sqfs_inode* inode) {
  if (x->ndirs == x->cap) {
    size_t cap = x->cap ? x->cap * 2 : 64;
    struct dir_fixup* dirs = realloc(x->dirs, cap * sizeof *dirs);
    if (!dirs) return rt_fail(x->err, "out of memory");
    x->dirs = dirs;
    x->cap = cap;
  }
  char* copy = strdup(out);
  if (!copy) return rt_fail(x->err, "out of memory");
  x->dirs[x->ndirs++] = (struct dir_fixup){copy, inode->base.mode & 01777, (time_t)inode->base.mtime};
  return 0;
}

/* Another name of an inode already written: a hard link to its first copy. Where the file system
 * takes no (more) links, the entry is written out as a copy instead. */
static int link_entry(struct extraction* x, const char* first, const char* out, bool* linked) {
  if (clear_path(out, x->err) != 0) return -1;
  *linked = linkat(AT_FDCWD, first, AT_FDCWD, out, 0) == 0;
  if (*linked || errno == EPERM || errno == EMLINK || errno == EOPNOTSUPP) return 0;
  return rt_fail(x->err, "cannot link %s to %s: %s", out, first, strerror(errno));
}

static int extract_entry(struct extraction* x, const char* rel, sqfs_inode_id id) {
  if (!safe_relative(rel)) return rt_fail(x->err, "the image holds an unsafe path \"%s\"", rel);
  char out[PATH_MAX];
  if (snprintf(out, sizeof out, "%s/%s", x->dest, rel) >= (int)sizeof out)
    return rt_fail(x->err, "path too long: %s", rel);
  sqfs_inode inode;
  if (sqfs_inode_get(&x->fs, &inode, id) != SQFS_OK)
    return rt_fail(x->err, "cannot read the entry for %s from the image", rel);
  if (x->pattern && ensure_parents(out, x->err) != 0) return -1;

  bool is_dir = inode.base.inode_type == SQUASHFS_DIR_TYPE || inode.base.inode_type == SQUASHFS_LDIR_TYPE;
  bool shared = !is_dir && inode.nlink > 1;
  if (shared) {
    const struct inode_slot* first = inode_find(&x->linked, id);
    bool linked = false;
    if (first && link_entry(x, first->path, out, &linked) != 0) return -1;
    if (linked) {
      if (x->listing) fprintf(x->listing, "%s\n", out);
      return 0;
    }
  }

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
      rc = clear_path(out, x->err) == 0 && mkfifo(out, inode.base.mode & 0777) == 0
               ? 0
               : rt_fail(x->err, "cannot create FIFO %s: %s", out, strerror(errno));
      break;
    default: /* device nodes and sockets have no meaning in an unpacked application */
      return 0;
  }
  if (rc == 0 && shared && !inode_find(&x->linked, id) && inode_add(&x->linked, id, out) != 0)
    rc = rt_fail(x->err, "out of memory");
  if (rc == 0 && x->listing) fprintf(x->listing, "%s\n", out);
  return rc;
}

/* The traversal descends into every directory entry it returns; a directory inode met a second time
 * (an entry pointing back to an ancestor, or one directory under two names) would repeat its subtree
 * without end or many times over. */
static int check_directory(struct extraction* x, sqfs_traverse* trv) {
  if (!S_ISDIR(sqfs_dentry_mode(&trv->entry))) return 0;
  sqfs_inode_id id = sqfs_dentry_inode(&trv->entry);
  if (inode_find(&x->dirs_seen, id))
    return rt_fail(x->err, "the image is corrupt: the directory \"%s\" repeats one that is already unpacked",
                   trv->path);
  return inode_add(&x->dirs_seen, id, NULL) == 0 ? 0 : rt_fail(x->err, "out of memory");
}

static const char* sqfs_error_text(sqfs_err e) {
  switch (e) {
    case SQFS_BADFORMAT:
      return "not a SquashFS image";
    case SQFS_BADVERSION:
      return "unsupported SquashFS version";
    case SQFS_BADCOMP:
      return "unsupported SquashFS compression";
    case SQFS_UNSUP:
      return "unsupported SquashFS feature";
    default:
      return "cannot read the SquashFS image";
  }
}

int rt_extract(const char* image_path, uint64_t offset, const char* dest, const char* pattern, FILE* listing,
               struct rt_error* err) {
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
  if (rc == 0 && inode_add(&x.dirs_seen, sqfs_inode_root(&x.fs), NULL) != 0)
    rc = rt_fail(err, "out of memory");
  if (rc == 0 && sqfs_traverse_open(&trv, &x.fs, sqfs_inode_root(&x.fs)) != SQFS_OK)
    rc = rt_fail(err, "cannot read the image's root directory");
  if (rc == 0) {
    sqfs_err terr = SQFS_OK;
    while (rc == 0 && sqfs_traverse_next(&trv, &terr)) {
      if (trv.dir_end) continue;
      rc = check_directory(&x, &trv);
      if (rc != 0 || !selected(pattern, trv.path)) continue;
      rc = extract_entry(&x, trv.path, sqfs_dentry_inode(&trv.entry));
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
  inode_set_free(&x.dirs_seen);
  inode_set_free(&x.linked);
  sqfs_destroy(&x.fs);
  close(fd);
  return rc;
}
