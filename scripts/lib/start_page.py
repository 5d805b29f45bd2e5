#!/usr/bin/env python3
"""Waits for, and checks, what the start page rendered: for the clean-root checks.

  start_page.py log FILE [--timeout S]       the page's own report in the program's log
  start_page.py control SOCKET [--timeout S] the page itself, through a test build's control socket
  start_page.py check JSON|-                 one report, as the page writes it (- reads it from stdin)
  start_page.py script                       the script that reads the page (for the tests)

A complete start page shows the collection view, the navigation with Collection highlighted, one
card per sample card, the three totals (cards, copies, value) that match the sample collection and
one filter chip per element plus "All" with "All" pressed; no feature failed to mount. The sample
collection is read from web/src/assets/cards-data.js. Prints one line: "start page: ..." when
complete, else "start page incomplete: ..." naming what is missing, and exits 1.
"""
import argparse
import json
import re
import socket
import sys
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
REPORT_PREFIX = "start page shown: "
# A record of the program's log from the page: "[date][time][webview][INFO] start page shown: {...}"
LOG_RECORD = re.compile(r"^\[[^]]*\]\[[^]]*\]\[webview\]\[INFO\] " + re.escape(REPORT_PREFIX) + r"(\{.*\})$", re.M)

# Reads the page as the page's own report does, but independently of the page's code.
READ_PAGE = """
const visible = document.querySelector("[data-view]:not([hidden])");
const current = document.querySelector("[data-route][aria-current='page']");
const pressed = document.querySelector("#collection-filters button[aria-pressed='true']");
return {
  view: visible ? visible.dataset.view : null,
  nav: current ? current.dataset.route : null,
  cards: document.querySelectorAll("#collection-grid > li.card").length,
  totals: Array.from(document.querySelectorAll("#collection-stats .stat"), (s) => s.textContent.trim()),
  chips: document.querySelectorAll("#collection-filters button[data-element]").length,
  filter: pressed ? pressed.dataset.element : null,
  failed: [],
};
"""


def sample_collection(source_dir: Path = SOURCE_DIR) -> dict:
    """Counts of the sample collection the page ships: cards, copies, value in cents, chips."""
    text = (source_dir / "web" / "src" / "assets" / "cards-data.js").read_text(encoding="utf-8")
    cards_block = re.search(r"SAMPLE_CARDS\s*=\s*\[(.*?)\n\];", text, re.S)
    elements = re.search(r"ELEMENTS\s*=\s*\[([^\]]*)\]", text)
    if not cards_block or not elements:
        raise SystemExit("start_page.py: cannot read the sample collection in cards-data.js")
    cards = re.findall(r"quantity:\s*(\d+),\s*priceCents:\s*(\d+)", cards_block.group(1))
    return {
        "cards": len(cards),
        "copies": sum(int(q) for q, _ in cards),
        "value_cents": sum(int(q) * int(p) for q, p in cards),
        "chips": len(re.findall(r'"[^"]+"', elements.group(1))) + 1,
    }


def digits(text: str) -> str:
    return re.sub(r"\D", "", text)


def missing(report: dict, expected: dict) -> list:
    """What the report lacks for a complete start page, as short phrases; empty when complete."""
    out = []
    if report.get("failed"):
        out.append("features failed to mount: " + ", ".join(map(str, report["failed"])))
    if report.get("view") != "collection":
        out.append(f"collection view not shown (view: {report.get('view')})")
    if report.get("nav") != "collection":
        out.append(f"navigation not highlighted on Collection (highlighted: {report.get('nav')})")
    if report.get("cards") != expected["cards"]:
        out.append(f"cards: {report.get('cards')} of {expected['cards']}")
    totals = report.get("totals") or []
    if len(totals) != 3:
        out.append(f"totals: {len(totals)} of 3 shown")
    else:
        for shown, number, what in ((totals[0], expected["cards"], "cards"),
                                    (totals[1], expected["copies"], "copies"),
                                    (totals[2], expected["value_cents"], "value")):
            if digits(shown) != str(number) or what not in shown:
                out.append(f"{what} total shows {shown!r}, expected {number}{' cents' if what == 'value' else ''}")
    if report.get("chips") != expected["chips"]:
        out.append(f"filter chips: {report.get('chips')} of {expected['chips']}")
    if report.get("filter") != "All":
        out.append(f"filter chip All not pressed (pressed: {report.get('filter')})")
    return out


def summary(report: dict) -> str:
    return (f"view {report['view']}, navigation on {report['nav']}, {report['cards']} cards, totals "
            f"{' / '.join(report['totals'])}, {report['chips']} filter chips ({report['filter']} pressed)")


def verdict(report, expected: dict, waited: str) -> int:
    if report is None:
        print(f"start page incomplete: no report from the page {waited}")
        return 1
    lacking = missing(report, expected)
    if lacking:
        print(f"start page incomplete{' ' + waited if waited else ''}: " + "; ".join(lacking))
        return 1
    print("start page: " + summary(report))
    return 0


def from_log(path: Path, expected: dict, timeout: float) -> int:
    """Waits for the page's report in the log (the last one counts: the page may have reloaded)."""
    deadline = time.monotonic() + timeout
    report = None
    while True:
        try:
            found = LOG_RECORD.findall(path.read_text(encoding="utf-8", errors="replace"))
        except OSError:
            found = []
        if found:
            try:
                report = json.loads(found[-1])
            except ValueError:
                print(f"start page incomplete: the page's report is not JSON: {found[-1][:200]}")
                return 1
            break
        if time.monotonic() > deadline:
            break
        time.sleep(0.5)
    return verdict(report, expected, f"in the log within {timeout:g} s")


def from_control(path: str, expected: dict, timeout: float) -> int:
    """Asks the page until it is complete or the time is up; the last answer is judged."""
    deadline = time.monotonic() + timeout
    sock = None
    while sock is None:
        try:
            sock = socket.socket(socket.AF_UNIX)
            sock.settimeout(max(1.0, timeout))
            sock.connect(path)
        except OSError:
            sock = None
            if time.monotonic() > deadline:
                print(f"start page incomplete: no control socket at {path} within {timeout:g} s")
                return 1
            time.sleep(0.5)
    stream = sock.makefile("rw")

    def ask(script):
        stream.write(json.dumps({"op": "eval", "window": "main", "script": script}) + "\n")
        stream.flush()
        line = stream.readline()
        return json.loads(line) if line else {"ok": False, "error": "control socket closed"}

    report = None
    while True:
        answer = ask(READ_PAGE)
        if answer.get("ok") and isinstance(answer.get("value"), dict):
            report = answer["value"]
            if not missing(report, expected):
                break
        if time.monotonic() > deadline:
            break
        time.sleep(0.5)
    return verdict(report, expected, f"after {timeout:g} s")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("mode", choices=["log", "control", "check", "script"])
    parser.add_argument("target", nargs="?")
    parser.add_argument("--timeout", type=float, default=60)
    args = parser.parse_args()
    if args.mode == "script":
        print(READ_PAGE)
        return 0
    if not args.target:
        parser.error(f"{args.mode} needs a target")
    expected = sample_collection()
    if args.mode == "log":
        return from_log(Path(args.target), expected, args.timeout)
    if args.mode == "control":
        return from_control(args.target, expected, args.timeout)
    try:
        report = json.loads(sys.stdin.read() if args.target == "-" else args.target)
    except ValueError:
        print("start page incomplete: the report is not JSON")
        return 1
    return verdict(report if isinstance(report, dict) else None, expected, "")


if __name__ == "__main__":
    sys.exit(main())
