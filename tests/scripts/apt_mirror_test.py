#!/usr/bin/env python3
"""The mirror the clean-root checks take from the machine's apt configuration.

Each case is an apt configuration (a one-line sources list and parts files) written to a temporary
folder; scripts/lib/apt_mirror.py is run on it as the checks run it. Where apt can read the case,
apt itself (`apt-get update --print-uris`, which reaches no network) says which `deb` sources it
sees, and the script's list must be the same.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("TROVANA_SOURCE_DIR", Path(__file__).resolve().parents[2]))
SCRIPT = SOURCE_DIR / "scripts" / "lib" / "apt_mirror.py"

KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"

# (name, sources.list text or None, {parts file: text}, expected mirror or None)
CASES = [
    ("deb822 stanzas: archive, updates, security", None, {
        "debian.sources": f"""Types: deb
# a snapshot is the alternative
URIs: http://archive.example.invalid/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: {KEYRING}

Types: deb
URIs: http://archive.example.invalid/debian-security
Suites: bookworm-security
Components: main
Signed-By: {KEYRING}
"""}, "http://archive.example.invalid/debian"),
    ("the security archive first is passed over", None, {
        "debian.sources": """Types: deb
URIs: http://security.example.invalid/debian-security
Suites: trixie-security
Components: main

Types: deb
URIs: http://mirror.example.invalid/pub/debian/
Suites: trixie
Components: main contrib
"""}, "http://mirror.example.invalid/pub/debian"),
    ("a disabled stanza is passed over", None, {
        "debian.sources": """Types: deb
URIs: http://off.example.invalid/debian
Suites: bookworm
Components: main
Enabled: no

Types: deb
URIs: http://on.example.invalid/debian
Suites: bookworm
Components: main
Enabled: yes
"""}, "http://on.example.invalid/debian"),
    ("sources.list is read before the parts, options in brackets",
     f"""# the machine's archive
deb [ arch=amd64 signed-by={KEYRING} ] http://list.example.invalid/debian bookworm main  # trailing note
deb-src [ signed-by={KEYRING} ] http://list.example.invalid/debian bookworm main
""", {
        "aaa.sources": """Types: deb
URIs: http://parts.example.invalid/debian
Suites: bookworm
Components: main
"""}, "http://list.example.invalid/debian"),
    ("parts in name order, .list and .sources mixed", None, {
        "b-one.list": "deb http://b.example.invalid/debian stable main\n",
        "a-two.sources": """Types: deb
URIs: http://a.example.invalid/debian
Suites: stable
Components: main
""",
        "c-three.list": "deb http://c.example.invalid/debian stable main\n",
    }, "http://a.example.invalid/debian"),
    ("other vendors' sources come first", None, {
        "0-node.sources": """Types: deb
URIs: https://node.example.invalid/node_20.x
Suites: nodistro
Components: main
""",
        "1-cloud.list": "deb https://cloud.example.invalid/apt cloud-sdk-bookworm main\n",
        "2-ubuntu.list": "deb http://ubuntu.example.invalid/ubuntu jammy main universe\n",
        "3-debian.list": "deb http://debian.example.invalid/debian bookworm main\n",
    }, "http://debian.example.invalid/debian"),
    ("files apt does not read are passed over", None, {
        "0.sources.disabled": """Types: deb
URIs: http://disabled.example.invalid/debian
Suites: bookworm
Components: main
""",
        "1.list.save": "deb http://saved.example.invalid/debian bookworm main\n",
        "2.list": "deb http://read.example.invalid/debian bookworm main\n",
    }, "http://read.example.invalid/debian"),
    ("source-only entries and commented lines are passed over",
     """#deb http://commented.example.invalid/debian bookworm main
   # deb http://indented.example.invalid/debian bookworm main
deb-src http://src.example.invalid/debian bookworm main
deb http://bin.example.invalid/debian bookworm main
""", {}, "http://bin.example.invalid/debian"),
    ("several types and URIs in one stanza, field names in any case", None, {
        "debian.sources": """types: deb-src deb
URIS: http://first.example.invalid/debian http://second.example.invalid/debian
suites: sid
components: main
"""}, "http://first.example.invalid/debian"),
    ("continuation lines and comments inside a stanza", None, {
        "debian.sources": """Types: deb
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL0BUBEADmW5NdOOHwPIJlgPu6JDcKw/NZJPR8lsD9K7UgrTxKLTzDYGPz
 -----END PGP PUBLIC KEY BLOCK-----
# URIs: http://comment.example.invalid/debian
URIs: file:/srv/mirror/debian
Suites: trixie
Components: main
"""}, "file:/srv/mirror/debian"),
    ("backports live in the archive; a flat repository does not", None, {
        "flat.sources": """Types: deb
URIs: http://flat.example.invalid/repo
Suites: ./
""",
        "zz-backports.list": "deb http://backports.example.invalid/debian bookworm-backports main\n",
    }, "http://backports.example.invalid/debian"),
    ("no source of the Debian archive", "deb http://ubuntu.example.invalid/ubuntu noble main\n", {
        "debian.sources": """Types: deb
