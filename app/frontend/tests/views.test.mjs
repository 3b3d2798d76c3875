// The servers, programs and settings views.
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import * as h from "./harness.mjs";
import { until, untilText, toastText } from "./util.mjs";

let srv, browser;
before(async () => {
  srv = await h.startServer();
  browser = await h.launch();
});
after(async () => {
  await browser.close();
  srv.server.close();
});

const T0 = new Date("2026-12-21T12:00:00+03:00").getTime();

async function pausedPage(table, view) {
  const p = await h.openPage(browser, srv.base, { clock: T0, table });
  await p.page.clock.pauseAt(T0 + 1000);
  await until(p.page, () => window.__stand.count("status") > 0);
  if (view) {
    await p.page.click(`[data-view=${view}]`);
    if (view === "servers") await until(p.page, () => !!document.querySelector("#servers .tile"));
    else await until(p.page, () => document.querySelectorAll("#presets li").length === 9);
  }
  return p;
}

const prof = (id, title, ping, more) => Object.assign({ id, name: title + " · VLESS", title, proto: "VLESS", scheme: "vless",
  host: id + ".example", port: 443, exit: false, ping }, more || {});

const tiles = (page) => page.evaluate(() => [...document.querySelectorAll("#servers .tile")].map((t) => ({
  name: t.querySelector(".tile-name").textContent,
  ping: (t.querySelector(".ping") || {}).textContent || "",
  cls: t.querySelector(".ping") ? t.querySelector(".ping").className.replace("ping", "").trim() : "",
  count: (t.querySelector(".count") || {}).textContent || "",
  current: t.classList.contains("current"),
})));

