/* Unpacking an AppImage's SquashFS image to a directory without FUSE, for machines that cannot mount it
 * (--appimage-extract, --appimage-extract-and-run). */
#ifndef TROVANA_APPIMAGE_RUNTIME_EXTRACT_H
#define TROVANA_APPIMAGE_RUNTIME_EXTRACT_H

#include <stdint.h>
#include <stdio.h>

#include "util.h"

/* Unpacks the image that starts at offset in image_path into dest (created when missing).
 *
 * Directories, regular files, symbolic links and FIFOs are reproduced with their permission bits and
 * modification times; set-user-ID and set-group-ID bits are dropped, since the files now belong to
 * whoever extracted them. Device nodes and sockets are skipped. An existing tree at dest is updated in
 * place: entries of the image replace what is there, nothing else is removed, and a symbolic link
 * already at a path is replaced rather than followed.
 *
 * pattern, when not NULL, is an fnmatch(3) glob over paths relative to the image root (for example
 * "*.desktop" or "usr/share/" followed by a star); an entry is unpacked when it or one of its parent
 * directories matches, and the parents it needs are created. listing, when not NULL, receives one line per
 * unpacked path ("<dest>/<path>"). */
int rt_extract(const char* image_path, uint64_t offset, const char* dest, const char* pattern, FILE* listing,
               struct rt_error* err);

#endif
