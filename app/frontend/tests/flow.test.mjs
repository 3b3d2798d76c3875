// The background picture: pacing, pauses, speed and colour. Real time here: the picture runs on animation
// frames, and the point is what it does between them.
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

const stats = (page) => page.evaluate(() => ({ ...window.flowPicture.stats, speed: window.flowPicture.speed }));
const wait = (ms) => new Promise((r) => setTimeout(r, ms));

test("frames while shown, 4 a second once settled, none while the window or the document is hidden", async () => {
  const p = await h.openPage(browser, srv.base, { motion: true });
  await until(p.page, () => window.flowPicture.stats.frames > 5);
  const a = await stats(p.page);
  await until(p.page, (n) => window.flowPicture.stats.frames > n, a.frames);
  // The rate (about 4 a second when settled) is printed for whoever reads the run: a loaded machine draws
  // fewer frames, so it is no assertion.
  await wait(1000);
  const b = await stats(p.page);
  const perSecond = b.frames - a.frames;
  // Calm from the start: nothing is changing, so the picture keeps its settled pace.
  assert.equal(b.interval, 250, "the settled pace");
  console.log(`picture: ${perSecond} frames/s, script ${((b.scriptMs - a.scriptMs) / Math.max(perSecond, 1)).toFixed(3)} ms per frame`);

  // The window hidden by the shell.
  await p.page.evaluate(() => window.tervikEvent("visible", false));
  await wait(100);
  const c = await stats(p.page);
  await wait(700);
  const d = await stats(p.page);
  assert.equal(d.frames, c.frames, "no frames while the window is hidden");
  console.log(`picture hidden: ${d.frames - c.frames} frames in 700 ms`);
  await p.page.evaluate(() => { window.flowPicture.stats.resumeStep = 0; window.tervikEvent("visible", true); });
  await until(p.page, (n) => window.flowPicture.stats.frames > n, d.frames);
  assert.equal((await stats(p.page)).frames > d.frames, true);
  // The first step after a pause is the fixed 0.033, not the time spent hidden. Read from the page's own
  // record of that frame: by the time this test looks, more frames may have been drawn.
  const resumedStep = (await stats(p.page)).resumeStep;
  assert.equal(resumedStep, 0.033);

  // The document hidden (minimised): the same.
  await p.page.evaluate(() => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => true });
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await wait(100);
  const e = await stats(p.page);
  await wait(500);
  assert.equal((await stats(p.page)).frames, e.frames, "no frames while the document is hidden");
  await p.page.evaluate(() => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => false });
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await until(p.page, (n) => window.flowPicture.stats.frames > n, e.frames);
  await p.close();
});

test("the tunnel raises the speed smoothly and the strokes' opacity at once", async () => {
  // No bridge: no status answer tells the picture the tunnel is down in the middle of the rise.
  const p = await h.openPage(browser, srv.base, { motion: true, bridge: false });
  await until(p.page, () => window.flowPicture.stats.frames > 3);
  const calm = await stats(p.page);
  assert.ok(Math.abs(calm.speed - 0.45) < 1e-6, `calm speed ${calm.speed}`);
  assert.equal(calm.alpha, 0.3);
  await p.page.evaluate(() => window.flowPicture.tunnel(true));
  await until(p.page, (n) => window.flowPicture.stats.frames > n + 1, calm.frames);
  const early = await stats(p.page);
  assert.equal(early.alpha, 0.42);
  assert.equal(early.interval, 32, "the full rate while the speed changes");
  assert.ok(early.speed > 0.45 && early.speed < 0.6, `no jump: ${early.speed}`);
  // Frame by frame (the speed moves per frame, so a slow machine only takes longer) up to full speed.
  const samples = [early.speed];
  while (samples.at(-1) <= 0.8) {
    const n = (await stats(p.page)).frames;
    await until(p.page, (k) => window.flowPicture.stats.frames > k, n);
    samples.push((await stats(p.page)).speed);
    assert.ok(samples.length < 1000, `never reaches full speed: ${samples.at(-1)}`);
  }
  for (let i = 1; i < samples.length; i++) assert.ok(samples[i] >= samples[i - 1], "rises steadily");
  assert.ok(samples.at(-1) <= 1, `no more than full speed: ${samples.at(-1)}`);
  // Settled at the new speed: back to the calm pace.
  await until(p.page, () => window.flowPicture.stats.interval === 250, undefined, 15000);
  await p.close();
});

