#!/usr/bin/env python3
"""Waits for, and checks, what the start page rendered: for the clean-root checks.

  start_page.py log FILE [--timeout S]       the page's own report in the program's log
  start_page.py control SOCKET [--timeout S] the page itself, through a test build's control socket
  start_page.py check JSON|-                 one report, as the page writes it (- reads it from stdin)
  start_page.py script                       the script that reads the page (for the tests)
  start_page.py screenshot --report FILE --display D --window ID --out PNG [--timeout S]

log and control take --save FILE to keep the last report (with where the page's parts are in the
window). screenshot takes screenshots until the parts the report places (the first card, the totals,
the filter chips) are painted where the page has them, not an earlier paint of the window: a painted
part has many colours, a plain background one.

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
import subprocess
import sys
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
REPORT_PREFIX = "start page shown: "
# A record of the program's log from the page: "[date][time][webview][INFO] start page shown: {...}"
LOG_RECORD = re.compile(r"^\[[^]]*\]\[[^]]*\]\[webview\]\[INFO\] " + re.escape(REPORT_PREFIX) + r"(\{.*\})$", re.M)

# Reads the page as the page's own report does, but independently of the page's code.
READ_PAGE = """
const box = (node) => {
  if (!node) return null;
  const r = node.getBoundingClientRect();
  return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
};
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
  viewport: [window.innerWidth, window.innerHeight, window.devicePixelRatio || 1],
  regions: {
    card: box(document.querySelector("#collection-grid > li.card")),
    totals: box(document.querySelector("#collection-stats")),
    chips: box(document.querySelector("#collection-filters")),
  },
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


def verdict(report, expected: dict, waited: str, source: str = "") -> int:
    if report is None:
        print(f"start page incomplete: no report from the page {waited}")
        return 1
    lacking = missing(report, expected)
    if lacking:
        print(f"start page incomplete{' ' + source if source else ''}: " + "; ".join(lacking))
        return 1
    print("start page: " + summary(report))
    return 0


# Fewer colours than this in a part's place on the screen: the part is not painted there.
MIN_COLOURS = 8
PARTS = ("card", "totals", "chips")
PART_NAMES = {"card": "the first card", "totals": "the totals", "chips": "the filter chips"}


def screen_boxes(report: dict, geometry) -> dict:
    """Each part's place on the screen, from the report and the window's (x, y, width, height). The
    page fills the window below anything the window has above it (a menu bar); 2 pixels are left
    out at each edge so a neighbour's border does not count."""
    wx, wy, ww, wh = geometry
    try:
        vw, vh, ratio = report["viewport"]
    except (KeyError, TypeError, ValueError):
        return {}
    left, top = wx + max(0, ww - round(vw * ratio)), wy + max(0, wh - round(vh * ratio))
    boxes = {}
    for part in PARTS:
        r = (report.get("regions") or {}).get(part)
        if not r or len(r) != 4:
            continue
        x, y = max(0, round(r[0] * ratio)), max(0, round(r[1] * ratio))
        w = min(round(r[2] * ratio), round(vw * ratio) - x) - 4
        h = min(round(r[3] * ratio), round(vh * ratio) - y) - 4
        if w > 0 and h > 0:
            boxes[part] = (left + x + 2, top + y + 2, w, h)
    return boxes


def colours_in(png: Path, box) -> int:
    x, y, w, h = box
    out = subprocess.run(["convert", str(png), "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-format", "%k", "info:"],
                         capture_output=True, text=True)
    try:
        return int(out.stdout.strip())
    except ValueError:
        return 0


def unpainted(png: Path, report: dict, geometry) -> list:
    """The parts the screenshot does not show where the page has them, with their colour counts."""
    boxes = screen_boxes(report, geometry)
    out = []
    for part in PARTS:
        if part not in boxes:
            out.append(f"{PART_NAMES[part]} (not placed by the page)")
            continue
        n = colours_in(png, boxes[part])
        if n < MIN_COLOURS:
            out.append(f"{PART_NAMES[part]} ({n} colours at {boxes[part][2]}x{boxes[part][3]}+{boxes[part][0]}+{boxes[part][1]})")
    return out


def window_geometry(display: str, window: str):
    out = subprocess.run(["xwininfo", "-display", display, "-id", window], capture_output=True, text=True).stdout
    values = []
    for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
        m = re.search(rf"{key}:\s+(-?\d+)", out)
        if not m:
            return None
        values.append(int(m.group(1)))
    return tuple(values)


def screenshot(report: dict, display: str, window: str, png: Path, timeout: float) -> int:
    """Screenshots of the whole screen until the report's parts show in the last one. A part the page
    did not place cannot show: one screenshot is kept then, and the check fails at once."""
    deadline = time.monotonic() + timeout
    while True:
        subprocess.run(["import", "-display", display, "-window", "root", str(png)], capture_output=True)
        geometry = window_geometry(display, window)
        lacking = unpainted(png, report, geometry) if geometry else ["the window (gone)"]
        if any("not placed by the page" in part for part in lacking):
            print("screenshot not judged: " + "; ".join(lacking))
            return 1
        if not lacking:
            print("screenshot shows " + ", ".join(PART_NAMES[p] for p in PARTS) + " where the page has them")
            return 0
        if time.monotonic() > deadline:
            print(f"screenshot after {timeout:g} s does not show, where the page has them: " + "; ".join(lacking))
            return 1
        time.sleep(1)


def save(report, path):
    if path and report is not None:
        Path(path).write_text(json.dumps(report))


def from_log(path: Path, expected: dict, timeout: float, keep=None) -> int:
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
    save(report, keep)
    return verdict(report, expected, f"in the log within {timeout:g} s", "(the page's report in the log)")


def from_control(path: str, expected: dict, timeout: float, keep=None) -> int:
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
    save(report, keep)
    return verdict(report, expected, f"after {timeout:g} s", f"after {timeout:g} s")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n", 1)[0])
    parser.add_argument("mode", choices=["log", "control", "check", "script", "screenshot"])
    parser.add_argument("target", nargs="?")
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--save", help="log, control: keep the last report in this file")
    parser.add_argument("--report", help="screenshot: the report kept with --save")
    parser.add_argument("--display")
    parser.add_argument("--window")
    parser.add_argument("--out", type=Path)
    args = parser.parse_args()
    if args.mode == "script":
        print(READ_PAGE)
        return 0
    if args.mode == "screenshot":
        if not (args.report and args.display and args.window and args.out):
            parser.error("screenshot needs --report, --display, --window and --out")
        return screenshot(json.loads(Path(args.report).read_text()), args.display, args.window, args.out, args.timeout)
    if not args.target:
        parser.error(f"{args.mode} needs a target")
    expected = sample_collection()
    if args.mode == "log":
        return from_log(Path(args.target), expected, args.timeout, args.save)
    if args.mode == "control":
        return from_control(args.target, expected, args.timeout, args.save)
    try:
        report = json.loads(sys.stdin.read() if args.target == "-" else args.target)
    except ValueError:
        print("start page incomplete: the report is not JSON")
        return 1
    return verdict(report if isinstance(report, dict) else None, expected, "")


if __name__ == "__main__":
    sys.exit(main())
