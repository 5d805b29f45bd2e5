#define _GNU_SOURCE
/* squashfuse's headers first: its config.h sets _POSIX_C_SOURCE and FUSE_USE_VERSION, which
 * _GNU_SOURCE widens again in the system headers that follow. */
#include <squashfuse/ll.h>

#include "mount.h"
#include "watchdog.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

/* Start-up of the application is a storm of page faults in large mapped libraries, spread over its
 * processes; every fault becomes a read here and every read decompresses SquashFS blocks. Reads are
 * therefore served by several threads at once, each with a reader of its own (its own block caches,
 * the image descriptor shared through pread), while the rest of the requests, which touch
 * squashfuse's shared inode table and caches, take turns under one lock. */
#define RT_MAX_WORKERS 4
/* Decompressed bytes each worker keeps: the kernel asks for 128 KiB windows that rarely align with
 * the image's blocks, so neighbouring reads want the same block again. */
#define RT_WORKER_CACHE_BYTES (4u << 20)
#define RT_WORKER_FRAGMENT_BLOCKS 16

/* An image may list, in this file at its root, files the application reads as it starts (paths relative
 * to the root, one per line). They are read ahead through the mount while AppRun starts, in long
 * sequential reads that decompress each block once, so the application's own page faults find them
 * in the page cache instead of waiting for a block each. */
#define RT_PREFETCH_LIST ".appimage-prefetch"
#define RT_PREFETCH_THREADS 2
#define RT_PREFETCH_MAX_LIST (64u << 10)

struct rt_prefetch {
  pthread_t threads[RT_PREFETCH_THREADS];
  size_t thread_count;
  pthread_mutex_t lock;
  int loaded;
  char* list; /* the list's text, its lines cut into paths */
  char* next; /* the next path to read */
  int root;   /* the mount's root directory (O_PATH), every listed path is resolved below it */
  int stop;   /* set when the mount closes: the readers leave after their current chunk */
};

struct rt_worker {
  pthread_t thread;
  struct rt_mount* mount;
  sqfs fs;
  int fs_ready;
  struct fuse_buf request;
  char* reply;
  size_t reply_size;
};

struct rt_mount {
  char dir[PATH_MAX];
  uint64_t offset;
  sqfs_ll* ll;
  struct fuse_session* se;
  int mounted;
  int stop_fd;  /* eventfd the workers poll beside /dev/fuse: written once to stop them */
  int ended_fd; /* eventfd a worker writes when the file system went away under it */
  struct rt_worker workers[RT_MAX_WORKERS];
  size_t worker_count;
  struct rt_prefetch prefetch;
  struct rt_watchdog watchdog;
};

static pthread_mutex_t squashfs_lock = PTHREAD_MUTEX_INITIALIZER;
static __thread struct rt_worker* current_worker;

/* libfuse reports why a mount failed through its log; keep the last line for our own message. */
static char fuse_last_message[512];

static void capture_fuse_log(enum fuse_log_level level, const char* fmt, va_list ap) {
  (void)level;
  vsnprintf(fuse_last_message, sizeof fuse_last_message, fmt, ap);
  size_t n = strlen(fuse_last_message);
  while (n > 0 && (fuse_last_message[n - 1] == '\n' || fuse_last_message[n - 1] == ' '))
    fuse_last_message[--n] = '\0';
}

/* squashfuse's own handlers for everything but open, read and release, one at a time. */
#define LOCKED(call)                      \
  do {                                    \
    pthread_mutex_lock(&squashfs_lock);   \
    call;                                 \
    pthread_mutex_unlock(&squashfs_lock); \
  } while (0)

static void op_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  LOCKED(sqfs_ll_op_getattr(req, ino, fi));
}
static void op_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  LOCKED(sqfs_ll_op_opendir(req, ino, fi));
}
static void op_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  LOCKED(sqfs_ll_op_releasedir(req, ino, fi));
}
static void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi) {
  LOCKED(sqfs_ll_op_readdir(req, ino, size, off, fi));
}
static void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  LOCKED(sqfs_ll_op_lookup(req, parent, name));
}
static void op_create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                      struct fuse_file_info* fi) {
  LOCKED(sqfs_ll_op_create(req, parent, name, mode, fi));
}
static void op_readlink(fuse_req_t req, fuse_ino_t ino) {
  LOCKED(sqfs_ll_op_readlink(req, ino));
}
static void op_listxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  LOCKED(sqfs_ll_op_listxattr(req, ino, size));
}
static void op_getxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
  LOCKED(sqfs_ll_op_getxattr(req, ino, name, size));
}
static void op_forget(fuse_req_t req, fuse_ino_t ino, unsigned long nlookup) {
  LOCKED(sqfs_ll_op_forget(req, ino, nlookup));
}
static void op_statfs(fuse_req_t req, fuse_ino_t ino) {
  LOCKED(stfs_ll_op_statfs(req, ino));
}

