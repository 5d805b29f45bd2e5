/* Small helpers shared by the AppImage runtime's modules: an error value that carries one line of
 * text, and file-system chores. The runtime is a static C program, so failures travel as an int
 * return (0 = success) plus a struct rt_error the caller prints once at the top. */
#ifndef TROVANA_APPIMAGE_RUNTIME_UTIL_H
#define TROVANA_APPIMAGE_RUNTIME_UTIL_H

#include <stddef.h>

struct rt_error {
  char text[1024];
};

/* Sets the error's text (printf style) and returns -1, so `return rt_fail(err, ...)` reads naturally. */
int rt_fail(struct rt_error* err, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

/* The directory under which private mount points and extraction folders are made: $XDG_RUNTIME_DIR when
 * it is an absolute, writable directory (per-user and usually a tmpfs), else $TMPDIR, else /tmp. */
const char* rt_temp_base(void);

/* Makes a fresh directory `<rt_temp_base()>/<prefix>XXXXXX` with mode 0700 and stores its path in out. */
int rt_make_private_dir(const char* prefix, char* out, size_t out_size, struct rt_error* err);

/* Opens the regular file at rel (a relative path) below the directory root for reading, without ever
 * leaving root's file system: a symbolic link in any component, a "..", or a mount point crossed on
 * the way refuses the path, and so does anything but a regular file at its end (which is looked at
 * before it is opened, so a FIFO or a device node is never opened at all). Returns the descriptor
 * (O_RDONLY, O_NONBLOCK, close-on-exec), or -1 with errno set. Uses openat2(2) where the kernel has it,
 * else rt_open_regular_beneath_walk. */
int rt_open_regular_beneath(int root, const char* rel);

/* The same, one component at a time with O_NOFOLLOW, for kernels before 5.6 or sandboxes that refuse
 * openat2. */
int rt_open_regular_beneath_walk(int root, const char* rel);

/* Removes a directory tree without following symbolic links. Directories made read-only by the image
 * are opened up first, so an unprivileged user can always remove what the runtime extracted. */
int rt_remove_tree(const char* path, struct rt_error* err);

#endif
