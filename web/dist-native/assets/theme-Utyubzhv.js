// Light or dark, kept in the settings store ("settings.json", key "theme"). A copy in local
// storage lets the first paint use the theme before the store answers. Without the store the
// choice still applies for this session.
import { call, UNAVAILABLE } from "./bridge-53GJfqkG.js";

const STORE_PATH = "settings.json";
const KEY = "theme";

function apply(theme) {
  document.documentElement.dataset.theme = theme;
  try {
    localStorage.setItem("trovana:theme", theme);
  } catch {
    // Private storage off: the store still keeps it.
  }
}

export async function mountTheme(root) {
  const radios = [...root.querySelectorAll('input[name="theme"]')];
  const note = root.querySelector("#theme-note");
  const select = (theme) => {
    for (const r of radios) r.checked = r.value === theme;
  };
  select(document.documentElement.dataset.theme === "dark" ? "dark" : "light");

  const loaded = await call("plugin:store|load", { path: STORE_PATH });
  const rid = loaded.ok && typeof loaded.value === "number" ? loaded.value : null;
  if (rid === null) {
    note.textContent = `Settings store ${UNAVAILABLE}: the theme applies until the app closes.`;
  } else {
    const got = await call("plugin:store|get", { rid, key: KEY });
    if (got.ok && Array.isArray(got.value) && got.value[1] && (got.value[0] === "light" || got.value[0] === "dark")) {
      apply(got.value[0]);
      select(got.value[0]);
    } else if (!got.ok) {
      note.textContent = `Settings store ${UNAVAILABLE}.`;
    }
  }

  for (const radio of radios) {
    radio.addEventListener("change", async () => {
      if (!radio.checked) return;
      apply(radio.value);
      if (rid === null) return;
      const set = await call("plugin:store|set", { rid, key: KEY, value: radio.value });
      const saved = set.ok ? await call("plugin:store|save", { rid }) : set;
      note.textContent = saved.ok ? "Saved." : `Could not save the theme: ${UNAVAILABLE}.`;
    });
  }
}