/* An open file carries its own copy of the inode, which reads then use without the lock. The image
 * never changes while mounted, so the kernel may keep file pages across opens: a library that several
 * processes of the application load is read through FUSE once. */
static void op_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  if ((fi->flags & O_ACCMODE) != O_RDONLY) {
    fuse_reply_err(req, EROFS);
    return;
  }
  sqfs_inode* inode = malloc(sizeof *inode);
  if (!inode) {
    fuse_reply_err(req, ENOMEM);
    return;
  }
  pthread_mutex_lock(&squashfs_lock);
  sqfs_err found = sqfs_ll_inode(fuse_req_userdata(req), inode, ino);
  pthread_mutex_unlock(&squashfs_lock);
  int error = 0;
  if (found != SQFS_OK)
    error = ENOENT;
  else if (S_ISDIR(inode->base.mode))
    error = EISDIR;
  else if (!S_ISREG(inode->base.mode))
    error = EINVAL;
  if (error) {
    free(inode);
    fuse_reply_err(req, error);
    return;
  }
  fi->fh = (uint64_t)(uintptr_t)inode;
  fi->keep_cache = 1;
  if (fuse_reply_open(req, fi) != 0) free(inode); /* the open was interrupted: no release follows */
}

static void op_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
  (void)ino;
  free((sqfs_inode*)(uintptr_t)fi->fh);
  fuse_reply_err(req, 0);
}

static void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, struct fuse_file_info* fi) {
  (void)ino;
  struct rt_worker* w = current_worker;
  sqfs_inode* inode = (sqfs_inode*)(uintptr_t)fi->fh;
  if (off < 0 || (uint64_t)off >= inode->xtra.reg.file_size) {
    fuse_reply_buf(req, NULL, 0);
    return;
  }
  if (size > w->reply_size) {
    char* grown = realloc(w->reply, size);
    if (!grown) {
      fuse_reply_err(req, ENOMEM);
      return;
    }
    w->reply = grown, w->reply_size = size;
  }
  sqfs_off_t got = (sqfs_off_t)size;
  if (sqfs_read_range(&w->fs, inode, off, &got, w->reply) != SQFS_OK) {
    fuse_reply_err(req, EIO);
    return;
  }
  fuse_reply_buf(req, w->reply, (size_t)got);
}

static const struct fuse_lowlevel_ops squashfs_ops = {
    .getattr = op_getattr,
    .opendir = op_opendir,
    .releasedir = op_releasedir,
    .readdir = op_readdir,
    .lookup = op_lookup,
    .open = op_open,
    .create = op_create,
    .release = op_release,
    .read = op_read,
    .readlink = op_readlink,
    .listxattr = op_listxattr,
    .getxattr = op_getxattr,
    .forget = op_forget,
    .statfs = op_statfs,
};

static void signal_event(int fd) {
  uint64_t one = 1;
  while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

/* /dev/fuse is non-blocking: every idle worker wakes for a request, one takes it, the others see
 * EAGAIN and go back to waiting, so a stop request always finds them in poll(). */
static void* serve_requests(void* arg) {
  struct rt_worker* w = arg;
  current_worker = w;
  struct rt_mount* m = w->mount;
  struct pollfd fds[2] = {{.fd = fuse_session_fd(m->se), .events = POLLIN},
                          {.fd = m->stop_fd, .events = POLLIN}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) return NULL;
    int n = fuse_session_receive_buf(m->se, &w->request);
    if (n == -EINTR || n == -EAGAIN) continue;
    if (n > 0) fuse_session_process_buf(m->se, &w->request);
    if (n <= 0 || fuse_session_exited(m->se)) break;
  }
  signal_event(m->ended_fd);
  return NULL;
}

static size_t worker_count(void) {
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  if (cpus < 2) return 2;
  if (cpus > RT_MAX_WORKERS) return RT_MAX_WORKERS;
  return (size_t)cpus;
}

