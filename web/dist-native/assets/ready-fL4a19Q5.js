// Tells the shell that this bundle started: a downloaded bundle that never reports is rolled back.
// Sent once per page, after the first paint of the mounted interface.
import { call } from "./bridge-53GJfqkG.js";

let reported = false;

export function reportReady() {
  if (reported) return Promise.resolve(false);
  reported = true;
  return new Promise((resolve) => {
    requestAnimationFrame(async () => {
      const answer = await call("plugin:trovana|bundle_ready");
      resolve(answer.ok);
    });
  });
}
