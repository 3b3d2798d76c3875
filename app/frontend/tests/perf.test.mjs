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

for (const [count, perGroup] of [[5000, 5], [5000, 1]]) {
  test(`servers view with ${count} profiles in groups of ${perGroup}`, async () => {
    const { profiles, groups } = many(count, perGroup);
    const table = h.healthyTable({ status: { profiles: count }, Call: { profiles: { value: { ok: true, profiles, groups } } } });
    const p = await h.openPage(browser, srv.base, { table });
    await until(p.page, () => window.__stand.count("profiles") > 0 && window.__stand.count("status") > 0);
    await p.page.waitForTimeout(300);
    const r = await p.page.evaluate(() => {
      const t0 = performance.now();
      window.tervikPage.show("servers");
      const script = performance.now() - t0;
      void document.body.offsetHeight; // style and layout of the new tiles
      const first = performance.now() - t0;
      const tiles = document.querySelectorAll("#servers .tile").length;
      const s = JSON.parse(JSON.stringify(window.__stand.table.Call.status.value.status));
      const t1 = performance.now();
      window.tervikPage.render(s);
      const again = performance.now() - t1;
      return { first, script, again, tiles };
    });
    const all = await p.page.evaluate(() => new Promise((res) => {
      const t0 = performance.now();
      const want = window.__stand.table.Call.profiles.value.groups.length + 1;
      const check = () => (document.querySelectorAll("#servers .tile").length === want ? res(performance.now() - t0) : setTimeout(check, 5));
      check();
    }));
    console.log(`servers, ${count} profiles in ${count / perGroup} groups, ${r.tiles - 1} tiles at once: first render ${r.first.toFixed(1)} ms with layout, ${r.script.toFixed(1)} ms script (goal under 100 ms), status render on that view ${r.again.toFixed(2)} ms, every tile drawn ${all.toFixed(0)} ms later`);
    // The times are the benchmark's; what is asserted is that the view shows tiles at once and,
    // in the end, one for every group (the wait above).
    assert.ok(r.tiles >= 1, `tiles at once: ${r.tiles}`);
    await p.close();
  });
}