static int start_workers(struct rt_mount* m, struct rt_error* err) {
  int fd = fuse_session_fd(m->se);
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
    return rt_fail(err, "FUSE: %s", strerror(errno));
  size_t block_size = m->ll->fs.sb.block_size ? m->ll->fs.sb.block_size : 131072;
  size_t cached_blocks = RT_WORKER_CACHE_BYTES / block_size;
  if (cached_blocks < 8) cached_blocks = 8;
  size_t wanted = worker_count();
  for (size_t i = 0; i < wanted; ++i) {
    struct rt_worker* w = &m->workers[i];
    w->mount = m;
    if (sqfs_init(&w->fs, m->ll->fs.fd, (size_t)m->offset) != SQFS_OK)
      return rt_fail(err, "cannot read the SquashFS image");
    w->fs_ready = 1;
    sqfs_cache_destroy(&w->fs.data_cache);
    sqfs_cache_destroy(&w->fs.frag_cache);
    if (sqfs_block_cache_init(&w->fs.data_cache, cached_blocks) != SQFS_OK ||
        sqfs_block_cache_init(&w->fs.frag_cache, RT_WORKER_FRAGMENT_BLOCKS) != SQFS_OK)
      return rt_fail(err, "out of memory");
    int e = pthread_create(&w->thread, NULL, serve_requests, w);
    if (e != 0) return rt_fail(err, "cannot start a thread: %s", strerror(e));
    m->worker_count = i + 1;
  }
  return 0;
}

static void stop_workers(struct rt_mount* m) {
  if (m->stop_fd >= 0) signal_event(m->stop_fd);
  for (size_t i = 0; i < m->worker_count; ++i) pthread_join(m->workers[i].thread, NULL);
  m->worker_count = 0;
  for (size_t i = 0; i < RT_MAX_WORKERS; ++i) {
    struct rt_worker* w = &m->workers[i];
    if (w->fs_ready) sqfs_destroy(&w->fs); /* leaves the shared image descriptor open */
    w->fs_ready = 0;
    free(w->request.mem);
    w->request.mem = NULL;
    free(w->reply);
    w->reply = NULL;
  }
}

/* Reads the whole list through the mount; NULL when the image has none (or has a link in its place). */
static char* read_prefetch_list(int root) {
  int fd = rt_open_regular_beneath(root, RT_PREFETCH_LIST);
  if (fd < 0) return NULL;
  char* text = malloc(RT_PREFETCH_MAX_LIST + 1);
  size_t len = 0;
  ssize_t n = 0;
  while (text && len < RT_PREFETCH_MAX_LIST && (n = read(fd, text + len, RT_PREFETCH_MAX_LIST - len)) > 0)
    len += (size_t)n;
  close(fd);
  if (!text || n < 0) {
    free(text);
    return NULL;
  }
  text[len] = '\0';
  return text;
}

/* The next path of the list, or NULL when it is done or the mount closes. */
static char* next_prefetch_path(struct rt_mount* m) {
  struct rt_prefetch* p = &m->prefetch;
  pthread_mutex_lock(&p->lock);
  if (!p->loaded) {
    p->loaded = 1;
    p->list = p->next = read_prefetch_list(p->root);
  }
  char* path = NULL;
  while (p->next && *p->next && !__atomic_load_n(&p->stop, __ATOMIC_RELAXED)) {
    char *line = p->next, *end = strchr(line, '\n');
    p->next = end ? end + 1 : line + strlen(line);
    if (end) *end = '\0';
    /* Only plain relative paths: nothing of the list may lead out of the mount. */
    if (*line && *line != '/' && !strstr(line, "..")) {
      path = line;
      break;
    }
  }
  pthread_mutex_unlock(&p->lock);
  return path;
}

/* Each file is sent to /dev/null: the kernel fills the page cache without copying a byte out. The
 * list and the links are the image's, which may come from anyone: a listed path is opened below the
 * mount's root with no link followed and only when it is a regular file of the image, so the list
 * can neither reach the host's files, FIFOs or devices nor make a device node of the image read
 * without end. */
