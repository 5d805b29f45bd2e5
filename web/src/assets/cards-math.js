// Collection totals run through the bundled WebAssembly module (the same arithmetic the scanner
// uses on large collections); plain JavaScript takes over when WebAssembly is unavailable.
const WASM_URL = new URL("./cards.wasm", import.meta.url);

let addImpl = (a, b) => (a + b) | 0;
let engine = "javascript";

export async function loadMath() {
  try {
    const response = await fetch(WASM_URL);
    if (!response.ok) throw new Error(`HTTP ${response.status}`);
    const { instance } = await WebAssembly.instantiate(await response.arrayBuffer(), {});
    if (typeof instance.exports.add !== "function") throw new Error("no add export");
    addImpl = instance.exports.add;
    engine = "webassembly";
  } catch {
    // The JavaScript fallback gives the same results.
  }
  return engine;
}

export function sum(values) {
  let total = 0;
  for (const v of values) total = addImpl(total, v | 0);
  return total;
}

export function mathEngine() {
  return engine;
}
