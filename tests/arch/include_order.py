#!/usr/bin/env python3
"""Fails when a source file includes a project header from a layer above its own.

The order, lowest first:
  common <- app/config <- app/{assets,acl} <- shell <- {desktop, plugin, updater} <- app/run (+ app/main)
A layer includes its own headers and those of lower layers; desktop, plugin and updater never
include one another, nor do app/assets and app/acl. tools/ may include anything below app/run.
"""
import re
import sys
from pathlib import Path

# (rank, group): a file may include a header of lower rank, or of the same rank and group.
def layer(path: str):
    p = path.replace("\\", "/")
    if p.startswith("common/"):
        return (0, "common")
    if p.startswith("app/config"):
        return (1, "config")
    if p.startswith("app/assets/"):
        return (2, "assets")
    if p.startswith("app/acl/"):
        return (2, "acl")
    if p.startswith("shell/"):
        return (3, "shell")
    for module in ("desktop", "plugin", "updater"):
        if p.startswith(module + "/"):
            return (4, module)
    if p.startswith("app/"):
        return (5, "run")
    if p.startswith("tools/") or "/" not in p or p.split("/")[0] in ("aclgen", "embed", "publish"):
        return (6, "tools")
    return None

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)

def main(root: Path) -> int:
    errors = []
    for base in ("src", "tools"):
        for f in sorted((root / base).rglob("*")):
            if f.suffix not in (".hpp", ".cpp", ".h", ".in") or not f.is_file():
                continue
            rel = f.relative_to(root / "src").as_posix() if base == "src" else "tools/" + f.relative_to(root / "tools").as_posix()
            own = layer(rel)
            if own is None:
                errors.append(f"{rel}: not in any layer")
                continue
            for inc in INCLUDE.findall(f.read_text(errors="replace")):
                if base == "tools" and (root / "tools" / inc).exists():
                    continue  # the tool's own headers
                if not (root / "src" / inc).exists():
                    continue  # generated or system header spelled with quotes
                target = layer(inc)
                if target is None:
                    continue
                if target[0] > own[0] or (target[0] == own[0] and target[1] != own[1]) or (own[1] == "tools" and target[1] == "run"):
                    errors.append(f"{rel}: includes \"{inc}\" ({target[1]}), which is not below {own[1]}")
    for e in errors:
        print(e)
    return 1 if errors else 0

if __name__ == "__main__":
    sys.exit(main(Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2]))
