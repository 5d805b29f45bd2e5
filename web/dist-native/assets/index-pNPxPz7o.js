// Entry of the start page: mounts each feature, then reports the bundle ready and, once every
// feature has mounted or failed, writes what the page shows to the log. A feature that fails to
// mount leaves the others working.
import { mountCollection } from "./collection-1Lib3ovE.js";
import { mountDeepLink } from "./deeplink-08Bjv3yI.js";
import { mountNav } from "./nav-PXT7USdX.js";
import { reportReady } from "./ready-fL4a19Q5.js";
import { reportStartPage } from "./report-2yj_UEgm.js";
import { mountStatus } from "./status-jPXtCaAe.js";
import { mountTheme } from "./theme-Utyubzhv.js";
import { mountTrading } from "./trading-4Be57_hm.js";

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
