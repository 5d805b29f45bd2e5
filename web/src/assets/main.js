// Entry of the start page: mounts each feature, then reports the bundle ready and, once every
// feature has mounted or failed, writes what the page shows to the log. A feature that fails to
// mount leaves the others working.
import { mountCollection } from "./collection.js";
import { mountDeepLink } from "./deeplink.js";
import { mountNav } from "./nav.js";
import { reportReady } from "./ready.js";
import { reportStartPage } from "./report.js";
import { mountStatus } from "./status.js";
import { mountTheme } from "./theme.js";
import { mountTrading } from "./trading.js";

const FEATURES = [
  ["navigation", mountNav],
  ["collection", mountCollection],
  ["trading", mountTrading],
  ["theme", mountTheme],
  ["status", mountStatus],
  ["deep link", mountDeepLink],
];

async function start() {
  const root = document.getElementById("app");
  const failed = [];
  const mounting = FEATURES.map(async ([name, mount]) => {
    try {
      await mount(root);
    } catch (error) {
      failed.push(name);
      console.error(`Trovana: ${name} failed to start`, error);
      // Reaches the page's error handler, which forwards it to the native log.
      if (typeof window.reportError === "function") window.reportError(error);
    }
  });
  window.__trovanaMounted = true;
  document.documentElement.classList.add("is-mounted");
  window.trovanaAnalytics?.track("app_mounted");
  reportReady();
  await Promise.allSettled(mounting);
  await reportStartPage(failed);
}

start();
