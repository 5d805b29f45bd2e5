/* Serving an AppImage's SquashFS image read-only through FUSE at a private mount point.
 *
 * Threads of the runtime serve the mount from rt_mount_open() until rt_mount_close(); the caller only
 * learns, through rt_mount_ended_fd(), when the file system was unmounted from outside.
 *
 * No mount outlives the runtime. rt_mount_close() unmounts; should the runtime die without closing
 * (SIGKILL, a crash), a watchdog process (watchdog.h) lazily unmounts and removes the mount point. */
#ifndef TROVANA_APPIMAGE_RUNTIME_MOUNT_H
#define TROVANA_APPIMAGE_RUNTIME_MOUNT_H

#include <stdint.h>

#include "util.h"

struct rt_mount;

/* Mounts the image found at offset in image_path on a fresh 0700 directory under rt_temp_base().
 * Fails with a one-line reason when FUSE is unavailable (no /dev/fuse, no fusermount3, not permitted). */
struct rt_mount* rt_mount_open(const char* image_path, uint64_t offset, struct rt_error* err);

const char* rt_mount_dir(const struct rt_mount* m);

/* Becomes readable when the file system was unmounted from outside; -1 once that was reported. */
int rt_mount_ended_fd(const struct rt_mount* m);

/* Returns -1 when the file system was unmounted from outside (then the mount is no longer served). */
int rt_mount_check_ended(struct rt_mount* m);

/* Unmounts, stops serving, removes the mount point and dismisses the watchdog. Accepts NULL. */
void rt_mount_close(struct rt_mount* m);

#endif
