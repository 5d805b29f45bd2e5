/* Serving an AppImage's SquashFS image read-only through FUSE at a private mount point.
 *
 * The calling process is the FUSE server: it must keep calling rt_mount_serve() whenever
 * rt_mount_fd() is readable, or every access to the mount (AppRun's own exec included) blocks.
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
struct rt_mount *rt_mount_open(const char *image_path, uint64_t offset, struct rt_error *err);

const char *rt_mount_dir(const struct rt_mount *m);

/* The descriptor to poll for readability; -1 once the file system is gone. */
int rt_mount_fd(const struct rt_mount *m);

/* Handles one pending FUSE request. Returns -1 when the file system was unmounted from outside. */
int rt_mount_serve(struct rt_mount *m);

/* Unmounts, stops serving, removes the mount point and dismisses the watchdog. Accepts NULL. */
void rt_mount_close(struct rt_mount *m);

#endif
