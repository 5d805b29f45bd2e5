// The one way features talk to the native shell. A call never throws: it resolves to
// { ok: true, value } or { ok: false, error }, so every feature can show "unavailable" when a
// command is refused, missing, or the page runs outside the app.
export const UNAVAILABLE = "unavailable";

const TIMEOUT_MS = 15000;

export function hasBridge() {
  return typeof window.trovana === "object" && window.trovana !== null && typeof window.trovana.invoke === "function";
}

function errorText(error) {
  if (typeof error === "string") return error;
  if (error && typeof error.message === "string") return error.message;
  return String(error);
}

export async function call(command, args = {}, { timeoutMs = TIMEOUT_MS } = {}) {
  if (!hasBridge()) return { ok: false, error: "not running inside the app" };
  let timer;
  const timeout = new Promise((resolve) => {
    timer = setTimeout(() => resolve({ ok: false, error: `no answer from ${command}` }), timeoutMs);
  });
  const answer = (async () => {
    try {
      return { ok: true, value: await window.trovana.invoke(command, args) };
    } catch (error) {
      return { ok: false, error: errorText(error) };
    }
  })();
  try {
    return await Promise.race([answer, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

// Subscribes to a native event; returns an unlisten function (a no-op when events are unavailable).
export async function listen(event, handler) {
  if (!hasBridge() || typeof window.trovana.listen !== "function") return () => {};
  try {
    const unlisten = await window.trovana.listen(event, handler);
    return typeof unlisten === "function" ? unlisten : () => {};
  } catch {
    return () => {};
  }
}
