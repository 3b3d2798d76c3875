// Waiting on the page without relying on its timers (which a fake clock may hold still).
import assert from "node:assert/strict";

export async function until(page, fn, arg, ms = 3000) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    last = await page.evaluate(fn, arg);
    if (last) return last;
    if (Date.now() > end) break;
    await new Promise((r) => setTimeout(r, 20));
  }
  assert.fail("condition not met within " + ms + " ms: " + fn.toString());
}

export const untilText = (page, id, want, ms) =>
  until(page, ([i, w]) => document.getElementById(i).textContent === w, [id, want], ms).catch(async () => {
    const got = await page.evaluate((i) => document.getElementById(i).textContent, id);
    assert.equal(got, want, "#" + id);
  });

// Lets the page's pending promise callbacks run (the stand-in answers through microtasks).
export const settle = (page) => page.evaluate(() => new Promise((r) => queueMicrotask(() => queueMicrotask(r))));

export const toastText = (page) => page.evaluate(() => { const t = document.getElementById("toast"); return t.hidden ? "" : t.textContent; });