describe("servers", () => {
  // Showing the view draws the list it has and asks for it again; the answer redraws only what changed.
  for (const [what, change, kept] of [["the same list", (ps) => ps, true], ["a new latency", (ps) => ps.map((x, i) => (i ? x : { ...x, ping: 7 })), false]]) {
    test(`an answer with ${what} ${kept ? "keeps" : "replaces"} the tiles`, async () => {
      const p = await pausedPage();
      await until(p.page, () => window.__stand.count("profiles") > 0);
      await h.setAnswer(p.page, "profiles", { hold: true });
      await p.page.click("[data-view=servers]");
      await until(p.page, () => document.querySelectorAll("#servers .tile").length === 7 && window.__stand.held.length > 0);
      await p.page.evaluate(() => { window.__tile = document.querySelector("#servers .tile:not(.wide)"); });
      await p.page.evaluate(([ps, gs]) => window.__stand.release("profiles", { ok: true, profiles: ps, groups: gs }), [change(h.PROFILES), h.GROUPS]);
      await until(p.page, () => !window.__stand.held.length && !document.getElementById("servers").textContent.includes("Загружаю"));
      await p.page.clock.runFor(100);
      assert.equal(await p.page.evaluate(() => document.contains(window.__tile)), kept);
      const first = (await tiles(p.page))[1];
      assert.equal(first.ping, kept ? "48 мс" : "7 мс");
      await p.close();
    });
  }

  test("latency text and class by value", async () => {
    const cases = [[-1, "не отвечает", "bad"], [-250, "не отвечает", "bad"], [0, "", ""], [1, "1 мс", "good"], [119, "119 мс", "good"],
      [120, "120 мс", "mid"], [249, "249 мс", "mid"], [250, "250 мс", "bad"], [1200, "1200 мс", "bad"]];
    const profiles = cases.map(([v], i) => prof("p" + i, "М" + i, v));
    const table = h.healthyTable({ Call: { profiles: { value: { ok: true, profiles, groups: profiles.map((p) => p.title) } } } });
    const p = await pausedPage(table, "servers");
    const got = (await tiles(p.page)).slice(1);
    assert.deepEqual(got.map((t) => [t.ping, t.cls]), cases.map(([, text, cls]) => [text, cls]));
    await p.close();
  });

  test("a group's latency is its best positive one, -1 only when all fail", async () => {
    const groups = [[[-1, 0, 180], "180 мс", "3 протокола"], [[-1, -1], "не отвечает", "2 протокола"], [[0, -1], "", "2 протокола"],
      [[300, 90, 0, 120, 500], "90 мс", "5 протоколов"], [[50], "50 мс", ""]];
    const profiles = [];
    groups.forEach(([pings], g) => pings.forEach((v, i) => profiles.push(prof(`g${g}p${i}`, "Группа " + g, v))));
    const table = h.healthyTable({ Call: { profiles: { value: { ok: true, profiles, groups: groups.map((_, g) => "Группа " + g) } } } });
    const p = await pausedPage(table, "servers");
    const got = (await tiles(p.page)).slice(1);
    assert.deepEqual(got.map((t) => [t.ping, t.count]), groups.map(([, ping, count]) => [ping, count]));
    await p.close();
  });

  test("sections: machines first, exit countries after; only exit groups draw only their section", async () => {
    const p = await pausedPage(undefined, "servers");
    assert.deepEqual(await p.page.evaluate(() => [...document.querySelectorAll("#servers h2")].map((e) => e.textContent)), ["Машины", "Страны выхода"]);
    const names = (await tiles(p.page)).map((t) => t.name);
    assert.deepEqual(names, ["Авто", "Германия", "Финляндия", "Нидерланды", "США", "Япония", "Турция"]);
    await h.setAnswer(p.page, "profiles", { value: { ok: true, profiles: h.PROFILES.filter((x) => x.exit), groups: h.GROUPS } });
    await p.page.click("#ping");
    await h.setAnswer(p.page, "ping", { value: { ok: true, profiles: h.PROFILES.filter((x) => x.exit), groups: h.GROUPS } });
    await p.page.click("[data-view=home]");
    await p.page.click("[data-view=servers]");
    await until(p.page, () => document.querySelectorAll("#servers .tile").length === 4);
    assert.deepEqual(await p.page.evaluate(() => [...document.querySelectorAll("#servers h2")].map((e) => e.textContent)), ["Страны выхода"]);
    await p.close();
  });

  test("the empty list says why", async () => {
    const cases = [
      [{ status: { value: { ok: true, status: h.status({ hasSub: true, profiles: 0 }) } }, profiles: { value: { ok: true } } }, "В подписке нет профилей, которые понимает клиент. Нажми «Обновить» в настройках; если пусто снова, ссылка не та."],
      [{ profiles: { value: { ok: false, error: "таймаут" } } }, "Список не загрузился: таймаут"],
      [{ profiles: { hold: true } }, "Загружаю список…"],
    ];
    for (const [answers, want] of cases) {
      const table = h.healthyTable({ Call: answers });
      const p = await pausedPage(table);
      await p.page.click("[data-view=servers]");
      await until(p.page, (w) => (document.querySelector("#servers .empty") || {}).textContent === w, want);
      await p.close();
    }
  });

  test("a profile the service cannot use says so and why, on its tile and in its group's drawer", async () => {
    const why = "у REALITY не указано имя сервера (sni): сервер примет клиента за сканер";
    const profiles = [
      prof("u1", "🇵🇱 Польша", 0, { unusable: why }),
      prof("m1", "🇩🇪 Германия", -1, { unusable: "открытый ключ REALITY неверен" }),
      prof("m2", "🇩🇪 Германия", 75, { proto: "Hysteria", scheme: "hy2" }),
      prof("b1", "🇸🇪 Швеция", 0, { unusable: "Hysteria2 без TLS не работает" }),
      prof("b2", "🇸🇪 Швеция", -1, { unusable: "у Shadowsocks пустой пароль" }),
    ];
    const table = h.healthyTable({ Call: { profiles: { value: { ok: true, profiles, groups: ["🇵🇱 Польша", "🇩🇪 Германия", "🇸🇪 Швеция"] } } } });
    const p = await pausedPage(table, "servers");
    const got = await p.page.evaluate(() => [...document.querySelectorAll("#servers .tile:not(.wide)")].map((t) => ({
      name: t.querySelector(".tile-name").textContent, unusable: t.classList.contains("unusable"),
      why: (t.querySelector(".why") || {}).textContent || "", ping: (t.querySelector(".ping") || {}).textContent || "" })));
    assert.deepEqual(got, [
      { name: "Польша", unusable: true, why: "нельзя использовать: " + why, ping: "" },
      // One usable profile keeps the group usable; the refused one's -1 does not count.
      { name: "Германия", unusable: false, why: "", ping: "75 мс" },
      { name: "Швеция", unusable: true, why: "нельзя использовать: Hysteria2 без TLS не работает", ping: "" },
    ]);
    await p.page.click("#servers .tile:has-text('Германия')");
    const rows = await p.page.evaluate(() => [...document.querySelectorAll(".drawer li")].map((li) => [li.classList.contains("unusable"), li.textContent]));
    assert.deepEqual(rows, [[true, "VLESSнельзя использовать: открытый ключ REALITY неверен"], [false, "Hysteria75 мс"]]);
    await p.close();
  });

  test("a group of several opens its drawer; a tile of one selects", async () => {
    const p = await pausedPage(undefined, "servers");
    await p.page.click("#servers .tile:not(.wide):has-text('Германия')");
    const rows = await p.page.evaluate(() => [...document.querySelectorAll(".drawer li")].map((li) => li.textContent));
    assert.deepEqual(rows, ["VLESS48 мс", "Hysteria61 мс"]);
    await p.page.click(".drawer li:nth-child(2)");
    await until(p.page, () => window.__stand.count("select") === 1);
    assert.equal((await h.calls(p.page, "select"))[0].args[0].id, "a000000002");
    await p.page.click("#servers .tile:not(.wide):has-text('Германия')");
    await until(p.page, () => !document.querySelector(".drawer") || document.querySelectorAll(".drawer").length === 0);
    await p.page.click("#servers .tile:has-text('Финляндия')");
    await until(p.page, () => window.__stand.count("select") === 2);
    assert.equal((await h.calls(p.page, "select"))[1].args[0].id, "a000000003");
    await p.page.click("#servers .tile.wide");
    await until(p.page, () => window.__stand.count("select") === 3);
    assert.equal((await h.calls(p.page, "select"))[2].args[0].id, "auto");
    await p.close();
  });

  test("connected: the current tile and the Auto line follow Current; a new choice says Переподключаюсь as the click lands", async () => {
    const cur = { id: "a000000002", title: "🇩🇪 Германия", proto: "Hysteria", ping: 33, auto: true };
    const table = h.healthyTable({ status: { state: "on", current: cur }, Call: { select: { hold: true } } });
    const p = await pausedPage(table, "servers");
    const t = await tiles(p.page);
    assert.equal(t[0].current, true);
    assert.equal(await p.page.evaluate(() => document.querySelector("#servers .tile.wide .tile-sub").textContent), "сейчас Германия · Hysteria");
    assert.deepEqual(t.filter((x) => x.current).map((x) => x.name), ["Авто", "Германия"]);
    assert.equal(t[1].ping, "33 мс", "the current profile's latency");
    await p.page.click("#servers .tile:not(.wide):has-text('Германия')");
    const drawer = await p.page.evaluate(() => [...document.querySelectorAll(".drawer li")].map((li) => li.textContent));
    assert.deepEqual(drawer, ["VLESS48 мс", "Hysteriaсейчас61 мс"]);
    await p.page.click("#servers .tile:has-text('Финляндия')");
    await until(p.page, () => window.__stand.held.some((x) => x.key === "select"));
    // The service answers only after it has reconnected: the progress is there before that.
    assert.equal(await toastText(p.page), "Переподключаюсь…");
    assert.equal(await h.shown(p.page, "srv-note"), true);
    assert.equal(await h.text(p.page, "srv-note"), "Переподключаюсь…");
    assert.equal(await p.page.evaluate(() => document.querySelector("#servers .tile.switching .tile-name").textContent), "Финляндия");
    assert.equal(await p.page.evaluate(() => document.querySelector("#servers .tile.switching .tile-foot").textContent), "Переподключаюсь…");
    // A second choice while the first is under way is not sent.
    await p.page.click("#servers .tile:has-text('США')");
    assert.equal(await p.page.evaluate(() => window.__stand.count("select")), 1);
    await p.page.evaluate((st) => window.__stand.release("select", { ok: true, status: st, settings: null }),
      h.status({ state: "on", current: { id: "a000000003", title: "🇫🇮 Финляндия", proto: "VLESS", ping: 20 }, selected: "a000000003" }));
    await until(p.page, () => document.getElementById("srv-note").hidden);
    assert.equal(await p.page.evaluate(() => document.querySelectorAll("#servers .tile.switching").length), 0);
    assert.equal(await h.text(p.page, "srv-err"), "");
    assert.deepEqual((await tiles(p.page)).filter((x) => x.current).map((x) => x.name), ["Финляндия"]);
    await p.close();
  });

  test("a choice that does not come up is said in the servers view", async () => {
    const cur = { id: "a000000002", title: "🇩🇪 Германия", proto: "Hysteria", ping: 33 };
    const cases = [
      ["the tunnel fell back to the direct internet", { ok: true, status: h.status({ state: "error", error: "профиль не прошёл проверку: нет ответа", selected: "a000000003" }) },
        "Не подключилось через «Финляндия · VLESS»: профиль не прошёл проверку: нет ответа. Выбери другой сервер."],
      ["the service refused", { ok: false, error: "служба не ответила на «select»: время вышло" }, "Не переключилось: служба не ответила на «select»: время вышло"],
    ];
    for (const [name, answer, want] of cases) {
      const table = h.healthyTable({ status: { state: "on", current: cur, selected: "a000000002" }, Call: { select: { hold: true } } });
      const p = await pausedPage(table, "servers");
      await p.page.click("#servers .tile:has-text('Финляндия')");
      await until(p.page, () => window.__stand.held.some((x) => x.key === "select"));
      await p.page.evaluate((a) => window.__stand.release("select", a), answer);
      await untilText(p.page, "srv-err", want);
      assert.equal(await h.shown(p.page, "srv-err"), true, name);
      await p.close();
    }
  });

  test("tiles carry the whole name for hover and screen readers, and long names take two lines", async () => {
    const long = "🇩🇪 Германия Франкфурт-на-Майне резервная машина номер двенадцать";
    const profiles = [prof("p1", long, 48), prof("p2", "🇫🇮 Финляндия", -1), prof("p3", "🇫🇮 Финляндия", 0)];
    const table = h.healthyTable({ Call: { profiles: { value: { ok: true, profiles, groups: [long, "🇫🇮 Финляндия"] } } } });
    const p = await pausedPage(table, "servers");
    const got = await p.page.evaluate(() => [...document.querySelectorAll("#servers .tile:not(.wide)")].map((t) => {
      const n = t.querySelector(".tile-name");
      const lh = parseFloat(getComputedStyle(n).lineHeight);
      return { title: t.title, label: t.getAttribute("aria-label"), lines: Math.round(n.clientHeight / lh), clipped: n.scrollHeight > n.clientHeight };
    }));
    const name = "Германия Франкфурт-на-Майне резервная машина номер двенадцать";
    assert.deepEqual(got.map((g) => [g.title, g.label]), [[name, name + ", 48 мс"], ["Финляндия", "Финляндия, 2 протокола"]]);
    assert.equal(got[0].lines, 2, "a long name takes two lines");
    assert.equal(got[1].lines, 1);
    for (const w of [400, 440]) {
      await p.page.setViewportSize({ width: w, height: 720 });
      await p.page.screenshot({ path: h.shotPath(`servers-long-names-${w}`) });
    }
    await p.close();
  });

  test("sorted by latency: fastest first, unmeasured, silent and unusable last, the order kept among equals", async () => {
    const profiles = [prof("a", "А", 0), prof("b", "Б", 300), prof("c", "В", -1), prof("d", "Г", 40), prof("e", "Д", 0),
      prof("f", "Е", 90, { unusable: "нет ключа" }), prof("g", "Ж", 40), prof("x", "🇫🇮 Выход", 200, { exit: true }), prof("y", "🇩🇪 Выход 2", 20, { exit: true })];
    const table = h.healthyTable({ Call: { profiles: { value: { ok: true, profiles, groups: profiles.map((q) => q.title) } } } });
    const p = await pausedPage(table, "servers");
    const names = async () => (await tiles(p.page)).slice(1).map((t) => t.name);
    assert.deepEqual(await names(), ["А", "Б", "В", "Г", "Д", "Е", "Ж", "Выход", "Выход 2"]);
    await p.page.click("#srv-sort");
    assert.equal(await p.page.getAttribute("#srv-sort", "aria-pressed"), "true");
    assert.deepEqual(await names(), ["Г", "Ж", "Б", "А", "Д", "В", "Е", "Выход 2", "Выход"]);
    await p.page.click("#srv-sort");
    assert.deepEqual(await names(), ["А", "Б", "В", "Г", "Д", "Е", "Ж", "Выход", "Выход 2"]);
    await p.close();
  });

  test("a search field once there are more than 20 servers", async () => {
    for (const [count, shown] of [[20, false], [21, true]]) {
      const profiles = Array.from({ length: count }, (_, i) => prof("p" + i, (i === 7 ? "🇯🇵 Токио " : "🇩🇪 Машина ") + i, 10 + i));
      const table = h.healthyTable({ Call: { profiles: { value: { ok: true, profiles, groups: profiles.map((q) => q.title) } } } });
      const p = await pausedPage(table, "servers");
      assert.equal(await h.shown(p.page, "srv-q"), shown, `${count} servers`);
      if (shown) {
        await p.page.fill("#srv-q", "токИО");
        assert.deepEqual((await tiles(p.page)).map((t) => t.name), ["Авто", "Токио 7"]);
        await p.page.fill("#srv-q", "Мадрид");
        assert.deepEqual((await tiles(p.page)).map((t) => t.name), ["Авто"]);
        assert.equal(await p.page.evaluate(() => document.querySelector("#servers p.empty").textContent), "Нет серверов, в названии которых есть «Мадрид».");
        await p.page.screenshot({ path: h.shotPath("servers-search-none") });
        await p.page.fill("#srv-q", "");
        assert.equal((await tiles(p.page)).length, count + 1);
      }
      await p.close();
    }
  });

  test("Замерить: disabled while measuring, a second click ignored", async () => {
    const table = h.healthyTable({ Call: { ping: { hold: true } } });
    const p = await pausedPage(table, "servers");
    await p.page.click("#ping");
    await p.page.evaluate(() => document.getElementById("ping").click());
    assert.equal(await h.text(p.page, "ping"), "Замеряю…");
    assert.equal(await p.page.evaluate(() => document.getElementById("ping").disabled), true);
    assert.equal(await p.page.evaluate(() => window.__stand.count("ping")), 1);
    const fresh = h.PROFILES.map((x) => ({ ...x, ping: 77 }));
    await p.page.evaluate((pr) => window.__stand.release("ping", { ok: true, profiles: pr }), fresh);
    await untilText(p.page, "ping", "Замерить");
    assert.ok((await tiles(p.page)).slice(1).every((t) => t.ping === "77 мс"), "new latencies, groups kept");
    await h.setAnswer(p.page, "ping", { value: { ok: false, error: "замер уже идёт" } });
    await p.page.click("#ping");
    await until(p.page, () => document.getElementById("toast").textContent === "замер уже идёт");
    await p.close();
  });
});

