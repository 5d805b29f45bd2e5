#!/usr/bin/env python3
"""The clean-root checks' judgement of the start page (scripts/lib/start_page.py).

Reports of broken start pages must fail with a line naming what is missing; the sample collection
the checks expect is what Node reads from the page's own data module; the page's report is found
in a real log of the program's format and its absence is reported within the time limit.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SOURCE_DIR = Path(os.environ.get("TROVANA_SOURCE_DIR", Path(__file__).resolve().parents[2]))
SCRIPT = SOURCE_DIR / "scripts" / "lib" / "start_page.py"
sys.path.insert(0, str(SCRIPT.parent))
import start_page  # noqa: E402

# A small collection, so the numbers below are not the shipped ones.
EXPECTED = {"cards": 3, "copies": 7, "value_cents": 123456, "chips": 4}
COMPLETE = {"view": "collection", "nav": "collection", "cards": 3,
            "totals": ["3 cards", "7 copies", "€1,234.56 value"], "chips": 4, "filter": "All", "failed": []}


def but(**changes):
    return {**COMPLETE, **changes}


# (name, report, phrases the failure must name; none for a complete page)
CASES = [
    ("complete", COMPLETE, []),
    ("complete, German number format", but(totals=["3 cards", "7 copies", "1.234,56 € value"]), []),
    ("only the header and the search box",
     but(nav=None, cards=0, totals=[], chips=0, filter=None),
     ["navigation not highlighted", "cards: 0 of 3", "totals: 0 of 3", "filter chips: 0 of 4", "All not pressed"]),
    ("collection failed to mount", but(cards=0, totals=[], chips=0, filter=None, failed=["collection"]),
     ["features failed to mount: collection", "cards: 0 of 3", "totals: 0 of 3", "filter chips: 0 of 4"]),
    ("navigation failed to mount", but(nav=None, failed=["navigation"]),
     ["features failed to mount: navigation", "navigation not highlighted"]),
    ("cards without totals", but(totals=[]), ["totals: 0 of 3"]),
    ("a card missing", but(cards=2), ["cards: 2 of 3"]),
    ("wrong copies total", but(totals=["3 cards", "6 copies", "€1,234.56 value"]), ["copies total shows '6 copies'"]),
    ("wrong value total", but(totals=["3 cards", "7 copies", "€1,234.50 value"]), ["value total"]),
    ("totals in the wrong order", but(totals=["7 copies", "3 cards", "€1,234.56 value"]),
     ["cards total shows '7 copies'", "copies total shows '3 cards'"]),
    ("another view shown", but(view="settings", nav="settings"),
     ["collection view not shown (view: settings)", "highlighted: settings"]),
    ("a filter left pressed", but(filter="Ember"), ["pressed: Ember"]),
    ("no view at all", {}, ["collection view not shown", "cards: None of 3", "totals: 0 of 3"]),
]


def run(*args, timeout=30):
    return subprocess.run([sys.executable, str(SCRIPT), *args], capture_output=True, text=True, timeout=timeout)


class StartPage(unittest.TestCase):
    def test_reports(self):
        for name, report, phrases in CASES:
            with self.subTest(name):
                lacking = "; ".join(start_page.missing(report, EXPECTED))
                if not phrases:
                    self.assertEqual(lacking, "")
                for phrase in phrases:
                    self.assertIn(phrase, lacking)

    def test_sample_collection_is_what_the_page_ships(self):
        node = shutil.which("node") or shutil.which("nodejs")
        if node is None:
            self.skipTest("node is not installed")
        data = (SOURCE_DIR / "web" / "src" / "assets" / "cards-data.js").as_uri()
        out = subprocess.run(
            [node, "--input-type=module", "-e",
             f"const d = await import({json.dumps(data)});"
             "console.log(JSON.stringify({cards: d.SAMPLE_CARDS.length,"
             " copies: d.SAMPLE_CARDS.reduce((n, c) => n + c.quantity, 0),"
             " value_cents: d.SAMPLE_CARDS.reduce((n, c) => n + c.quantity * c.priceCents, 0),"
             " chips: d.ELEMENTS.length + 1}));"],
            capture_output=True, text=True, timeout=30, check=True)
        self.assertEqual(start_page.sample_collection(SOURCE_DIR), json.loads(out.stdout))

    def test_report_in_the_log(self):
        shipped = start_page.sample_collection(SOURCE_DIR)
        report = {"view": "collection", "nav": "collection", "cards": shipped["cards"],
                  "totals": [f"{shipped['cards']} cards", f"{shipped['copies']} copies",
                             f"€{shipped['value_cents'] // 100}.{shipped['value_cents'] % 100:02} value"],
                  "chips": shipped["chips"], "filter": "All", "failed": []}
        header_only = {**report, "cards": 0, "totals": [], "chips": 0, "filter": None}
        before = ("[2026-01-01][10:00:00][trovana_global::ota][INFO] OTA: serving the embedded bundle\n"
                  "[2026-01-01][10:00:01][webview::assets/index.js:3][ERROR] start page shown: {\"cards\": 99}\n")
        cases = [
            ("complete", before, report, 0, "start page: view collection"),
            ("header only", before, header_only, 1, f"cards: 0 of {shipped['cards']}"),
            ("reloaded: the last report counts", before + "[2026-01-01][10:00:02][webview][INFO] start page shown: "
             + json.dumps(header_only) + "\n", report, 0, "start page: "),
            ("no report", before, None, 1, "no report from the page in the log within 1 s"),
        ]
        for name, text, rep, status, phrase in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                log = Path(tmp) / "Trovana Global.log"
                if rep is not None:
                    text += "[2026-01-01][10:00:03][webview][INFO] start page shown: " + json.dumps(rep) + "\n"
                log.write_text(text)
                found = run("log", str(log), "--timeout", "1")
                self.assertEqual(found.returncode, status, found.stdout + found.stderr)
                self.assertIn(phrase, found.stdout)


class Screenshot(unittest.TestCase):
    # A window at (100, 50), 600x500, with a 20 pixel bar above a 600x480 page.
    GEOMETRY = (100, 50, 600, 500)
    REPORT = {"viewport": [600, 480, 1],
              "regions": {"card": [10, 100, 200, 120], "totals": [300, 10, 250, 40], "chips": [300, 60, 250, 30]}}

    def test_boxes_on_the_screen(self):
        cases = [
            ("page below a bar", self.REPORT, self.GEOMETRY,
             {"card": (112, 172, 196, 116), "totals": (402, 82, 246, 36), "chips": (402, 132, 246, 26)}),
            ("part cut by the bottom of the page", {"viewport": [600, 480, 1], "regions": {"card": [10, 400, 200, 120]}},
             self.GEOMETRY, {"card": (112, 472, 196, 76)}),
            ("part below the page", {"viewport": [600, 480, 1], "regions": {"card": [10, 480, 200, 120]}},
             self.GEOMETRY, {}),
            ("two device pixels per CSS pixel", {"viewport": [300, 240, 2], "regions": {"card": [5, 50, 100, 60]}},
             self.GEOMETRY, {"card": (112, 172, 196, 116)}),
            ("no place given", {"viewport": [600, 480, 1], "regions": {"card": None}}, self.GEOMETRY, {}),
            ("no viewport", {"regions": self.REPORT["regions"]}, self.GEOMETRY, {}),
        ]
        for name, report, geometry, boxes in cases:
            with self.subTest(name):
                self.assertEqual(start_page.screen_boxes(report, geometry), boxes)

    def test_painted_parts(self):
        convert = shutil.which("convert")
        if convert is None:
            self.skipTest("ImageMagick is not installed")
        boxes = start_page.screen_boxes(self.REPORT, self.GEOMETRY)

        def paint(png, parts, shift=0):
            # An 800x600 screen of page background with a gradient (text, images: many colours)
            # wherever a part is painted; `shift` moves the paint down, as an earlier layout would.
            args = [convert, "-size", "800x600", "xc:#f4f5f7"]
            for part in parts:
                x, y, w, h = boxes[part]
                args += ["(", "-size", f"{w + 4}x{h + 4}", "gradient:#c04020-#2040c0", ")",
                         "-geometry", f"+{x - 2}+{y - 2 + shift}", "-composite"]
            subprocess.run(args + [str(png)], check=True, timeout=30)

        cases = [
            ("all painted", ["card", "totals", "chips"], 0, self.REPORT, []),
            ("header only", [], 0, self.REPORT, ["the first card", "the totals", "the filter chips"]),
            ("totals not painted yet", ["card", "chips"], 0, self.REPORT, ["the totals"]),
            ("an earlier layout, 200 pixels lower", ["card", "totals", "chips"], 200, self.REPORT,
             ["the first card", "the totals", "the filter chips"]),
            ("a page that places nothing", ["card", "totals", "chips"], 0, {"viewport": [600, 480, 1]},
             ["the first card (not placed", "the totals (not placed", "the filter chips (not placed"]),
        ]
        for name, parts, shift, report, lacking in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                png = Path(tmp) / "screen.png"
                paint(png, parts, shift)
                found = start_page.unpainted(png, report, self.GEOMETRY)
                self.assertEqual(len(found), len(lacking), found)
                for phrase, text in zip(lacking, found):
                    self.assertTrue(text.startswith(phrase), f"{text!r} does not start with {phrase!r}")


if __name__ == "__main__":
    unittest.main()
