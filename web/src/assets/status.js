// App status: versions, the web bundle in use, a pending update, and a manual update check.
import { call, UNAVAILABLE } from "./bridge.js";
import { setField } from "./dom.js";

function when(seconds) {
  if (seconds === null || seconds === undefined) return "never";
  const locale = window.__trovanaLocale || "en-GB";
  return new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }).format(new Date(seconds * 1000));
}

async function showVersion(panel) {
  const version = await call("plugin:app|version");
  if (version.ok && typeof version.value === "string") setField(panel, "appVersion", version.value);
  else setField(panel, "appVersion", UNAVAILABLE, "unavailable");
}

export async function showBundle(panel) {
  const status = await call("plugin:trovana|ota_status");
  const s = status.ok && status.value && typeof status.value === "object" ? status.value : null;
  if (!s) {
    for (const f of ["bundleVersion", "ota", "pending", "lastCheck"]) setField(panel, f, UNAVAILABLE, "unavailable");
    return;
  }
  setField(panel, "bundleVersion", typeof s.bundleVersion === "string" ? s.bundleVersion : UNAVAILABLE);
  setField(panel, "ota", s.ota === true ? "yes" : s.ota === false ? "no (built-in bundle)" : UNAVAILABLE);
  setField(panel, "pending", typeof s.pending === "string" ? `${s.pending}, installs at next start` : "none");
  setField(panel, "lastCheck", typeof s.lastCheck === "number" ? when(s.lastCheck) : "never");
}

export async function mountStatus(root) {
  const panel = root.querySelector("#status-panel");
  const button = panel.querySelector("#check-updates");
  const result = panel.querySelector("#check-result");

  button.addEventListener("click", async () => {
    button.disabled = true;
    result.textContent = "Checking…";
    result.title = "";
    const outcome = await call("plugin:trovana|ota_check", {}, { timeoutMs: 330000 });
    if (outcome.ok) {
      result.textContent = typeof outcome.value === "string" ? outcome.value : JSON.stringify(outcome.value);
    } else {
      result.textContent = `Update check ${UNAVAILABLE}: ${outcome.error}`;
    }
    button.disabled = false;
    await showBundle(panel);
  });

  await Promise.all([showVersion(panel), showBundle(panel)]);
}
