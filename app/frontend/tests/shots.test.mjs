// Screenshots of every view at the window's size, for looking at: build/page-shots/*.png.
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

const now = () => Math.floor(Date.now() / 1000);
const cur = { id: "a000000001", title: "🇩🇪 Германия", proto: "VLESS", ping: 48, auto: true };
const onCheck = [{ name: "Через VPN", result: "203.0.113.9", ok: true, where: "Германия, Франкфурт-на-Майне · Hetzner" },
  { name: "Ваш обычный интернет", result: "198.51.100.4", ok: true, where: "Россия, Москва · Ростелеком" },
  { name: "Российские сайты", result: "напрямую", ok: true }, { name: "Steam", result: "мимо туннеля", ok: true }];

const cases = [
  ["home-off", {}, "home"],
  ["home-connecting", { status: { state: "connecting" } }, "home"],
  ["home-on", { status: { state: "on", since: now() - 1843, current: cur, exitIP: "203.0.113.9" },
    Call: { routes: { value: { ok: true, status: "$status", check: onCheck } } } }, "home"],
  ["home-on-dawn", { status: { state: "on", since: now() - 65, current: cur }, sky: "dawn" }, "home"],
  ["home-on-golden", { status: { state: "on", since: now() - 65, current: cur }, sky: "golden" }, "home"],
  ["home-off-lavender", { sky: "lavender" }, "home"],
  ["home-error", { status: { state: "error", error: "ни один сервер не ответил: проверь интернет или выбери другой сервер" } }, "home"],
  ["home-silent", { Call: { status: { value: { ok: false, error: "служба tervik не отвечает" } } },
    methods: { ServiceState: { value: "остановлена (код 1067)" } } }, "home"],
  ["first-run", { status: { hasSub: false, profiles: 0 } }, "setup"],
  ["servers", { status: { state: "on", since: now() - 60, current: cur, profiles: 7 } }, "servers"],
  ["servers-unusable", { status: { profiles: 5 }, Call: { profiles: { value: { ok: true, status: "$status", groups: ["🇩🇪 Германия", "🇵🇱 Польша", "🇫🇮 Финляндия", "🇸🇪 Швеция"], profiles: [
    { id: "b000000001", name: "🇩🇪 Германия · VLESS", title: "🇩🇪 Германия", proto: "VLESS", scheme: "vless", host: "de.example", port: 443, exit: false, ping: 48 },
    { id: "b000000002", name: "🇩🇪 Германия · VLESS XHTTP", title: "🇩🇪 Германия", proto: "VLESS XHTTP", scheme: "vless", host: "de.example", port: 443, exit: false, ping: 0, unusable: "дополнительные настройки XHTTP (extra) неверны" },
    { id: "b000000003", name: "🇵🇱 Польша · VLESS", title: "🇵🇱 Польша", proto: "VLESS", scheme: "vless", host: "pl.example", port: 443, exit: false, ping: 0, unusable: "у REALITY не указано имя сервера (sni): сервер примет клиента за сканер" },
    { id: "b000000004", name: "🇫🇮 Финляндия · Hysteria", title: "🇫🇮 Финляндия", proto: "Hysteria", scheme: "hy2", host: "fi.example", port: 8443, exit: false, ping: 140 },
    { id: "b000000005", name: "🇸🇪 Швеция · Shadowsocks", title: "🇸🇪 Швеция", proto: "Shadowsocks", scheme: "ss", host: "se.example", port: 8388, exit: false, ping: 0, unusable: "ядро не поддерживает такой метод шифрования Shadowsocks" },
  ] } } } }, "servers"],
  ["programs", { Call: { settings: { value: { ok: true, status: "$status", settings: h.settings({ presets: ["steam", "deadlock", "discord"], apps: ["Telegram", "C:/Games/Witcher/witcher3.exe"] }) } } },
    methods: { Processes: { value: [{ name: "Telegram.exe", path: "D:/Apps/Telegram/Telegram.exe" }, { name: "Teams.exe", path: "C:/Program Files/Teams/Teams.exe" }, { name: "TeamViewer.exe" }] } } }, "apps"],
  ["programs-search", { Call: { settings: { value: { ok: true, status: "$status", settings: h.settings({ presets: ["steam", "deadlock", "discord"], apps: ["Telegram", "C:/Games/Witcher/witcher3.exe"] }) } } },
    methods: { Processes: { value: [{ name: "Telegram.exe", path: "D:/Apps/Telegram/Telegram.exe" }, { name: "Teams.exe", path: "C:/Program Files/Teams/Teams.exe" }, { name: "TeamViewer.exe" }] } } }, "apps"],
  ["log", { Call: { diag: { value: { ok: true, text: "tervik 1.4.0, окно 1.4.0, Windows 10.0.19045\nСостояние: off\nПрофили: 7, выбран auto\n\n== Проверка ==\n[ok] Служба запущена\n[ok] Ядро на месте: xray.exe\n[!!] Запущен другой клиент: v2rayN.exe\n\n== Журнал службы ==\n2026/12/21 03:10:01 служба запущена\n2026/12/21 03:10:02 подписка: 7 профилей\n2026/12/21 03:12:40 отключён пользователем\n" } } } }, "check"],
  ["settings", { status: { subUpdated: now() - 3600, update: { version: "1.5.0" } } }, "settings"],
];

// At the window's usual width, and at its narrowest (named "-400").
for (const [name, over, view] of cases) for (const width of [440, 400]) {
  test(`screenshot ${name} at ${width} px`, async () => {
    const p = await h.openPage(browser, srv.base, { table: h.healthyTable(over), motion: true });
    if (width !== h.WINDOW.width) await p.page.setViewportSize({ width, height: h.WINDOW.height });
    await until(p.page, () => window.__stand.count("status") > 0);
    if (over.sky) await p.page.evaluate((s) => { document.documentElement.dataset.sky = s; }, over.sky);
    if (view === "check") {
      await p.page.evaluate(() => { document.getElementById("tab-check").hidden = false; window.tervikPage.show("check"); });
      await until(p.page, () => document.getElementById("log").textContent.includes("Журнал"));
    } else if (view !== "home" && view !== "setup") await p.page.click(`[data-view=${view}]`);
    if (name === "home-silent") await until(p.page, () => document.getElementById("svc-text").textContent.includes("Windows"));
    if (name === "servers-unusable") {
      await until(p.page, () => document.querySelectorAll("#servers .tile").length === 5);
      await p.page.click("#servers .tile:not(.wide):has-text('Германия')");
    }
    if (name === "servers") {
      await until(p.page, () => document.querySelectorAll("#servers .tile").length > 2);
      await p.page.click("#servers .tile:not(.wide):has-text('Германия')");
    }
    if (name === "programs") await until(p.page, () => document.querySelectorAll("#presets li").length === 9);
    if (name === "programs-search") {
      await until(p.page, () => document.querySelectorAll("#presets li").length === 9);
      await p.page.fill("#picker-q", "te");
      await until(p.page, () => document.querySelectorAll("#picker-list li").length === 3);
      await p.page.evaluate(() => document.getElementById("picker-q").blur());
      await p.page.evaluate(() => { const m = document.querySelector("main"); m.scrollTop = m.scrollHeight; });
    }
    await p.page.waitForTimeout(1200);
    await p.page.screenshot({ path: h.shotPath(name + (width === h.WINDOW.width ? "" : "-" + width)), animations: "disabled" });
    assert.deepEqual(p.errors, []);
    assert.deepEqual(p.outside, []);
    await p.close();
  });
}
