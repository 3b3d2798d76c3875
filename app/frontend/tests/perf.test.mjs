// Timings measured in the browser and printed, never asserted: a loaded machine is slower. The
// assertions are what the page shows.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import * as h from "./harness.mjs";
import { until } from "./util.mjs";

let srv, browser;
before(async () => {
  srv = await h.startServer();
  browser = await h.launch();
});
after(async () => {
  await browser.close();
  srv.server.close();
});

function many(count, perGroup) {
  const profiles = [], groups = [];
  const flags = ["🇩🇪", "🇫🇮", "🇫🇷", "🇳🇱", "🇺🇸", "🇯🇵", "🇸🇬", "🇹🇷"];
  for (let i = 0; i < count; i++) {
    const g = Math.floor(i / perGroup);
    const title = `${flags[g % flags.length]} Машина ${g}`;
    if (i % perGroup === 0) groups.push(title);
    profiles.push({ id: i.toString(16).padStart(10, "0"), name: title + " · VLESS " + i, title, proto: "VLESS " + (i % perGroup),
      scheme: "vless", host: "h" + i + ".example", port: 443, exit: g % 5 === 4 ? true : false, ping: (i * 37) % 400 - 20 });
  }
  return { profiles, groups };
}

test("status render", async () => {
  const p = await h.openPage(browser, srv.base);
  await until(p.page, () => window.__stand.count("status") > 0);
  const st = h.status({ state: "on", since: Math.floor(Date.now() / 1000) - 100, warnings: ["Запущен другой клиент: v2rayN.exe."],
    current: { id: "a000000001", title: "🇩🇪 Германия", proto: "VLESS", ping: 40, auto: true }, exitIP: "203.0.113.9" });
  const { ms, text } = await p.page.evaluate((s) => {
    const n = 300;
    const t0 = performance.now();
    for (let i = 0; i < n; i++) {
      window.tervikPage.render(Object.assign({}, s, { profiles: 3 + (i % 2) }));
      void document.body.offsetHeight;
    }
    return { ms: (performance.now() - t0) / n, text: document.body.innerText };
  }, st);
  console.log(`status render: ${ms.toFixed(3)} ms (goal under 2 ms)`);
  // What the rendering is for: the state, the exit and the warning on the page.
  for (const want of ["Подключён", "203.0.113.9", "Запущен другой клиент: v2rayN.exe."]) assert.ok(text.includes(want), want);
  await p.close();
});

// Times until a frame has been drawn: a task queued from an animation frame callback runs once that
// frame's rendering is done.
function framesPage() {
  window.__afterFrame = () => new Promise((res) => requestAnimationFrame(() => setTimeout(() => res(performance.now()), 0)));
  // Resolves at the first drawn frame in which test() holds.
  window.__frameWhen = (test) => new Promise((res) => {
    const look = () => requestAnimationFrame(() => {
      if (test()) setTimeout(() => res(performance.now()), 0);
      else look();
    });
    look();
  });
}

for (const [count, perGroup] of [[5000, 5], [5000, 1]]) {
  test(`servers view with ${count} profiles in groups of ${perGroup}`, async () => {
    const { profiles, groups } = many(count, perGroup);
    const table = h.healthyTable({ status: { profiles: count }, Call: { profiles: { value: { ok: true, profiles, groups } } } });
    const p = await h.openPage(browser, srv.base, { table });
    await p.page.evaluate(framesPage);
    await until(p.page, () => window.__stand.count("profiles") > 0 && window.__stand.count("status") > 0);
    await p.page.waitForTimeout(300);
    const want = groups.length + 1;
    const runs = [];
    for (let i = 0; i < 3; i++) {
      // The real view from home: its first drawn frame, and the first frame with every tile drawn.
      const real = await p.page.evaluate(async (n) => {
        window.tervikPage.show("home");
        await window.__afterFrame();
        const t0 = performance.now();
        window.tervikPage.show("servers");
        const script = performance.now() - t0;
        const first = window.__afterFrame();
        const all = window.__frameWhen(() => document.querySelectorAll("#servers .tile").length === n);
        return { script, first: (await first) - t0, all: (await all) - t0 };
      }, want);
      // The floor: the same final markup, set at once into the shown view.
      const floor = await p.page.evaluate(async () => {
        const box = document.getElementById("servers");
        const html = box.innerHTML;
        box.replaceChildren();
        await window.__afterFrame();
        const t0 = performance.now();
        box.innerHTML = html;
        return (await window.__afterFrame()) - t0;
      });
      runs.push({ ...real, floor });
    }
    const med = (k) => runs.map((r) => r[k]).sort((a, b) => a - b)[1];
    const tiles = await p.page.evaluate(() => document.querySelectorAll("#servers .tile").length);
    const s = JSON.parse(JSON.stringify(table.Call.status.value.status));
    const again = await p.page.evaluate((st) => {
      const t1 = performance.now();
      window.tervikPage.render(st);
      return performance.now() - t1;
    }, s);
    console.log(`servers, ${count} profiles in ${count / perGroup} groups (median of 3): script ${med("script").toFixed(1)} ms, ` +
      `first drawn frame ${med("first").toFixed(0)} ms, every tile drawn ${med("all").toFixed(0)} ms, ` +
      `the same markup set at once drawn ${med("floor").toFixed(0)} ms (${(med("all") / med("floor")).toFixed(2)}×); ` +
      `status render on that view ${again.toFixed(2)} ms`);
    // The times are the benchmark's; what is asserted is that the view ends with one tile per group.
    assert.equal(tiles, want);
    await p.close();
  });
}
