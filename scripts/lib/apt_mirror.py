#!/usr/bin/env python3
"""Finds the Debian mirror this machine's apt already uses, for the clean-root checks.

  python3 scripts/lib/apt_mirror.py [--sources-list FILE] [--sources-parts DIR] [--all]

Reads the one-line sources list and the files of the parts folder the way apt does (sources.list
first, then the parts folder's `*.list` and `*.sources` files in name order) and prints the URI of
the first `deb` source of the Debian archive, a tab and the file it was found in. With --all it
prints every enabled `deb` source instead, one "URI SUITE FILE" a line, in apt's reading order.
Exits 1 when the configuration has no such source. Only the standard library is used; needs
neither root nor network.
"""
import argparse
import re
import sys
from dataclasses import dataclass
from pathlib import Path

# Debian's release names and suite aliases. The Debian archive is a source that serves one of them
# (its -updates and -backports suites live in the same archive); the security archive is separate
# and carries no base system, and other distributions or vendors use other names.
CODENAMES = {
    "buzz", "rex", "bo", "hamm", "slink", "potato", "woody", "sarge", "etch", "lenny", "squeeze",
    "wheezy", "jessie", "stretch", "buster", "bullseye", "bookworm", "trixie", "forky", "duke", "sid",
}
ALIASES = {"stable", "testing", "unstable", "oldstable", "oldoldstable", "experimental"}
ARCHIVE_SUITE = re.compile(
    r"^(?P<name>[a-z]+)(?:-(?:updates|backports|backports-sloppy|proposed-updates))?$")
# apt reads only parts files with these characters in their names.
PART_NAME = re.compile(r"^[A-Za-z0-9_.-]+\.(list|sources)$")
FALSE = {"no", "false", "without", "off", "disable", "0"}


@dataclass
class Source:
    uri: str
    suite: str
    components: list
    file: str


def is_debian_archive(source: Source) -> bool:
    m = ARCHIVE_SUITE.match(source.suite)
    return bool(m) and (m["name"] in CODENAMES or m["name"] in ALIASES)


def one_line_sources(path: Path) -> list:
    """`deb [options] URI SUITE COMPONENT...` lines; `#` starts a comment anywhere on a line."""
    out = []
    for raw in path.read_text(encoding="utf-8", errors="replace").splitlines():
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        kind, _, rest = line.partition(" ")
        kind = kind.strip()
        rest = rest.strip()
        if kind.startswith("deb[") or kind.startswith("deb-src["):  # "deb[arch=amd64] URI ..."
            kind, bracket, opts = kind.partition("[")
            rest = bracket + opts + " " + rest
        if kind != "deb":
            continue
        if rest.startswith("["):
            close = rest.find("]")
            if close < 0:
                continue  # apt rejects the line
            rest = rest[close + 1:]
        words = rest.split()
        if len(words) < 2:
            continue
        uri, suite, components = words[0], words[1], words[2:]
        if suite.endswith("/") and components:
            continue  # an exact path takes no components: apt rejects the line
        out.append(Source(uri, suite, components, str(path)))
    return out


def deb822_stanzas(text: str) -> list:
    """Paragraphs of `Field: value` lines; continuation lines start with a space or tab, comment
    lines with `#`, blank lines end a paragraph. Field names are case-insensitive."""
    stanzas, fields, last = [], {}, None
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        if not line.strip():
            if fields:
                stanzas.append(fields)
            fields, last = {}, None
            continue
        if line[0] in " \t":
            if last is not None:
                fields[last] += "\n" + line.strip()
            continue
        name, colon, value = line.partition(":")
        if not colon:
            continue
        last = name.strip().lower()
        fields[last] = value.strip()
    if fields:
        stanzas.append(fields)
    return stanzas


def deb822_sources(path: Path) -> list:
    out = []
    for fields in deb822_stanzas(path.read_text(encoding="utf-8", errors="replace")):
        if fields.get("enabled", "yes").strip().lower() in FALSE:
            continue
        if "deb" not in fields.get("types", "").split():
            continue
        components = fields.get("components", "").split()
        for uri in fields.get("uris", "").split():
            for suite in fields.get("suites", "").split():
                if suite.endswith("/") and components:
                    continue
                out.append(Source(uri, suite, components, str(path)))
    return out


def deb_sources(sources_list: Path, sources_parts: Path) -> list:
    """Every enabled `deb` source, in the order apt reads them."""
    out = []
    if sources_list.is_file():
        out += one_line_sources(sources_list)
    if sources_parts.is_dir():
        for part in sorted(p for p in sources_parts.iterdir() if p.is_file() and PART_NAME.match(p.name)):
            out += one_line_sources(part) if part.suffix == ".list" else deb822_sources(part)
    return out


def debian_mirror(sources_list: Path, sources_parts: Path):
    """The first `deb` source of the Debian archive, or None."""
    return next((s for s in deb_sources(sources_list, sources_parts) if is_debian_archive(s)), None)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("--sources-list", type=Path, default=Path("/etc/apt/sources.list"))
    parser.add_argument("--sources-parts", type=Path, default=Path("/etc/apt/sources.list.d"))
    parser.add_argument("--all", action="store_true", help="print every enabled deb source")
    args = parser.parse_args()
    if args.all:
        for s in deb_sources(args.sources_list, args.sources_parts):
            print(s.uri, s.suite, s.file)
        return 0
    found = debian_mirror(args.sources_list, args.sources_parts)
    if found is None:
        print(f"no deb source of the Debian archive in {args.sources_list} or {args.sources_parts}/",
              file=sys.stderr)
        return 1
    print(f"{found.uri.rstrip('/')}\t{found.file}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