describe("programs", () => {
  const sentSettings = async (page) => (await h.calls(page, "set_settings")).map((c) => c.args[0].settings);

  test("preset needs: turning on a game adds Steam, turning off Steam removes its games", async () => {
    const cases = [
      [["steam", "deadlock", "cs2"], "steam", false, [], "Выключены вместе со Steam: Deadlock, Counter-Strike 2"],
      [[], "dota2", true, ["dota2", "steam"], "Dota 2 работает только вместе со Steam: Steam включён тоже"],
      [["steam"], "cs2", true, ["steam", "cs2"], ""],
      [["steam", "discord"], "discord", false, ["steam"], ""],
      [["deadlock", "steam"], "deadlock", false, ["steam"], ""],
    ];
    for (const [chosen, id, on, want, toast] of cases) {
      // The service keeps what it is sent, so the page's reload shows the same.
      const table = h.healthyTable({ Call: { settings: { value: { ok: true, settings: h.settings({ presets: chosen }) } } } });
      const p = await pausedPage(table, "apps");
      const i = h.PRESETS.findIndex((x) => x.id === id);
      await h.setAnswer(p.page, "set_settings", { hold: true });
      await p.page.click(`#presets li:nth-child(${i + 1}) .switch`);
      await until(p.page, () => window.__stand.count("set_settings") === 1);
      const [s] = await sentSettings(p.page);
      assert.deepEqual(s.presets, want, `${id} ${on}`);
      assert.equal(await toastText(p.page), toast);
      await p.close();
    }
  });

  test("every save sends the whole record and the answer is the new truth", async () => {
    const table = h.healthyTable();
    const p = await pausedPage(table, "settings");
    // The service refuses the DNS guard (normalises it away): the switch goes back.
    await h.setAnswer(p.page, "set_settings", { value: { ok: true, settings: h.settings({ dnsGuard: false }) } });
    await p.page.click("#s-dns");
    await until(p.page, () => window.__stand.count("set_settings") === 1);
    const [s] = await sentSettings(p.page);
    assert.deepEqual(Object.keys(s).sort(), Object.keys(h.settings()).sort());
    assert.equal(s.dnsGuard, true);
    await until(p.page, () => document.getElementById("s-dns").checked === false);
    // Each switch sets its own field.
    const cases = [["s-ru", "ruDirect", false], ["s-auto", "autoConnect", true], ["s-upd", "autoUpdate", false]];
    for (const [id, field, want] of cases) {
      const n = await p.page.evaluate(() => window.__stand.count("set_settings"));
      await h.setAnswer(p.page, "set_settings", { value: { ok: true, settings: h.settings({ [field]: want }) } });
      await p.page.click("#" + id);
      await until(p.page, (k) => window.__stand.count("set_settings") === k + 1, n);
      const last = (await sentSettings(p.page)).pop();
      assert.equal(last[field], want, id);
    }
    await h.setAnswer(p.page, "set_settings", { value: { ok: false, error: "настройки не сохранились: диск полон" } });
    await p.page.click("#s-auto");
    await until(p.page, () => document.getElementById("toast").textContent === "настройки не сохранились: диск полон");
    await p.close();
  });

  test("the mode switch sets the mode, the hints and the Russian-sites switch", async () => {
    const p = await pausedPage(undefined, "apps");
    assert.equal(await h.text(p.page, "mode-hint"), "Весь компьютер идёт через VPN. Программы ниже — напрямую.");
    assert.equal(await h.text(p.page, "list-title"), "Мимо VPN");
    await h.setAnswer(p.page, "set_settings", { hold: true });
    await p.page.click("#mode [data-mode=all]");
    assert.equal(await p.page.evaluate(() => window.__stand.count("set_settings")), 0, "the current mode does nothing");
    await p.page.click("#mode [data-mode=only]");
    await until(p.page, () => window.__stand.count("set_settings") === 1);
    assert.equal((await sentSettings(p.page))[0].mode, "only");
    assert.equal(await h.text(p.page, "mode-hint"), "Через VPN идут только программы ниже. Остальное — напрямую.");
    assert.equal(await h.text(p.page, "list-title"), "Через VPN");
    assert.equal(await p.page.evaluate(() => document.getElementById("s-ru").disabled), true);
    assert.equal(await h.text(p.page, "ru-hint"), "В этом режиме они и так идут напрямую.");
    await p.close();
  });

  test("own programs: add, the same in another letter case, remove", async () => {
    const table = h.healthyTable({ Call: { settings: { value: { ok: true, settings: h.settings({ apps: ["Telegram", "C:/Games/X/Game.EXE"] }) } } },
      methods: { Browse: { value: "telegram" } } });
    const p = await pausedPage(table, "apps");
    await until(p.page, () => document.querySelectorAll("#apps li").length === 2);
    const rows = await p.page.evaluate(() => [...document.querySelectorAll("#apps li")].map((li) => [li.querySelector(".t").textContent, (li.querySelector(".n") || {}).textContent || ""]));
    assert.deepEqual(rows, [["Telegram", ""], ["Game", "C:/Games/X/Game.EXE"]]);
    await p.page.click("#add-browse");
    await until(p.page, () => document.getElementById("toast").textContent === "Уже в списке");
    assert.equal(await p.page.evaluate(() => window.__stand.count("set_settings")), 0);
    await h.setAnswer(p.page, "Browse", { value: "" });
    await p.page.click("#add-browse");
    await h.setAnswer(p.page, "Browse", { value: "D:/Apps/Code.exe" });
    await p.page.click("#add-browse");
    await until(p.page, () => window.__stand.count("set_settings") === 1);
    assert.deepEqual((await sentSettings(p.page))[0].apps, ["Telegram", "C:/Games/X/Game.EXE", "D:/Apps/Code.exe"]);
    await until(p.page, () => document.getElementById("toast").textContent === "Code пойдёт напрямую");
    await p.page.click("#apps li:nth-child(1) .remove");
    await until(p.page, () => window.__stand.count("set_settings") === 2);
    assert.deepEqual((await sentSettings(p.page))[1].apps, ["C:/Games/X/Game.EXE"]);
    await p.close();
  });

  test("the search asks for programs at most once per 5 s and lists the first 40 matches", async () => {
    const procs = [{ name: "svchost.exe" }, { name: "System" }, { name: "Code.exe", path: "C:/VS/Code.exe" }, { name: "code.exe" },
      { name: "Telegram.exe", path: "D:/T/Telegram.exe" }, { name: "tervik.exe" }, { name: "Dwm.EXE" }, null, { name: 5 }];
    for (let i = 0; i < 60; i++) procs.push({ name: `app${String(i).padStart(2, "0")}.exe` });
    const table = h.healthyTable({ Call: { settings: { value: { ok: true, settings: h.settings({ apps: ["TELEGRAM"] }) } } },
      methods: { Processes: { value: procs } } });
    const p = await pausedPage(table, "apps");
    await p.page.fill("#picker-q", "e");
    await p.page.fill("#picker-q", "ex");
    await p.page.fill("#picker-q", "exe");
    await until(p.page, () => document.querySelectorAll("#picker-list li").length === 40);
    assert.equal(await p.page.evaluate(() => window.__stand.count("Processes")), 1);
    await p.page.fill("#picker-q", "  CODE ");
    const rows = await p.page.evaluate(() => [...document.querySelectorAll("#picker-list li")].map((li) =>
      [li.querySelector(".t").textContent, (li.querySelector(".n") || {}).textContent || "", li.querySelector(".switch").checked]));
    assert.deepEqual(rows, [["Code", "C:/VS/Code.exe", false]], "one Code, hidden system programs left out");
    await p.page.fill("#picker-q", "tele");
    assert.equal(await p.page.evaluate(() => document.querySelector("#picker-list .switch").checked), true, "case ignored");
    await p.page.fill("#picker-q", "svchost");
    assert.equal(await p.page.evaluate(() => document.querySelector("#picker-list li").textContent), "Среди запущенных нет. Запусти программу или выбери её .exe.");
    await p.page.clock.runFor(5001);
    await p.page.fill("#picker-q", "svchos");
    await until(p.page, () => window.__stand.count("Processes") === 2);
    await p.page.fill("#picker-q", "tele");
    await p.page.click("#picker-list .switch");
    await until(p.page, () => window.__stand.count("set_settings") === 1);
    assert.deepEqual((await sentSettings(p.page))[0].apps, [], "turning off removes every entry equal in any case");
    await p.close();
  });
});
