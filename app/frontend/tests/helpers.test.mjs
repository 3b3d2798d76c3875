// The page's pure helpers and the sky, each as a table of cases.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import * as h from "./harness.mjs";

let srv, browser, pg;
before(async () => {
  srv = await h.startServer();
  browser = await h.launch();
  pg = await h.openPage(browser, srv.base);
});
after(async () => {
  await pg.close();
  await browser.close();
  srv.server.close();
});

const run = (name, args) => pg.page.evaluate(([n, a]) => window.tervikPage[n](...a), [name, args]);

test("plural picks the form by the last two digits", async () => {
  const cases = [[0, "профилей"], [1, "профиль"], [2, "профиля"], [4, "профиля"], [5, "профилей"], [11, "профилей"],
    [12, "профилей"], [14, "профилей"], [21, "профиль"], [22, "профиля"], [101, "профиль"], [111, "профилей"], [112, "профилей"]];
  for (const [n, want] of cases) assert.equal(await run("plural", [n]), want, String(n));
});

test("clock shows minutes below an hour and hours from one on", async () => {
  const cases = [[0, "0:00"], [59, "0:59"], [65, "1:05"], [3599, "59:59"], [3600, "1:00:00"], [3725, "1:02:05"],
    [36000, "10:00:00"], [-5, "0:00"]];
  for (const [s, want] of cases) assert.equal(await run("clock", [s]), want, String(s));
});

test("newer compares up to three numeric parts", async () => {
  const cases = [["1.10.0", "1.9.9", true], ["1.9.9", "1.10.0", false], ["1.2.3", "1.2.3", false], ["1.2", "1.2.0", false],
    ["1.2.1", "1.2", true], ["2", "1.99.99", true], ["1.x.5", "1.0.4", true], ["dev", "0.0.1", false], ["", "", false],
    ["1.2.3.9", "1.2.3", false]];
  for (const [a, b, want] of cases) assert.equal(await run("newer", [a, b]), want, a + " vs " + b);
});

test("country splits the regional indicators off the title", async () => {
  const cases = [["🇩🇪 Германия-2", { code: "DE", name: "Германия-2" }], ["Машина 1", { code: "", name: "Машина 1" }],
    ["🇽🇽  Нигде ", { code: "XX", name: "Нигде" }], ["", { code: "", name: "" }], ["🇺🇸", { code: "US", name: "" }],
    ["🏴‍☠️ Пираты", { code: "", name: "🏴‍☠️ Пираты" }]];
  for (const [title, want] of cases) assert.deepEqual(await run("country", [title]), want, title);
});

test("appLabel gives the display name and the path of a settings key", async () => {
  const cases = [["Telegram", { name: "Telegram", path: "" }], ["C:/Games/X/Game.EXE", { name: "Game", path: "C:/Games/X/Game.EXE" }],
    ["D:/Tools/", { name: "Tools", path: "D:/Tools/" }], ["game.bin", { name: "game.bin", path: "" }]];
  for (const [key, want] of cases) assert.deepEqual(await run("appLabel", [key]), want, key);
});

test("the sky follows the local hour at load, every minute and when the window is shown", async () => {
  const at = (hour) => new Date(`2026-12-21T${String(hour).padStart(2, "0")}:10:00+03:00`);
  const p = await h.openPage(browser, srv.base, { clock: at(4) });
  const sky = () => p.page.evaluate(() => document.documentElement.dataset.sky);
  assert.equal(await sky(), "night", "at load, hour 4");
  const cases = [[5, "dawn"], [8, "dawn"], [9, "day"], [16, "day"], [17, "golden"], [19, "golden"],
    [20, "lavender"], [21, "lavender"], [22, "night"], [0, "night"], [4, "night"]];
  for (const [hour, want] of cases) {
    await p.page.clock.setSystemTime(at(hour));
    await p.page.evaluate(() => window.tervikEvent("visible", true));
    assert.equal(await sky(), want, "hour " + hour);
  }
  await p.page.clock.setSystemTime(new Date("2026-12-21T16:59:30+03:00"));
  await p.page.evaluate(() => window.tervikEvent("visible", true));
  assert.equal(await sky(), "day");
  await p.page.clock.runFor(60000);
  assert.equal(await sky(), "golden", "the minute timer");
  await p.close();
});
