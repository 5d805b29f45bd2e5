// The page's bridge to native commands: every failure becomes { ok: false, error } so features
// can show "unavailable"; nothing throws, nothing waits forever.
import assert from "node:assert/strict";
import { test } from "node:test";
import { pathToFileURL } from "node:url";

const source = process.env.TROVANA_SOURCE_DIR;
const bridge = await import(pathToFileURL(`${source}/web/src/assets/bridge.js`).href);

function withWindow(trovana, body) {
  globalThis.window = trovana === undefined ? {} : { trovana };
  return body().finally(() => delete globalThis.window);
}

test("answers, refusals, failures and silence", async (t) => {
  const cases = [
    { name: "resolved value", trovana: { invoke: async () => "1.58.0" }, expected: { ok: true, value: "1.58.0" } },
    { name: "resolved null", trovana: { invoke: async () => null }, expected: { ok: true, value: null } },
    { name: "refused with text", trovana: { invoke: () => Promise.reject("command not allowed") }, expected: { ok: false, error: "command not allowed" } },
    { name: "rejected with Error", trovana: { invoke: () => Promise.reject(new Error("boom")) }, expected: { ok: false, error: "boom" } },
    { name: "throws synchronously", trovana: { invoke: () => { throw new TypeError("bad"); } }, expected: { ok: false, error: "bad" } },
    { name: "no bridge", trovana: undefined, expected: { ok: false, error: "not running inside the app" } },
    { name: "bridge without invoke", trovana: {}, expected: { ok: false, error: "not running inside the app" } },
    { name: "null bridge", trovana: null, expected: { ok: false, error: "not running inside the app" } },
    { name: "never answers", trovana: { invoke: () => new Promise(() => {}) }, options: { timeoutMs: 20 }, expected: { ok: false, error: "no answer from plugin:app|version" } },
  ];
  for (const c of cases) {
    await t.test(c.name, () =>
      withWindow(c.trovana, async () => {
        assert.deepEqual(await bridge.call("plugin:app|version", {}, c.options), c.expected);
      }),
    );
  }
});

test("arguments reach invoke unchanged, {} by default", () => {
  const seen = [];
  return withWindow({ invoke: async (cmd, args) => seen.push([cmd, args]) }, async () => {
    await bridge.call("plugin:store|get", { rid: 3, key: "theme" });
    await bridge.call("plugin:trovana|bundle_ready");
    assert.deepEqual(seen, [
      ["plugin:store|get", { rid: 3, key: "theme" }],
      ["plugin:trovana|bundle_ready", {}],
    ]);
  });
});

test("listen degrades to a no-op unlisten", async (t) => {
  const cases = [
    { name: "no bridge", trovana: undefined, calls: 0 },
    { name: "no listen", trovana: { invoke: async () => null }, calls: 0 },
    { name: "listen refused", trovana: { invoke: async () => null, listen: () => Promise.reject("not allowed") }, calls: 0 },
    { name: "listen works", trovana: { invoke: async () => null, listen: async () => () => (globalThis.__unlistened = true) }, calls: 1 },
  ];
  for (const c of cases) {
    await t.test(c.name, () =>
      withWindow(c.trovana, async () => {
        delete globalThis.__unlistened;
        const unlisten = await bridge.listen("deep-link://new-url", () => {});
        assert.equal(typeof unlisten, "function");
        unlisten();
        assert.equal(globalThis.__unlistened === true ? 1 : 0, c.calls);
      }),
    );
  }
});
