#!/usr/bin/env python3
"""Builds web/dist-native, the web bundle compiled into the program, from web/src.

  python3 web/build.py [output directory]    (default: web/dist-native)

- public/ is copied as it is (bundle metadata, manifest, robots.txt, icons, brand, badges).
- assets/ gets content-hashed names as in any production web build (main.js becomes
  index-<hash>.js); references between them ("./name" in scripts and style sheets, "/assets/name"
  in pages) are rewritten to the hashed names, dependencies first.
- wasm/cards.wat is assembled here, byte by byte, into assets/cards-<hash>.wasm.
- index.html and offline.html are copied with their asset references rewritten.

Only the Python standard library is used; the output depends on nothing but the sources.
"""
import base64
import hashlib
import re
import shutil
import sys
from pathlib import Path

SRC = Path(__file__).resolve().parent / "src"
TEXT_SUFFIXES = {".js", ".css", ".html"}
REFERENCE = re.compile(r"(\./|/assets/)([A-Za-z0-9_.-]+\.(?:js|css|wasm|woff2))")


def leb128(n: int) -> bytes:
    out = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def assemble_cards_wasm() -> bytes:
    """wasm/cards.wat: one function add(i32, i32) -> i32, exported as "add"."""

    def section(section_id: int, payload: bytes) -> bytes:
        return bytes([section_id]) + leb128(len(payload)) + payload

    i32 = 0x7F
    types = section(1, bytes([1, 0x60, 2, i32, i32, 1, i32]))  # one type: (i32 i32) -> i32
    functions = section(3, bytes([1, 0]))  # one function of type 0
    name = b"add"
    exports = section(7, bytes([1, len(name)]) + name + bytes([0x00, 0]))  # function 0
    body = bytes([0, 0x20, 0, 0x20, 1, 0x6A, 0x0B])  # no locals; local.get 0; local.get 1; i32.add; end
    code = section(10, bytes([1]) + leb128(len(body)) + body)
    return b"\0asm" + (1).to_bytes(4, "little") + types + functions + exports + code


def content_hash(data: bytes) -> str:
    return base64.urlsafe_b64encode(hashlib.sha256(data).digest()).decode()[:8]


def hashed_name(source_name: str, data: bytes) -> str:
    stem, dot, suffix = source_name.rpartition(".")
    if stem == "main":
        stem = "index"
    return f"{stem}-{content_hash(data)}{dot}{suffix}"


def main() -> int:
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent / "dist-native"
    sources = {p.name: p.read_bytes() for p in sorted((SRC / "assets").iterdir()) if p.is_file()}
    sources["cards.wasm"] = assemble_cards_wasm()

    final = {}  # source name -> (hashed name, bytes)

    def resolve(name: str, stack: tuple = ()) -> str:
        if name in final:
            return final[name][0]
        if name in stack:
            raise SystemExit(f"build.py: reference cycle: {' -> '.join(stack + (name,))}")
        data = sources[name]
        if Path(name).suffix in TEXT_SUFFIXES:
            text = data.decode("utf-8")

            def replace(m: re.Match) -> str:
                if m.group(2) not in sources:
                    return m.group(0)
                return m.group(1) + resolve(m.group(2), stack + (name,))

            data = REFERENCE.sub(replace, text).encode("utf-8")
        final[name] = (hashed_name(name, data), data)
        return final[name][0]

    for name in sources:
        resolve(name)

    if out.exists():
        shutil.rmtree(out)
    shutil.copytree(SRC / "public", out)
    (out / "assets").mkdir()
    for hashed, data in final.values():
        (out / "assets" / hashed).write_bytes(data)
    for page in ("index.html", "offline.html"):
        text = (SRC / page).read_text("utf-8")

        def replace(m: re.Match) -> str:
            if m.group(1) != "/assets/" or m.group(2) not in final:
                return m.group(0)
            return m.group(1) + final[m.group(2)][0]

        (out / page).write_text(REFERENCE.sub(replace, text), "utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
