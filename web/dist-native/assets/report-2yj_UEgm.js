// Once the start page's features have mounted and painted, the page writes what it shows to the
// program's log: from the log alone, support (and the clean-root checks of release builds, which
// have no other way into the page) can tell a complete start page from one whose features did not
// mount. Read from the document, not from the data the features were given.
import { call } from "./bridge-53GJfqkG.js";

export const REPORT_PREFIX = "start page shown: ";

// Where a part is in the window (CSS pixels, rounded), so a screenshot can be checked for it.
function box(node) {
  if (!node) return null;
  const r = node.getBoundingClientRect();
  return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
}

export function describeStartPage(doc = document) {
  const visible = doc.querySelector("[data-view]:not([hidden])");
  const current = doc.querySelector("[data-route][aria-current='page']");
  const pressed = doc.querySelector("#collection-filters button[aria-pressed='true']");
  return {
    view: visible ? visible.dataset.view : null,
    nav: current ? current.dataset.route : null,
    cards: doc.querySelectorAll("#collection-grid > li.card").length,
    totals: Array.from(doc.querySelectorAll("#collection-stats .stat"), (s) => s.textContent.trim()),
    chips: doc.querySelectorAll("#collection-filters button[data-element]").length,
    filter: pressed ? pressed.dataset.element : null,
    viewport: [window.innerWidth, window.innerHeight, window.devicePixelRatio || 1],
    regions: {
      card: box(doc.querySelector("#collection-grid > li.card")),
      totals: box(doc.querySelector("#collection-stats")),
      chips: box(doc.querySelector("#collection-filters")),
    },
  };
}

// After the next painted frame; a window that paints no frame (hidden) reports after a while anyway.
function afterPaint(limitMs = 3000) {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, limitMs);
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        clearTimeout(timer);
        resolve();
      }),
    );
  });
}

export async function reportStartPage(failed = []) {
  await afterPaint();
  const report = { ...describeStartPage(), failed };
  const answer = await call("plugin:log|log", { level: 3, message: REPORT_PREFIX + JSON.stringify(report) });
  return answer.ok;
}
