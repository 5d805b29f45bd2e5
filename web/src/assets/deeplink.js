// The trovana-global:// link the app was started with, if any.
import { call, listen, UNAVAILABLE } from "./bridge.js";
import { setField } from "./dom.js";

function show(panel, urls) {
  setField(panel, "deepLink", Array.isArray(urls) && urls.length > 0 ? String(urls[0]) : "none");
}

export async function mountDeepLink(root) {
  const panel = root.querySelector("#status-panel");
  const current = await call("plugin:deep-link|get_current");
  if (current.ok) show(panel, current.value);
  else setField(panel, "deepLink", UNAVAILABLE, "unavailable");
  await listen("deep-link://new-url", (event) => show(panel, event && event.payload));
}