URIs: http://off.example.invalid/debian
Suites: bookworm
Components: main
Enabled: no
"""}, None),
    ("no configuration at all", None, {}, None),
]


def run_script(etc: Path, *extra: str) -> subprocess.CompletedProcess:
    return subprocess.run(
        [sys.executable, str(SCRIPT), "--sources-list", str(etc / "sources.list"),
         "--sources-parts", str(etc / "sources.list.d"), *extra],
        capture_output=True, text=True, timeout=30)


def apt_deb_sources(etc: Path, work: Path):
    """(URI, suite) of each `deb` source apt reads, from the package indexes it would fetch."""
    apt = shutil.which("apt-get")
    if apt is None:
        return None
    (work / "lists" / "partial").mkdir(parents=True, exist_ok=True)
    (work / "cache").mkdir(exist_ok=True)
    result = subprocess.run(
        [apt, "update", "--print-uris", "-o", f"Dir::Etc::sourcelist={etc / 'sources.list'}",
         "-o", f"Dir::Etc::sourceparts={etc / 'sources.list.d'}", "-o", f"Dir::State::lists={work / 'lists'}",
         "-o", f"Dir::Cache={work / 'cache'}", "-o", "Debug::NoLocking=1", "-o", "APT::Architectures=amd64",
         "-o", "APT::Architecture=amd64"],
        capture_output=True, text=True, timeout=60)
    if result.returncode != 0 or re.search(r"^E:", result.stdout + result.stderr, re.M):
        raise AssertionError(f"apt could not read the case: {result.stdout}{result.stderr}")
    seen = set()
    for uri, suite in re.findall(r"^'(\S+?)/dists/(\S+?)/[^/']+/binary-amd64/Packages", result.stdout, re.M):
        seen.add((uri.rstrip("/"), suite))
    for uri, suite in re.findall(r"^'(\S+?)/(\./)Packages", result.stdout, re.M):  # flat repositories
        seen.add((uri.rstrip("/"), suite))
    return seen


class AptMirror(unittest.TestCase):
    def test_cases(self):
        for name, sources_list, parts, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                etc = Path(tmp) / "etc"
                (etc / "sources.list.d").mkdir(parents=True)
                if sources_list is not None:
                    (etc / "sources.list").write_text(sources_list)
                for file, text in parts.items():
                    (etc / "sources.list.d" / file).write_text(text)

                found = run_script(etc)
                if expected is None:
                    self.assertEqual(found.returncode, 1, found.stdout)
                    self.assertIn("no deb source of the Debian archive", found.stderr)
                    self.assertEqual(found.stdout, "")
                else:
                    self.assertEqual(found.returncode, 0, found.stderr)
                    uri, _, origin = found.stdout.rstrip("\n").partition("\t")
                    self.assertEqual(uri, expected)
                    self.assertTrue(Path(origin).is_file(), origin)
                    self.assertIn(expected.split("//")[-1].split("/")[0], Path(origin).read_text())

                listed = run_script(etc, "--all")
                self.assertEqual(listed.returncode, 0, listed.stderr)
                ours = {(line.split()[0].rstrip("/"), line.split()[1]) for line in listed.stdout.splitlines()}
                theirs = apt_deb_sources(etc, Path(tmp))
                if theirs is not None:
                    self.assertEqual(ours, theirs, "the script and apt read different deb sources")

    def test_checks_name_their_mirror_in_their_help(self):
        """Both checks, asked for --help (no root needed), with apt pointed at a configuration of
        the test's own through APT_CONFIG: apt-config says where the sources are."""
        if shutil.which("apt-config") is None:
            self.skipTest("apt-config is not installed")
        with tempfile.TemporaryDirectory() as tmp:
            tmp = Path(tmp)
            (tmp / "parts").mkdir()
            (tmp / "apt.conf").write_text(
                f'Dir::Etc::sourcelist "{tmp / "list"}";\nDir::Etc::sourceparts "{tmp / "parts"}";\n')
            (tmp / "parts" / "debian.sources").write_text(
                "Types: deb\nURIs: http://help.example.invalid/debian\nSuites: trixie\nComponents: main\n")
            env = {**os.environ, "APT_CONFIG": str(tmp / "apt.conf")}
            cases = [
                ([], f"Mirror: http://help.example.invalid/debian (the first deb source of the Debian archive in "
                     f"{tmp / 'parts' / 'debian.sources'}); --mirror URL uses another."),
                (["--mirror", "http://given.example.invalid/debian"],
                 "Mirror: http://given.example.invalid/debian (given with --mirror); --mirror URL uses another."),
            ]
            for script in ("check-appimage.sh", "check-deb.sh"):
                for args, line in cases:
                    with self.subTest(script=script, args=args):
                        out = subprocess.run(["bash", str(SOURCE_DIR / "scripts" / script), *args, "--help"],
                                             capture_output=True, text=True, timeout=30, env=env)
                        self.assertEqual(out.returncode, 0, out.stderr)
                        self.assertIn(line, out.stdout.splitlines())
                        self.assertIn(f"sudo bash scripts/{script}", out.stdout)
            (tmp / "parts" / "debian.sources").unlink()
            out = subprocess.run(["bash", str(SOURCE_DIR / "scripts" / "check-deb.sh"), "--help"],
                                 capture_output=True, text=True, timeout=30, env=env)
            self.assertIn("Mirror: none found in this machine's apt configuration; give one with --mirror URL.",
                          out.stdout)


if __name__ == "__main__":
    unittest.main()
