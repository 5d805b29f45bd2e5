#!/usr/bin/env python3
"""Kill-point sweep: kills one durable operation of the program at its N-th file-system call and
checks what the next start finds, after a plain crash and after a simulated power cut.

  python3 tests/crash/sweep.py --driver build/test/tests/crash/crash_driver [--full | --sampled]
                               [--ops install,delta,start,confirm,store,appimage] [--keep DIR]

Needs strace (scripts/install-deps.sh) and TROVANA_SOURCE_DIR (the development signing key).
See README.md next to this file for the method and its limits.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# Calls that can change what is on disk, plus the opens that name the files they act on. Reads,
# stats and closes are left out: a kill before one of them leaves the disk exactly as a kill before
# the next call of this set does, so they would only repeat kill points.
SYSCALLS = [
    "open", "openat", "creat", "write", "pwrite64", "writev", "pwritev", "ftruncate", "truncate",
    "fsync", "fdatasync", "sync_file_range", "rename", "renameat", "renameat2", "unlink", "unlinkat",
    "mkdir", "mkdirat", "rmdir", "link", "linkat", "symlink", "symlinkat", "chmod", "fchmod",
    "fchmodat", "copy_file_range", "sendfile",
]
MARKER_BEGIN = "/.crash-marker/begin"
MARKER_END = "/.crash-marker/end"
TRANSIENT = (".download-", ".staging-", "state.json.tmp")
OLD_STORE = {"theme": "light", "binders": ["modern"]}
NEW_STORE = {"theme": "dark", "binders": ["modern", "legacy"]}
OLD_APPIMAGE = b"#!/bin/sh\necho old build\n" + b"o" * 4096
NEW_APPIMAGE = b"#!/bin/sh\necho new build\n" + bytes(range(256)) * 1200


# ---------------------------------------------------------------------------------------------
# strace output

LINE = re.compile(r"^(\d+)\s+(.*)$")
CALL = re.compile(r"^(\w+)\((.*)\)\s+=\s+(.*)$", re.S)


HEX_RUN = re.compile(r"(?:\\x[0-9a-f]{2})+")


def dehex(text):
    """Paths as text again: strace -xx writes every string byte as \\xNN."""
    return HEX_RUN.sub(lambda m: bytes.fromhex(m.group(0).replace("\\x", "")).decode("utf-8", "replace"), text)


def read_trace(path):
    """The traced calls in the order they were entered: dicts name, tid, args, ret, line."""
    events, pending = [], {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            m = LINE.match(raw.rstrip("\n"))
            if not m:
                continue
            tid, rest = int(m.group(1)), m.group(2)
            if rest.startswith("+++") or rest.startswith("---"):
                continue
            if rest.endswith("<unfinished ...>"):
                ev = {"tid": tid, "partial": rest[: -len("<unfinished ...>")].rstrip()}
                pending[tid] = ev
                events.append(ev)
                continue
            r = re.match(r"^<\.\.\. (\w+) resumed>\s?(.*)$", rest)
            if r and tid in pending:
                ev = pending.pop(tid)
                rest = ev.pop("partial") + r.group(2)
            else:
                ev = {"tid": tid}
                events.append(ev)
            c = CALL.match(rest)
            if c:
                name, args = c.group(1), c.group(2)
                if name == "write" and ', "' in args:
                    fd, buf = args.split(', "', 1)
                    args = dehex(fd) + ', "' + buf
                else:
                    args = dehex(args)
                ret = dehex(c.group(3).strip())
                ev.update(name=name, args=args, ret=ret, line="%s(%s) = %s" % (name, args[:200], ret))
            else:
                rest = dehex(rest)
                ev.update(name=rest.split("(", 1)[0], args=rest.split("(", 1)[-1], ret="?", line=rest)
    for ev in events:
        if "partial" in ev:  # never resumed: the process died in it
            rest = ev.pop("partial")
            rest = dehex(rest)
            ev.update(name=rest.split("(", 1)[0], args=rest.split("(", 1)[-1], ret="?", line=rest)
    counts = {}
    for ev in events:
        key = (ev["tid"], ev["name"])
        counts[key] = counts.get(key, 0) + 1
        ev["nth"] = counts[key]
    return events


def op_window(events):
    """Indexes of the calls between the two markers."""
    begin = next(i for i, e in enumerate(events) if MARKER_BEGIN in e["args"])
    end = next((i for i, e in enumerate(events) if MARKER_END in e["args"]), len(events))
    return list(range(begin + 1, end))


FD_PATH = re.compile(r"^(-?\d+|AT_FDCWD)<(.*)>$")
STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')


def split_args(args):
    out, depth, cur, quote = [], 0, "", False
    i = 0
    while i < len(args):
        ch = args[i]
        if quote:
            cur += ch
            if ch == "\\" and i + 1 < len(args):
                cur += args[i + 1]
                i += 1
            elif ch == '"':
                quote = False
        elif ch == '"':
            quote, cur = True, cur + ch
        elif ch in "[{(":
            depth, cur = depth + 1, cur + ch
        elif ch in "]})":
            depth, cur = depth - 1, cur + ch
        elif ch == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
        else:
            cur += ch
        i += 1
    if cur.strip():
        out.append(cur.strip())
    return out


def unquote(token):
    m = STRING.match(token)
    if not m:
        return None
    text = m.group(1)
    if text.startswith("\\x"):
        return bytes.fromhex(text.replace("\\x", "")).decode("utf-8", "replace")
    return bytes(text, "utf-8").decode("unicode_escape").encode("latin-1").decode("utf-8", "replace")


def hex_bytes(token):
    m = STRING.match(token)
    if not m:
        return b""
    return bytes.fromhex(m.group(1).replace("\\x", ""))


def fd_of(token):
    m = FD_PATH.match(token)
    if not m:
        return None, None
    return m.group(1), m.group(2)


# ---------------------------------------------------------------------------------------------
# Power-cut model (see README.md)


class Node:
    def __init__(self, kind, pre=None, mode=None):
        self.kind, self.pre = kind, pre  # pre: relative path in the snapshot taken before the run
        self.written = False  # content changed during the run (created, truncated or written)
        self.data = bytearray()  # its content since then, from the traced writes
        self.synced = b""  # the content the last fsync made durable
        self.create_mode = mode
        self.mode_changed = False
        self.mode_synced = True


class Replay:
    """Replays a trace of the run against a model of the data directory: what the kernel holds
    after the process died (every completed call) and what a power cut at that instant leaves."""

    def __init__(self, before_dir, run_dir, cwd):
        self.root, self.cwd = run_dir.rstrip("/"), cwd
        self.ns = {}
        for dirpath, dirnames, filenames in os.walk(before_dir):
            rel = os.path.relpath(dirpath, before_dir)
            rel = "" if rel == "." else rel
            self.ns[rel] = Node("d", rel)
            for name in filenames:
                r = os.path.join(rel, name) if rel else name
                self.ns[r] = Node("f", r)
        self.initial = dict(self.ns)
        self.ops = []  # [kind, args, dirs not yet flushed]
        self.fds = {}

    def rel(self, path):
        if path is None:
            return None
        path = os.path.normpath(path if path.startswith("/") else os.path.join(self.cwd, path))
        if path == self.root:
            return ""
        if path.startswith(self.root + "/"):
            return path[len(self.root) + 1:]
        return None

    def at(self, dirfd_token, name_token):
        name = unquote(name_token)
        if name is None:
            return None
        if name.startswith("/"):
            return self.rel(name)
        _, base = fd_of(dirfd_token) if dirfd_token else (None, self.cwd)
        return self.rel(os.path.join(base or self.cwd, name))

    def record(self, kind, args, rels):
        dirs = {os.path.dirname(r) for r in rels if r is not None}
        self.ops.append([kind, args, dirs])

    def move(self, ns, old, new):
        for k in [k for k in ns if k == new or k.startswith(new + "/")]:
            del ns[k]
        for k in [k for k in ns if k == old or k.startswith(old + "/")]:
            ns[new + k[len(old):]] = ns.pop(k)

    def drop(self, ns, rel):
        for k in [k for k in ns if k == rel or k.startswith(rel + "/")]:
            del ns[k]

    def apply(self, ev):
        name, ret = ev["name"], ev["ret"]
        if ret.startswith("-1") or ret.startswith("?"):
            return
        a = split_args(ev["args"])
        if name in ("open", "openat", "creat"):
            if name == "openat":
                path_rel, flags, mode = self.at(a[0], a[1]), a[2], (a[3] if len(a) > 3 else None)
            elif name == "open":
                path_rel, flags, mode = self.at(None, a[0]), a[1], (a[2] if len(a) > 2 else None)
            else:
                path_rel, flags, mode = self.at(None, a[0]), "O_CREAT|O_WRONLY|O_TRUNC", a[1]
            fd, _ = fd_of(ret)
            if path_rel is None or fd is None:
                return
            node = self.ns.get(path_rel)
            if node is None and "O_CREAT" in flags:
                node = Node("f", None, int(mode, 8) & ~0o022 if mode and mode.startswith("0") else 0o644)
                node.written = True
                self.ns[path_rel] = node
                self.record("create", (path_rel, node), [path_rel])
            if node is not None and "O_TRUNC" in flags and node.kind == "f":
                node.written, node.data, node.synced = True, bytearray(), b""
            if node is not None:
                self.fds[fd] = node
        elif name in ("write", "pwrite64", "writev", "pwritev", "ftruncate", "copy_file_range", "sendfile"):
            fd, _ = fd_of(a[0])
            node = self.fds.get(fd)
            if node is None or node.kind != "f":
                return
            node.written = True
            n = int(ret.split()[0]) if re.match(r"^\d+", ret) else 0
            if name == "ftruncate":
                size = int(a[1])
                node.data = node.data[:size] + bytearray(max(0, size - len(node.data)))
            elif name == "write":
                # Written data is traced in full (-xx -s): the first n bytes of the buffer went out.
                node.data += hex_bytes(a[1])[:n]
            else:
                node.data += b"?" * n  # not used by the program's write paths
        elif name in ("fsync", "fdatasync"):
            fd, _ = fd_of(a[0])
            node = self.fds.get(fd)
            if node is None:
                return
            if node.kind == "f":
                node.synced = bytes(node.data)
                node.mode_synced = True
            else:
                here = next((k for k, v in self.ns.items() if v is node), None)
                for op in self.ops:
                    op[2].discard(here)
        elif name in ("fchmod", "chmod", "fchmodat"):
            node = self.fds.get(fd_of(a[0])[0]) if name == "fchmod" else self.ns.get(
                self.at(a[0], a[1]) if name == "fchmodat" else self.at(None, a[0]))
            if node is not None:
                node.mode_changed, node.mode_synced = True, False
        elif name in ("rename", "renameat", "renameat2"):
            if name == "rename":
                old, new = self.at(None, a[0]), self.at(None, a[1])
            else:
                old, new = self.at(a[0], a[1]), self.at(a[2], a[3])
            if old is None or new is None:
                return
            self.move(self.ns, old, new)
            self.record("rename", (old, new), [old, new])
        elif name in ("unlink", "unlinkat", "rmdir"):
            rel = self.at(a[0], a[1]) if name == "unlinkat" else self.at(None, a[0])
            if rel is None:
                return
            self.drop(self.ns, rel)
            self.record("remove", (rel,), [rel])
        elif name in ("mkdir", "mkdirat"):
            rel = self.at(a[0], a[1]) if name == "mkdirat" else self.at(None, a[0])
            if rel is None:
                return
            node = Node("d")
            self.ns[rel] = node
            self.record("mkdir", (rel, node), [rel])

    def power_cut(self):
        """The namespace after a power cut: only the directory changes whose directories were
        flushed afterwards, in their order."""
        ns = dict(self.initial)
        for kind, args, unflushed in self.ops:
            if unflushed:
                continue
            if kind in ("create", "mkdir"):
                rel, node = args
                if os.path.dirname(rel) in ns or rel == "":
                    ns[rel] = node
            elif kind == "rename":
                if args[0] in ns:
                    self.move(ns, args[0], args[1])
            elif kind == "remove":
                self.drop(ns, args[0])
        return ns

    def materialize(self, before_dir, out_dir):
        """Writes the power-cut state to out_dir. Returns notes about what the model had to guess."""
        notes = []
        where = {id(v): k for k, v in self.ns.items()}
        ns = self.power_cut()
        for rel in sorted(ns, key=lambda r: (r.count("/"), r)):
            node, dst = ns[rel], os.path.join(out_dir, rel)
            if node.kind == "d":
                os.makedirs(dst, exist_ok=True)
                continue
            now = where.get(id(node))
            src_now = os.path.join(self.root, now) if now is not None else None
            if not node.written:
                src = src_now if src_now and os.path.exists(src_now) else (
                    os.path.join(before_dir, node.pre) if node.pre is not None else None)
                data = open(src, "rb").read() if src else b""
            else:
                data = node.synced
            with open(dst, "wb") as f:
                f.write(data)
            if src_now and os.path.exists(src_now) and (node.mode_synced or not node.mode_changed):
                mode = os.stat(src_now).st_mode & 0o7777
            elif node.pre is not None:
                mode = os.stat(os.path.join(before_dir, node.pre)).st_mode & 0o7777
            else:
                mode = node.create_mode or 0o600
            os.chmod(dst, mode)
        return notes

    def crash_paths(self):
        return sorted(k for k in self.ns if k)


def walk(root):
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        if rel != ".":
            out.append(rel)
        out += [os.path.normpath(os.path.join(rel, n)) for n in filenames]
    return sorted(out)


# ---------------------------------------------------------------------------------------------
# Operations and their invariants


class Sweep:
    def __init__(self, driver, work):
        self.driver, self.work = os.path.abspath(driver), work
        self.env = dict(os.environ)
        self.server = None
        self.port = None

    def run(self, *args, cwd=None, check=True):
        p = subprocess.run([self.driver, *args], cwd=cwd, env=self.env, capture_output=True, text=True, timeout=120)
        if check and p.returncode != 0:
            raise RuntimeError(f"{args}: exit {p.returncode}\n{p.stdout}\n{p.stderr}")
        return p

    def start_server(self):
        port_file = os.path.join(self.work, "port")
        self.server = subprocess.Popen([self.driver, "serve", os.path.join(self.work, "host"), port_file],
                                       env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for _ in range(300):
            if os.path.exists(port_file):
                self.port = open(port_file).read().strip()
                return
            if self.server.poll() is not None:
                raise RuntimeError("bundle host did not start: " + self.server.stderr.read().decode())
            time.sleep(0.05)
        raise RuntimeError("bundle host did not start in time")

    def stop_server(self):
        if self.server:
            self.server.send_signal(signal.SIGTERM)
            self.server.wait(timeout=10)

    # Templates: the data directory as it stands before each operation.
    def template(self, op):
        t = os.path.join(self.work, "template-" + op)
        if os.path.exists(t):
            return t
        if op == "install":
            self.run("first-start", t)
        elif op == "start":
            shutil.copytree(self.template("install"), t, symlinks=True)
            self.run("install", t, self.port)
            # An old bundle directory that the start prunes.
            os.makedirs(os.path.join(t, "ota", "3.9.0", "www"))
            open(os.path.join(t, "ota", "3.9.0", "www", "index.html"), "w").write("old")
        elif op == "confirm":
            shutil.copytree(self.template("start"), t, symlinks=True)
            self.run("start", t)
        elif op == "delta":
            # 4.12.0+b7 active and confirmed: the next bundle copies all but two files from it.
            shutil.copytree(self.template("confirm"), t, symlinks=True)
            self.run("confirm", t)
        elif op == "store":
            os.makedirs(t)
            with open(os.path.join(t, "settings.json"), "w") as f:
                json.dump(OLD_STORE, f, indent=2)
        elif op == "appimage":
            os.makedirs(t)
            p = os.path.join(t, "Trovana.AppImage")
            open(p, "wb").write(OLD_APPIMAGE)
            os.chmod(p, 0o755)
        return t

    def op_args(self, op, d):
        if op == "install":
            return ["install", d, self.port]
        if op == "delta":
            return ["install-delta", d, self.port]
        if op == "appimage":
            return ["appimage", d, self.release_file]
        return [op, d]

    def traced(self, op, d, trace, inject=None):
        cmd = ["strace", "-f", "-y", "-qq", "-e", "signal=none", "-xx", "-s", "4194304", "-o", trace,
               "-e", "trace=" + ",".join(SYSCALLS)]
        if inject:
            cmd += ["--inject=%s:signal=KILL:when=%d" % inject]
        p = subprocess.run(cmd + [self.driver, *self.op_args(op, d)], cwd=d, env=self.env,
                           capture_output=True, text=True, timeout=120)
        return p

    # The next step after a kill, and the invariants it must find.
    def check(self, op, d, before, after):
        v = []
        if op in ("install", "start", "confirm", "delta"):
            state_path = os.path.join(d, "ota", "state.json")
            if os.path.exists(state_path):
                text = open(state_path, encoding="utf-8", errors="replace").read()
                try:
                    state = json.loads(text)
                except ValueError:
                    state = None
                    v.append("state.json does not parse: %r" % text[:80])
                if state is not None and state not in (before, after):
                    v.append("state.json is neither the state before nor after: " + json.dumps(state, sort_keys=True))
            rep = json.loads(self.run("next-start", d).stdout.strip().splitlines()[-1])
            if rep["state_raw"] is not None and rep.get("state_error"):
                v.append("the program cannot read state.json: " + rep["state_error"])
            for version, result in rep["named"].items():
                if result != "ok":
                    v.append(f"bundle {version} named by the state does not verify: {result}")
            if rep["served"] != "embedded" and rep["named"].get(rep["served"]) != "ok":
                v.append(f"next start serves {rep['served']}, which the state did not name as a verified bundle")
            left = [e for e in rep["entries"] if e.startswith(TRANSIENT)]
            if left:
                v.append("left after the next start: " + ", ".join(sorted(left)))
        elif op == "store":
            path = os.path.join(d, "settings.json")
            if not os.path.exists(path):
                v.append("settings.json is missing")
            else:
                try:
                    content = json.loads(open(path, encoding="utf-8").read())
                except ValueError:
                    content = "<torn>"
                if content not in (OLD_STORE, NEW_STORE):
                    v.append("settings.json holds neither the old nor the new object: %r" % (content,))
                rep = json.loads(self.run("store-load", d).stdout.strip().splitlines()[-1])
                if rep.get("entries") not in (OLD_STORE, NEW_STORE):
                    v.append("the store reads: %r" % (rep,))
        elif op == "appimage":
            path = os.path.join(d, "Trovana.AppImage")
            if not os.path.exists(path):
                v.append("the AppImage path is empty")
            else:
                data = open(path, "rb").read()
                if data not in (OLD_APPIMAGE, NEW_APPIMAGE):
                    v.append("the AppImage path holds neither the old nor the new file (%d bytes)" % len(data))
                if not os.access(path, os.X_OK) or (os.stat(path).st_mode & 0o111) == 0:
                    v.append("the AppImage is not executable (mode %o)" % (os.stat(path).st_mode & 0o7777))
                # The next step: the install again, which must succeed over whatever the kill left.
                p = self.run("appimage", d, self.release_file, check=False)
                if p.returncode != 0 or open(path, "rb").read() != NEW_APPIMAGE:
                    v.append("installing again fails: " + p.stdout.strip())
        return v

    def sweep(self, op, mode, power_cut=True):
        tmpl = self.template(op)
        base = os.path.join(self.work, "runs-" + op)
        os.makedirs(base, exist_ok=True)

        # Count run: where the operation's calls are, and the state after it.
        d = os.path.join(base, "count")
        shutil.copytree(tmpl, d, symlinks=True)
        p = self.traced(op, d, os.path.join(base, "count.trace"))
        if p.returncode != 0:
            raise RuntimeError(f"{op}: count run failed\n{p.stdout}\n{p.stderr}")
        events = read_trace(os.path.join(base, "count.trace"))
        window = op_window(events)
        before, after = self.states(op, p.stdout, d)
        shutil.rmtree(d)

        points = list(range(len(window)))
        if mode == "sampled":
            picks = {0, len(window) - 1}
            for i, idx in enumerate(window):
                if events[idx]["name"] in ("rename", "renameat", "renameat2", "fsync", "fdatasync"):
                    picks.update({i, min(i + 1, len(window) - 1)})
            step = max(1, len(window) // 6)
            picks.update(range(step // 2, len(window), step))
            points = sorted(picks)

        result = {"op": op, "calls": len(window), "points": len(points), "crash": [], "power": [], "tool": []}
        for k in points:
            ev = events[window[k]]
            d = os.path.join(base, "k%d" % k)
            shutil.copytree(tmpl, d, symlinks=True)
            trace = os.path.join(base, "k%d.trace" % k)
            p = self.traced(op, d, trace, inject=(ev["name"], ev["nth"]))
            kev = read_trace(trace)
            killed = [i for i, e in enumerate(kev) if e["ret"] == "?"]
            kwin = op_window(kev) if any(MARKER_BEGIN in e["args"] for e in kev) else []
            if p.returncode not in (-9, 128 + 9) or not killed or killed[-1] not in kwin or kwin.index(killed[-1]) != k:
                result["tool"].append((k, ev["line"], "kill landed elsewhere (exit %d)" % p.returncode))
                shutil.rmtree(d)
                continue
            where = "kill point %d/%d before %s" % (k + 1, len(window), ev["line"][:160])
            if power_cut:
                replay = Replay(tmpl, d, d)
                for e in kev[: killed[-1]]:
                    replay.apply(e)
                if replay.crash_paths() != walk(d):
                    result["tool"].append((k, ev["line"], "model differs from the disk: %s" % sorted(
                        set(replay.crash_paths()) ^ set(walk(d)))))
                pc = os.path.join(base, "pc%d" % k)
                os.makedirs(pc)
                replay.cwd = d
                replay.materialize(tmpl, pc)
                for msg in self.check(op, pc, before, after):
                    result["power"].append((k, where, msg))
                shutil.rmtree(pc)
            for msg in self.check(op, d, before, after):
                result["crash"].append((k, where, msg))
            shutil.rmtree(d)
            os.remove(trace)
        return result

    def states(self, op, stdout, d):
        if op in ("install", "start", "confirm", "delta"):
            line = next(l for l in stdout.splitlines() if l.startswith("BEGIN "))
            raw = json.loads(line[len("BEGIN "):])
            before = json.loads(raw) if raw is not None else None
            after = json.load(open(os.path.join(d, "ota", "state.json")))
            return before, after
        return None, None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    g = ap.add_mutually_exclusive_group()
    g.add_argument("--full", action="store_true", help="every kill point (default: sampled)")
    g.add_argument("--sampled", action="store_true")
    ap.add_argument("--ops", default="install,delta,start,confirm,store,appimage")
    ap.add_argument("--no-power-cut", action="store_true")
    ap.add_argument("--keep", help="work directory to keep (default: a temporary one, removed)")
    opts = ap.parse_args()
    if not shutil.which("strace"):
        print("strace is missing (scripts/install-deps.sh installs it)")
        return 2
    work = opts.keep or tempfile.mkdtemp(prefix="crash-sweep-")
    os.makedirs(work, exist_ok=True)
    s = Sweep(opts.driver, work)
    s.release_file = os.path.join(work, "release.AppImage")
    open(s.release_file, "wb").write(NEW_APPIMAGE)
    started = time.monotonic()
    failed = False
    try:
        s.start_server()
        for op in opts.ops.split(","):
            t0 = time.monotonic()
            r = s.sweep(op, "full" if opts.full else "sampled", power_cut=not opts.no_power_cut)
            print("%-9s calls %4d, kill points %4d, crash violations %d, power-cut violations %d, "
                  "tool errors %d (%.1f s)" % (op, r["calls"], r["points"], len(r["crash"]), len(r["power"]),
                                               len(r["tool"]), time.monotonic() - t0), flush=True)
            for kind in ("crash", "power", "tool"):
                seen = set()
                for k, where, msg in r[kind]:
                    key = (kind, msg)
                    if key in seen:
                        continue
                    seen.add(key)
                    n = sum(1 for x in r[kind] if x[2] == msg)
                    print("  [%s] %s: %s (%d kill point%s)" % (kind, where, msg, n, "" if n == 1 else "s"))
                failed = failed or bool(r[kind])
    finally:
        s.stop_server()
        if not opts.keep:
            shutil.rmtree(work, ignore_errors=True)
    print("total %.1f s" % (time.monotonic() - started))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
