/* Where an AppImage's SquashFS image starts, and whether the file holds all of it.
 *
 * The image starts right after the runtime's ELF file, whose last part is the section header table, so
 * the offset is e_shoff + e_shnum * e_shentsize of the runtime's own ELF header. Stripping or patching
 * the runtime cannot invalidate it, because it is read from the file that is running. */
#ifndef TROVANA_APPIMAGE_RUNTIME_PAYLOAD_H
#define TROVANA_APPIMAGE_RUNTIME_PAYLOAD_H

#include <stdint.h>

#include "util.h"

/* Reads the ELF header at the start of fd (32- or 64-bit, little-endian) and stores the payload offset. */
int rt_payload_offset(int fd, uint64_t* offset, struct rt_error* err);

/* Checks that a SquashFS 4.0 superblock starts at offset and that the file is long enough for the
 * number of bytes that superblock says the image uses. The error texts tell "nothing appended",
 * "not SquashFS" and "truncated" apart, since each asks for a different remedy. */
int rt_payload_check(int fd, uint64_t offset, struct rt_error* err);

#endif