static void* prefetch_files(void* arg) {
  struct rt_mount* m = arg;
  enum { CHUNK = 512u << 10 };
  int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (sink < 0) return NULL;
  char* rel;
  while ((rel = next_prefetch_path(m))) {
    int fd = rt_open_regular_beneath(m->prefetch.root, rel);
    if (fd < 0) continue;
    struct stat st;
    off_t left = fstat(fd, &st) == 0 ? st.st_size : 0;
    while (left > 0 && !__atomic_load_n(&m->prefetch.stop, __ATOMIC_RELAXED)) {
      ssize_t n = sendfile(sink, fd, NULL, left < CHUNK ? (size_t)left : CHUNK);
      if (n <= 0) break;
      left -= n;
    }
    close(fd);
  }
  close(sink);
  return NULL;
}

/* Read-ahead is an optimisation: when a thread cannot start, the application reads on demand. */
static void start_prefetch(struct rt_mount* m) {
  m->prefetch.root = open(m->dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (m->prefetch.root < 0) return;
  for (size_t i = 0; i < RT_PREFETCH_THREADS; ++i) {
    if (pthread_create(&m->prefetch.threads[i], NULL, prefetch_files, m) != 0) break;
    m->prefetch.thread_count = i + 1;
  }
}

/* Before the workers stop: a reader in the middle of a chunk needs them to finish it. */
static void stop_prefetch(struct rt_mount* m) {
  __atomic_store_n(&m->prefetch.stop, 1, __ATOMIC_RELAXED);
  for (size_t i = 0; i < m->prefetch.thread_count; ++i) pthread_join(m->prefetch.threads[i], NULL);
  m->prefetch.thread_count = 0;
  if (m->prefetch.root >= 0) close(m->prefetch.root);
  m->prefetch.root = -1;
  free(m->prefetch.list);
  m->prefetch.list = m->prefetch.next = NULL;
}

/* fsname shows in /proc/mounts; libfuse splits options at commas, so the name must not carry any. */
static void option_safe_name(const char* path, char* out, size_t size) {
  const char* base = strrchr(path, '/');
  snprintf(out, size, "%s", base ? base + 1 : path);
  for (char* p = out; *p; ++p)
    if (*p == ',' || *p == '\\' || *p == '=') *p = '_';
}

struct rt_mount* rt_mount_open(const char* image_path, uint64_t offset, struct rt_error* err) {
  struct rt_mount* m = calloc(1, sizeof *m);
  if (!m) {
    rt_fail(err, "out of memory");
    return NULL;
  }
  m->watchdog.fd = -1;
  m->prefetch.root = -1;
  m->offset = offset;
  pthread_mutex_init(&m->prefetch.lock, NULL);
  m->stop_fd = eventfd(0, EFD_CLOEXEC);
  m->ended_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (m->stop_fd < 0 || m->ended_fd < 0) {
    rt_fail(err, "eventfd: %s", strerror(errno));
    goto fail_early;
  }
  if (rt_make_private_dir("appimage-mount-", m->dir, sizeof m->dir, err) != 0) goto fail_early;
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
  char* argv[] = {"appimage", "-o", fsname, NULL};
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
  if (start_workers(m, err) != 0) goto fail;
  start_prefetch(m);
  return m;

fail:
  rt_mount_close(m);
  return NULL;

fail_early:
  if (m->stop_fd >= 0) close(m->stop_fd);
  if (m->ended_fd >= 0) close(m->ended_fd);
  free(m);
  return NULL;
}

const char* rt_mount_dir(const struct rt_mount* m) {
  return m->dir;
}

int rt_mount_ended_fd(const struct rt_mount* m) {
  return m->mounted ? m->ended_fd : -1;
}

int rt_mount_check_ended(struct rt_mount* m) {
  uint64_t count;
  if (read(m->ended_fd, &count, sizeof count) != sizeof count) return 0;
  m->mounted = 0;
  return -1;
}

void rt_mount_close(struct rt_mount* m) {
  if (!m) return;
  stop_prefetch(m);
  stop_workers(m);
  if (m->se) {
    /* libfuse unmounts lazily, so files AppRun's leftovers hold open do not keep the mount busy. */
    fuse_session_unmount(m->se);
    fuse_session_destroy(m->se);
  }
  if (m->ll) {
    int image_fd = m->ll->fs.fd; /* sqfs_ll_destroy leaves it open */
    sqfs_ll_destroy(m->ll);
    close(image_fd);
    free(m->ll);
  }
  rmdir(m->dir);
  rt_watchdog_dismiss(&m->watchdog);
  close(m->stop_fd);
  close(m->ended_fd);
  free(m);
}
