#!/usr/bin/env python3
"""Fails when a source, tool, test or benchmark file includes a project header it may not.

The floors of src/ and tools/, lowest first (drawn by folders, every arrow points down):

  0  src/common
  1  src/app             config <- {assets, acl}
  2  src/shell           (with shell/services)
  3  src/desktop, src/plugin, src/updater
  4  tools/{aclgen, embed, publish}, src/main (the program)

A folder includes its own headers and those of lower floors. Folders on the same floor never
include one another: desktop, plugin and updater do not, app/assets and app/acl do not, the tools
do not include each other, and nothing includes src/main (the tools included).

Tests and benchmarks stand on the floor of what they exercise (STANDS below): they may include
what a file of that folder may include, plus that folder itself, plus the headers of their own
test folder. A header of tests/support may be included by any test or benchmark that may include
every project header it reaches; tests/support itself stands on the shell's floor. Exceptions,
each with its reason, are listed in ALSO; nothing else may cross.
"""
import re
import sys
from pathlib import Path

SUFFIXES = (".hpp", ".cpp", ".h", ".c", ".in")

# Source units: (path prefix below the repository, unit name, rank). A file may include a header of
# its own unit or of a strictly lower rank. Same rank, other unit: siblings, which never include
# one another.
UNITS = [
    ("src/common/", "common", (0, 0)),
    ("src/app/config", "app/config", (1, 0)),
    ("src/app/assets/", "app/assets", (1, 1)),
    ("src/app/acl/", "app/acl", (1, 1)),
    ("src/shell/", "shell", (2, 0)),
    ("src/desktop/", "desktop", (3, 0)),
    ("src/plugin/", "plugin", (3, 0)),
    ("src/updater/", "updater", (3, 0)),
    ("tools/aclgen/", "tools/aclgen", (4, 0)),
    ("tools/embed/", "tools/embed", (4, 0)),
    ("tools/publish/", "tools/publish", (4, 0)),
    ("src/main/", "main", (4, 0)),
]
RANK = {name: rank for _, name, rank in UNITS}
TOOLS = ("tools/aclgen", "tools/embed", "tools/publish")

# The tests and benchmarks that drive the whole program (as a process, over its files and
# sockets): they may include any floor but src/main, across the siblings too.
PROGRAM = "the whole program"
RANK[PROGRAM] = (4, 0)

# Test and benchmark folders: (path prefix, the unit they stand on). The first matching prefix wins.
STANDS = [
    ("tests/support/", "shell"),
    ("tests/common/", "common"),
    ("tests/app/assets/", "app/assets"),
    ("tests/app/acl/", "app/acl"),
    ("tests/shell/", "shell"),
    ("tests/desktop/", "desktop"),
    ("tests/plugin/", "plugin"),
    ("tests/updater/", "updater"),
    ("tests/tools/", "tools/publish"),
    ("tests/e2e/", PROGRAM),
    ("tests/packaging/", PROGRAM),
    ("tests/crash/", PROGRAM),
    ("tests/fuzz/", PROGRAM),
    ("bench/assets/", "app/assets"),
    ("bench/delta/", "plugin"),
    ("bench/net/", "plugin"),
    ("bench/ota/", "plugin"),
    ("bench/updater/", "updater"),
    ("bench/shell/", PROGRAM),
]

# Crossings allowed beyond the floors: (path prefix, unit it may also include, why).
ALSO = [
    ("tests/app/acl/", "tools/aclgen", "the grant table's generator is tested beside the table it makes"),
    ("tests/plugin/", "tools/publish", "the plugin's tests build their bundles and feeds with the publisher"),
    ("bench/delta/", "tools/publish", "the delta benchmark makes its archives with the publisher"),
    ("bench/net/", "tools/publish", "the download benchmark serves a feed made by the publisher"),
]
for _, unit in STANDS:
    assert unit in RANK, unit
for _, unit, _why in ALSO:
    assert unit in RANK, unit

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)


def first(table, rel):
    for entry in table:
        if rel.startswith(entry[0]):
            return entry
    return None


def source_unit(rel):
    hit = first(UNITS, rel)
    return hit[1] if hit else None


def standing(rel):
    """The unit a file stands on, or None when the file is in no floor."""
    if rel.startswith(("src/", "tools/")):
        return source_unit(rel)
    hit = first(STANDS, rel)
    return hit[1] if hit else None


def extras(rel):
    return {unit for prefix, unit, _why in ALSO if rel.startswith(prefix)}


def may(own, rel, target):
    """Whether a file standing on `own` (at `rel`) may include a header standing on `target`."""
    if target == own or RANK[target] < RANK[own] or target in extras(rel):
        return True
    return own == PROGRAM and target in TOOLS


def resolve(root, rel, inc):
    """The included file, searched as the build does: beside the including file, then the include
    folders of its part of the tree. None for generated and system headers."""
    here = (root / rel).parent
    if rel.startswith("src/"):
        dirs = [here, root / "src"]
    elif rel.startswith("tools/"):
        dirs = [here, root / "tools", root / "src"]
    else:
        dirs = [here, root / "tests", root / "src", root / "tools"]
    for d in dirs:
        f = d / inc
        if f.is_file():
            return f.resolve().relative_to(root.resolve()).as_posix()
    return None


def main(root):
    root = root.resolve()
    files = []
    for base in ("src", "tools", "tests", "bench"):
        files += [f for f in sorted((root / base).rglob("*")) if f.suffix in SUFFIXES and f.is_file()]
    includes = {}
    for f in files:
        rel = f.relative_to(root).as_posix()
        found = []
        for inc in INCLUDE.findall(f.read_text(errors="replace")):
            target = resolve(root, rel, inc)
            if target is not None:
                found.append((inc, target))
        includes[rel] = found

    reach_cache = {}

    def reach(rel, seen=()):
        """The source units a header of tests/ brings in, through the test headers it includes."""
        if rel in reach_cache:
            return reach_cache[rel]
        units = set()
        for _inc, target in includes.get(rel, []):
            if target.startswith("tests/"):
                if target not in seen:
                    units |= reach(target, seen + (rel,))
            else:
                unit = source_unit(target)
                if unit is not None:
                    units.add(unit)
        reach_cache[rel] = units
        return units

    errors = []
    for rel, found in includes.items():
        own = standing(rel)
        if own is None:
            errors.append(f"{rel}: in no floor (add its folder to tests/arch/include_order.py)")
            continue
        for inc, target in found:
            if target == rel:
                continue
            if target.startswith("bench/") and not rel.startswith("bench/"):
                errors.append(f"{rel}: includes \"{inc}\", a benchmark's header")
                continue
            if target.startswith(("tests/", "bench/")):
                if rel.startswith(("src/", "tools/")):
                    errors.append(f"{rel}: includes \"{inc}\", a test's header")
                    continue
                if target.startswith("tests/support/"):
                    bad = sorted(u for u in reach(target) if not may(own, rel, u))
                    if bad:
                        errors.append(f"{rel}: includes \"{inc}\", which brings in {', '.join(bad)}, "
                                      f"not below {own}")
                    continue
                if Path(target).parent == Path(rel).parent:
                    continue  # a header of the same test folder
                theirs = standing(target)
                if theirs is None or not may(own, rel, theirs):
                    errors.append(f"{rel}: includes \"{inc}\" ({theirs}), which is not below {own}")
                continue
            theirs = source_unit(target)
            if theirs is None:
                continue
            if not may(own, rel, theirs):
                errors.append(f"{rel}: includes \"{inc}\" ({theirs}), which is not below {own}")
    for e in errors:
        print(e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2]))
