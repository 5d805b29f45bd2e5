#!/bin/sh
# Marks an ELF file as a type-2 AppImage runtime: the bytes 'A' 'I' 0x02 at offset 8, in the padding of
# e_ident that the kernel and the loader ignore. Run after linking (and after any strip).
set -eu
file=$1
[ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || { echo "$file: not an ELF file" >&2; exit 1; }
printf 'AI\002' | dd of="$file" bs=1 seek=8 conv=notrunc status=none
[ "$(dd if="$file" bs=1 skip=8 count=3 status=none | od -An -tx1 | tr -d ' ')" = '414902' ] || { echo "$file: magic not written" >&2; exit 1; }
