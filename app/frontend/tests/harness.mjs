// Shared pieces of the page tests: a loopback server for dist/, headless Chromium, and a stand-in for the
// desktop program's bridge that records every call and answers from a table.
import http from "node:http";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const { chromium } = require("playwright-core");

const here = path.dirname(fileURLToPath(import.meta.url));
export const DIST = path.resolve(here, "..", "dist");
export const SHOTS = path.resolve(here, "..", "..", "..", "build", "page-shots");
export const WINDOW = { width: 440, height: 720 };

const TYPES = { ".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8", ".css": "text/css",
  ".svg": "image/svg+xml", ".woff2": "font/woff2" };

function chromiumPath() {
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    const p = path.join(dir, "chromium");
    if (fs.existsSync(p)) return p;
  }
  return "/usr/bin/chromium";
}

export async function startServer() {
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    const rel = decodeURIComponent(url.pathname === "/" ? "/index.html" : url.pathname);
    const file = path.resolve(DIST, "." + rel);
    if (!file.startsWith(DIST + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { "content-type": TYPES[path.extname(file)] || "application/octet-stream", "cache-control": "no-store" });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return { server, base: `http://127.0.0.1:${server.address().port}/` };
}

export async function launch() {
  return chromium.launch({
    executablePath: chromiumPath(),
    headless: true,
    args: ["--disable-background-networking", "--disable-component-update", "--disable-sync", "--no-first-run",
      "--disable-gpu", "--disable-quic"],
  });
}

// The stand-in bridge, installed before any page script runs. Answers come from window.__stand.table:
// table.Call[op] for pipe ops, table[method] for the other App methods. An entry may be
//   {value}            answered at once (deep-copied),
//   {value, delay}     answered after delay ms (page timers, so a fake clock controls it),
//   {hold: true}       kept until the test calls __stand.release(op or method, value),
//   {reject: "text"}   the call is rejected with that text,
//   {echo: true}       answered {ok: true, settings: the request's settings} (a service that keeps them).
// A missing entry answers undefined. An answer whose status is "$status" carries the status that the
// "status" entry gives at that moment, as the service's answers all carry its present status.
// Every call is recorded as {method, op, args, at}.
function standIn(init) {
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const clone = (v) => {
    const c = copy(v);
    if (c && c.status === "$status") {
      const now = (stand.table.Call || {}).status;
      c.status = now && now.value && now.value.status ? copy(now.value.status) : undefined;
    }
    return c;
  };
  const stand = {
    table: init || { Call: {} },
    calls: [],
    held: [],
    release(key, value) {
      const i = this.held.findIndex((h) => h.key === key);
      if (i < 0) return false;
      const [h] = this.held.splice(i, 1);
      h.resolve(clone(value));
      return true;
    },
    count(key) { return this.calls.filter((c) => c.op === key || (!c.op && c.method === key)).length; },
  };
  window.__stand = stand;
  const answerFor = (msg) => {
    const op = msg.method === "Call" && msg.args[0] ? msg.args[0].op : undefined;
    stand.calls.push({ method: msg.method, op, args: copy(msg.args), at: Date.now() });
    const entry = op !== undefined ? (stand.table.Call || {})[op] : stand.table[msg.method];
    return new Promise((resolve, reject) => {
      if (!entry) { resolve(undefined); return; }
      if (entry.reject) { reject(new Error(entry.reject)); return; }
      if (entry.echo) { resolve({ ok: true, status: clone({ status: "$status" }).status, settings: copy(msg.args[0].settings) }); return; }
      if (entry.hold) { stand.held.push({ key: op !== undefined ? op : msg.method, resolve }); return; }
      if (entry.delay) setTimeout(() => resolve(clone(entry.value)), entry.delay);
      else resolve(clone(entry.value));
    });
  };
  if (stand.table.webview2) {
    // The Windows shell: WebView2's host channel, answers and events posted back as messages whose
    // data is the parsed JSON the shell sent.
    const target = new EventTarget();
    const deliver = (data) => { const e = new Event("message"); e.data = JSON.parse(JSON.stringify(data)); target.dispatchEvent(e); };
    stand.hostEvent = (name, value) => deliver({ event: name, value });
    window.chrome = { webview: {
      postMessage(msg) {
        // The runtime hands the shell a JSON copy, never the page's own object.
        const m = JSON.parse(JSON.stringify(msg));
        answerFor(m).then((v) => deliver(v === undefined ? { id: m.id, result: null } : { id: m.id, result: v }),
          (e) => deliver({ id: m.id, error: e.message }));
      },
      addEventListener: (type, fn) => target.addEventListener(type, fn),
      removeEventListener: (type, fn) => target.removeEventListener(type, fn),
    } };
    return;
  }
  window.webkit = { messageHandlers: { tervik: { postMessage(msg) {
    const answer = answerFor(msg);
    // A shell whose handler gives no reply answers through window.tervikReply instead.
    if (!stand.table.callbackReplies) return answer;
    answer.then((v) => window.tervikReply(msg.id, v), (e) => window.tervikReply(msg.id, null, e.message));
    return undefined;
  } } } };
}

export function status(over) {
  return Object.assign({ state: "off", selected: "auto", version: "1.4.0", hasSub: true, profiles: 3, valve: 0,
    ipv6: false, healthy: true }, over || {});
}

export const PRESETS = [
  { id: "steam", title: "Steam", note: "магазин, загрузки, друзья", valve: true },
  { id: "deadlock", title: "Deadlock", note: "только вместе со Steam", needs: ["steam"], valve: true },
  { id: "cs2", title: "Counter-Strike 2", note: "только вместе со Steam", needs: ["steam"], valve: true },
  { id: "dota2", title: "Dota 2", note: "только вместе со Steam", needs: ["steam"], valve: true },
  { id: "discord", title: "Discord" },
  { id: "telegram", title: "Telegram" },
  { id: "battlenet", title: "Battle.net" },
  { id: "epic", title: "Epic Games" },
  { id: "riot", title: "Riot: Valorant, League" },
];

export function settings(over) {
  return Object.assign({ selected: "auto", mode: "all", apps: [], presets: ["steam", "deadlock"], valveDirect: true,
    ruDirect: true, dnsGuard: false, autoConnect: false, autoUpdate: true, rev: 3 }, over || {});
}

export const PROFILES = [
  { id: "a000000001", name: "🇩🇪 Германия · VLESS", title: "🇩🇪 Германия", proto: "VLESS", scheme: "vless", host: "de.example", port: 443, exit: false, ping: 48 },
  { id: "a000000002", name: "🇩🇪 Германия · Hysteria", title: "🇩🇪 Германия", proto: "Hysteria", scheme: "hy2", host: "de.example", port: 8443, exit: false, ping: 61 },
  { id: "a000000003", name: "🇫🇮 Финляндия · VLESS", title: "🇫🇮 Финляндия", proto: "VLESS", scheme: "vless", host: "fi.example", port: 443, exit: false, ping: 140 },
  { id: "a000000004", name: "🇳🇱 Нидерланды · VLESS", title: "🇳🇱 Нидерланды", proto: "VLESS", scheme: "vless", host: "nl.example", port: 443, exit: false, ping: 0 },
  { id: "a000000005", name: "🇺🇸 США · VLESS", title: "🇺🇸 США", proto: "VLESS", scheme: "vless", host: "us.example", port: 9443, exit: true, ping: 262 },
  { id: "a000000006", name: "🇯🇵 Япония · VLESS", title: "🇯🇵 Япония", proto: "VLESS", scheme: "vless", host: "jp.example", port: 9443, exit: true, ping: -1 },
  { id: "a000000007", name: "🇹🇷 Турция · VLESS", title: "🇹🇷 Турция", proto: "VLESS", scheme: "vless", host: "tr.example", port: 9543, exit: true, ping: 95 },
];
export const GROUPS = ["🇩🇪 Германия", "🇫🇮 Финляндия", "🇳🇱 Нидерланды", "🇺🇸 США", "🇯🇵 Япония", "🇹🇷 Турция"];

// A table that makes a healthy, subscribed service.
export function healthyTable(over) {
  const st = status(over && over.status);
  return {
    Version: { value: "1.4.0" },
    Relaunched: { value: false },
    Fleet: { value: [{ name: "m1", state: "ok", title: "🇩🇪 Германия" }, { name: "m2", state: "ok" },
      { name: "m3", state: "warn", title: "🇫🇮 Финляндия" }, { name: "m4", state: "down" }] },
    ServiceState: { value: "запущена" },
    Processes: { value: [] },
    Copy: { value: true },
    Diag: { value: "tervik: окно 1.4.0, Windows 10.0.19045\n" },
    Call: {
      status: { value: { ok: true, status: st } },
      profiles: { value: { ok: true, status: "$status", profiles: PROFILES, groups: GROUPS } },
      presets: { value: { ok: true, status: "$status", presets: PRESETS } },
      settings: { value: { ok: true, status: "$status", settings: settings() } },
      set_settings: { echo: true },
      routes: { value: { ok: true, status: "$status", check: [{ name: "VPN", result: "выключен", ok: true, where: "Россия, Москва · Ростелеком" }] } },
      ...(over && over.Call),
    },
    ...(over && over.methods),
  };
}

// Opens the page at the window's size. opts: {table, clock: Date|number (installs the fake clock), bridge:
// false (no bridge at all), block: [file names the server must not deliver]}.
export async function openPage(browser, base, opts = {}) {
  const context = await browser.newContext({ viewport: WINDOW, deviceScaleFactor: 1, locale: "ru-RU",
    timezoneId: "Europe/Moscow", reducedMotion: opts.motion ? "no-preference" : "reduce" });
  const origin = new URL(base).origin;
  const outside = [];
  await context.route("**/*", (route) => {
    const u = route.request().url();
    if ((opts.block || []).some((b) => u.endsWith("/" + b))) return route.abort();
    if (u.startsWith(origin + "/") || u.startsWith("data:")) return route.continue();
    outside.push(u);
    return route.abort();
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  if (opts.clock !== undefined) await page.clock.install({ time: opts.clock });
  if (opts.bridge !== false) await page.addInitScript(standIn, opts.table || healthyTable());
  await page.goto(base + (opts.path || "index.html"));
  return { page, context, errors, outside, close: () => context.close() };
}

export const calls = (page, key) => page.evaluate((k) => window.__stand.calls.filter((c) => !k || c.op === k || (!c.op && c.method === k)), key);
export const setAnswer = (page, key, entry) => page.evaluate(([k, e]) => {
  const t = window.__stand.table;
  if (["Version", "Relaunched", "Fleet", "ServiceState", "StartService", "StopService", "Diag", "Copy", "Processes", "Browse", "Restart", "Platform"].includes(k)) t[k] = e;
  else t.Call[k] = e;
}, [key, entry]);
export const text = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
export const shown = (page, id) => page.evaluate((i) => { const e = document.getElementById(i); return !e.hidden && e.getClientRects().length > 0; }, id);

export function shotPath(name) {
  fs.mkdirSync(SHOTS, { recursive: true });
  return path.join(SHOTS, name + ".png");
}
