/*
 * Locates the SquashFS payload through the running file's own ELF header, then checks the
 * superblock found there before anything mounts or extracts it. rt_payload_offset computes where
 * the section header table ends. rt_payload_check takes that offset and compares the superblock's
 * claims with the file size. Both read through read_at, so short reads and EINTR never look like a
 * damaged file.
 */
#define _GNU_SOURCE
#include "payload.h"

#include <elf.h>
#include <endian.h>
#include <errno.h>
#include <inttypes.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Keeps calling pread until size bytes have arrived or the file ends; got reports the count, so a
   short file shows up as a small count rather than as an error. */
static int read_at(int fd, void* buf, size_t size, uint64_t offset, size_t* got) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fd, (char*)buf + done, size - done, (off_t)(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += (size_t)n;
  }
  *got = done;
  return 0;
}

int rt_payload_offset(int fd, uint64_t* offset, struct rt_error* err) {
  unsigned char ident[sizeof(Elf64_Ehdr)];
  size_t got = 0;
  if (read_at(fd, ident, sizeof(Elf64_Ehdr), 0, &got) != 0)
    return rt_fail(err, "cannot read the ELF header: %s", strerror(errno));
  /* The buffer fits a 64-bit header, but a 32-bit header needs only sizeof(Elf32_Ehdr) bytes, so a
     smaller file can still pass here. */
  if (got < sizeof(Elf32_Ehdr) || memcmp(ident, ELFMAG, SELFMAG) != 0) return rt_fail(err, "not an ELF file");
  /* Only little-endian files get past this point, so the le*toh conversions below give the right
     values on any host. */
  if (ident[EI_DATA] != ELFDATA2LSB) return rt_fail(err, "unsupported ELF byte order");

  uint64_t shoff, shnum, shentsize;
  if (ident[EI_CLASS] == ELFCLASS64 && got >= sizeof(Elf64_Ehdr)) {
    Elf64_Ehdr h;
    memcpy(&h, ident, sizeof h);
    shoff = le64toh(h.e_shoff);
    shnum = le16toh(h.e_shnum);
    shentsize = le16toh(h.e_shentsize);
  } else if (ident[EI_CLASS] == ELFCLASS32) {
    Elf32_Ehdr h;
    memcpy(&h, ident, sizeof h);
    shoff = le32toh(h.e_shoff);
    shnum = le16toh(h.e_shnum);
    shentsize = le16toh(h.e_shentsize);
  } else {
    return rt_fail(err, "unsupported ELF class");
  }
  if (shoff == 0)
    return rt_fail(err, "the runtime has no section header table, so the payload cannot be located");
  *offset = shoff + shnum * shentsize;
  return 0;
}

int rt_payload_check(int fd, uint64_t offset, struct rt_error* err) {
  struct stat st;
  if (fstat(fd, &st) != 0) return rt_fail(err, "cannot stat: %s", strerror(errno));
  uint64_t size = (uint64_t)st.st_size;
  if (size <= offset)
    return rt_fail(err, "no SquashFS image follows the runtime (the file ends at offset %" PRIu64 ")",
                   offset);

  unsigned char
      sb[96]; /* struct squashfs_super_block, read field by field to stay independent of its header */
  size_t got = 0;
  if (read_at(fd, sb, sizeof sb, offset, &got) != 0)
    return rt_fail(err, "cannot read the payload: %s", strerror(errno));
  /* The magic is judged first, so a few stray bytes after the runtime report "not SquashFS" rather
     than "truncated"; fewer than four bytes fall through to the truncation error. */
  if (got >= 4 && memcmp(sb, "hsqs", 4) != 0)
    return rt_fail(err, "the payload at offset %" PRIu64 " is not a SquashFS image (bad magic)", offset);
  if (got < sizeof sb)
    return rt_fail(err, "the AppImage is truncated: its SquashFS superblock is cut off at offset %" PRIu64,
                   offset);

  uint16_t major, minor;
  uint64_t bytes_used;
  /* Offsets 28, 30 and 40 hold s_major, s_minor and bytes_used in a SquashFS 4 superblock. */
  memcpy(&major, sb + 28, 2);
  memcpy(&minor, sb + 30, 2);
  memcpy(&bytes_used, sb + 40, 8);
  major = le16toh(major);
  minor = le16toh(minor);
  bytes_used = le64toh(bytes_used);
  if (major != 4) return rt_fail(err, "the payload is SquashFS %u.%u; only 4.x is supported", major, minor);
  /* size > offset was checked above, so size - offset cannot wrap. */
  if (bytes_used > size - offset)
    return rt_fail(err,
                   "the AppImage is truncated: its SquashFS image needs %" PRIu64 " bytes but only %" PRIu64
                   " follow the runtime",
                   bytes_used, size - offset);
  return 0;
}