test("a new sky is drawn in its line colour from the next frame", async () => {
  const p = await h.openPage(browser, srv.base, { motion: true });
  const cases = [["golden", "237,189,117"], ["dawn", "235,158,168"], ["day", "158,209,240"], ["lavender", "189,163,235"], ["night", "148,194,224"]];
  for (const [sky, rgb] of cases) {
    await p.page.evaluate((s) => { document.documentElement.dataset.sky = s; }, sky);
    const n = (await stats(p.page)).frames;
    await until(p.page, (k) => window.flowPicture.stats.frames > k, n);
    assert.equal((await stats(p.page)).rgb, rgb, sky);
  }
  await p.close();
});

test("the page works without its picture, its fonts and its flags", async () => {
  const blocked = ["flow.js", "de.svg", "fi.svg", ...["cyrillic", "latin"].map((r) => `oswald-${r}-400-normal.woff2`)];
  const p = await h.openPage(browser, srv.base, { block: blocked });
  assert.equal(await p.page.evaluate(() => window.flowPicture), undefined);
  await p.page.evaluate(() => window.tervikEvent("visible", false));
  await p.page.evaluate(() => window.tervikEvent("visible", true));
  await p.page.click("#power");
  await until(p.page, () => window.__stand.count("connect") === 1);
  await p.page.click("[data-view=servers]");
  await until(p.page, () => [...document.querySelectorAll("#servers .badge")].map((b) => b.textContent).join() === "DE,FI,NL");
  assert.deepEqual(p.errors, []);
  await p.close();
});

test("the surface is half the displayed size, scaled up to fill the window", async () => {
  const p = await h.openPage(browser, srv.base, { motion: true });
  const size = () => p.page.evaluate(() => {
    const c = document.getElementById("flow");
    return { w: c.width, h: c.height, cw: c.clientWidth, ch: c.clientHeight };
  });
  const a = await size();
  assert.deepEqual([a.cw, a.ch], [h.WINDOW.width, h.WINDOW.height]);
  assert.deepEqual([a.w, a.h], [h.WINDOW.width / 2, h.WINDOW.height / 2]);
  await p.page.setViewportSize({ width: 400, height: 620 });
  await until(p.page, () => document.getElementById("flow").width === 200);
  assert.deepEqual(await size(), { w: 200, h: 310, cw: 400, ch: 620 });
  await p.close();
});

test("reduced motion: one still picture, drawn again only for a new sky", async () => {
  // The harness asks for reduced motion by default. 18:30 in Moscow: the hour's sky is golden.
  const p = await h.openPage(browser, srv.base, { clock: new Date("2027-01-04T18:30:00+03:00") });
  await until(p.page, () => window.flowPicture.stats.frames > 0);
  const drawn = () => p.page.evaluate(() => {
    const c = document.getElementById("flow");
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++;
    return n;
  });
  const a = await stats(p.page);
  assert.equal(a.still, true);
  assert.ok((await drawn()) > 500, "the still picture has trails in it");
  await wait(600);
  assert.equal((await stats(p.page)).frames, a.frames, "no frames after the still picture");
  // Hidden, a new sky draws nothing; shown again, the hour's sky comes back and the picture is
  // drawn once, in its colour.
  await p.page.evaluate(() => window.tervikEvent("visible", false));
  await p.page.evaluate(() => { document.documentElement.dataset.sky = "night"; });
  await wait(300);
  assert.equal((await stats(p.page)).frames, a.frames, "nothing drawn while hidden");
  await p.page.evaluate(() => window.tervikEvent("visible", true));
  await until(p.page, (n) => window.flowPicture.stats.frames > n, a.frames);
  assert.equal((await stats(p.page)).rgb, "237,189,117");
  await p.page.evaluate(() => { document.documentElement.dataset.sky = "dawn"; });
  await until(p.page, (n) => window.flowPicture.stats.frames > n, a.frames + 1);
  assert.equal((await stats(p.page)).rgb, "235,158,168");
  await wait(300);
  assert.equal((await stats(p.page)).frames, a.frames + 2, "one picture per change");
  await p.close();
});
