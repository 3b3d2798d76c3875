// The frame and the home view: status rendering, the poll, the silent service, restarts, the power button,
// the first run, the tap sequence and the page opened outside the program.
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

// A page on a paused fake clock, a little after load, with the first status rendered.
async function pausedPage(table) {
  const p = await h.openPage(browser, srv.base, { clock: T0, table });
  await p.page.clock.pauseAt(T0 + 1000);
  await until(p.page, () => window.__stand.count("status") > 0);
  return p;
}
async function nextPoll(page, answer) {
  const before = await page.evaluate(() => window.__stand.count("status"));
  if (answer) await h.setAnswer(page, "status", answer);
  await page.clock.runFor(1500);
  await until(page, (n) => window.__stand.count("status") > n, before);
}

describe("status rendering", () => {
  test("each state sets the button, the state line and the error line", async () => {
    const p = await pausedPage();
    const cases = [
      [{ state: "off" }, "off", "Выключен", "Подключить", ""],
      [{ state: "connecting" }, "connecting", "Подключаюсь", "Отключить", ""],
      [{ state: "on" }, "on", "Подключён", "Отключить", ""],
      [{ state: "error", error: "ядро не запустилось: нет файла" }, "error", "Ошибка", "Подключить", "ядро не запустилось: нет файла"],
      [{ state: "on", error: "старая ошибка" }, "on", "Подключён", "Отключить", ""],
      [{ state: "sleeping" }, "sleeping", "sleeping", "Подключить", ""],
      [{ state: undefined }, "off", "Выключен", "Подключить", ""],
      [{ state: 7 }, "off", "Выключен", "Подключить", ""],
    ];
    for (const [over, dataState, line, label, err] of cases) {
      await nextPoll(p.page, { value: { ok: true, status: h.status(over) } });
      const got = await p.page.evaluate(() => ({
        data: document.getElementById("power").dataset.state,
        line: document.getElementById("state").textContent,
        label: document.getElementById("power-label").textContent,
        aria: document.getElementById("power").getAttribute("aria-label"),
        err: document.getElementById("home-err").textContent,
      }));
      assert.deepEqual(got, { data: dataState, line, label, aria: label, err }, JSON.stringify(over));
    }
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test("the duration line reads the clock of now minus since, only while on", async () => {
    const p = await pausedPage();
    const cases = [[59, "on", "0:59"], [3600, "on", "1:00:00"], [-30, "on", "0:00"], [null, "on", ""], [59, "off", ""]];
    for (const [ago, state, want] of cases) {
      // Showing the window polls at once, at the paused clock's present moment.
      const at = await p.page.evaluate(() => Date.now());
      const since = ago === null ? undefined : Math.floor(at / 1000) - ago;
      await h.setAnswer(p.page, "status", { value: { ok: true, status: h.status({ state, since }) } });
      const n = await p.page.evaluate(() => window.__stand.count("status"));
      await p.page.evaluate(() => window.tervikEvent("visible", true));
      await until(p.page, (k) => window.__stand.count("status") > k, n);
      assert.equal(await h.text(p.page, "since"), want, `${ago} s, ${state}`);
    }
    await p.close();
  });

  test("sub-info, ver and svc-state follow the status", async () => {
    const p = await pausedPage();
    const cases = [
      [{ profiles: 1, version: "1.4.0" }, "1 профиль", "Версия 1.4.0", "Служба работает, версия 1.4.0", true],
      [{ profiles: 22, version: "", update: { version: "1.5.0" } }, "22 профиля", "Версия — · доступна 1.5.0", "Служба работает, версия ?", false],
      [{ profiles: 5, subUpdated: Date.UTC(2026, 11, 20, 17, 25) / 1000 }, "5 профилей · обновлена 20.12.2026 20:25", "Версия 1.4.0", "Служба работает, версия 1.4.0", true],
    ];
    for (const [over, info, ver, svcState, updHidden] of cases) {
      await nextPoll(p.page, { value: { ok: true, status: h.status(over) } });
      assert.equal(await h.text(p.page, "sub-info"), info);
      assert.equal(await h.text(p.page, "ver"), ver);
      assert.equal(await h.text(p.page, "svc-state"), svcState);
      assert.equal(await p.page.evaluate(() => document.getElementById("upd-apply").hidden), updHidden);
    }
    await p.close();
  });

  test("warnings fill the warning line, which hides when there are none", async () => {
    const p = await pausedPage();
    await nextPoll(p.page, { value: { ok: true, status: h.status({ warnings: ["Включён другой туннель: wg0.", "Запущен другой клиент: v2rayN.exe."] }) } });
    assert.equal(await h.text(p.page, "warn"), "Включён другой туннель: wg0. Запущен другой клиент: v2rayN.exe.");
    assert.equal(await h.shown(p.page, "warn"), true);
    await nextPoll(p.page, { value: { ok: true, status: h.status({ warnings: "not a list" }) } });
    assert.equal(await h.shown(p.page, "warn"), false);
    await p.close();
  });

  test("the card under the button shows the current profile or the selection", async () => {
    const cur = { id: "a000000002", title: "🇩🇪 Германия", proto: "Hysteria", ping: 61, auto: true };
    const cases = [
      [{ state: "on", current: cur, exitIP: "203.0.113.7" }, { on: "1", k: "VPN · Авто", title: "Германия · Hysteria", s: "61 мс · 203.0.113.7", flag: "de" }],
      [{ state: "on", current: { ...cur, auto: false, ping: 0 } }, { on: "1", k: "VPN", title: "Германия · Hysteria", s: "", flag: "de" }],
      [{ state: "on", current: { id: "x", proto: "VLESS", ping: 0, auto: false } }, { on: "1", k: "VPN", title: "VLESS", s: "", flag: "" }],
      [{ state: "off", selected: "a000000003" }, { on: "", k: "VPN", title: "Финляндия · VLESS", s: "140 мс", flag: "fi" }],
      [{ state: "off", selected: "gone" }, { on: "", k: "VPN · Авто", title: "Авто", s: "выберет рабочий", flag: "" }],
      [{ state: "off", selected: "auto" }, { on: "", k: "VPN · Авто", title: "Авто", s: "выберет рабочий", flag: "" }],
    ];
    const p = await pausedPage();
    for (const [over, want] of cases) {
      await nextPoll(p.page, { value: { ok: true, status: h.status(over) } });
      const got = await p.page.evaluate(() => {
        const img = document.querySelector("#now-cc img");
        return { on: document.getElementById("now").dataset.on || "", k: document.getElementById("now-k").textContent,
          title: document.getElementById("now-title").textContent, s: document.getElementById("now-s").textContent,
          flag: img ? img.getAttribute("src").replace("flags/", "").replace(".svg", "") : "" };
      });
      assert.deepEqual(got, want, JSON.stringify(over));
    }
    await p.close();
  });
});

describe("route lines", () => {
  test("while connected with no route check yet: проверяю… during the fetch, empty after a failed one", async () => {
    const table = h.healthyTable({ status: { state: "on" }, Call: { routes: { hold: true } } });
    const p = await pausedPage(table);
    await until(p.page, () => window.__stand.held.some((x) => x.key === "routes"));
    const rows = () => p.page.evaluate(() => [...document.querySelectorAll("#where-list li")].map((li) => [
      li.querySelector(".t").textContent, (li.querySelector(".n") || {}).textContent || "", !!(li.querySelector(".refresh") || {}).disabled]));
    const during = await rows();
    assert.deepEqual(during[0], ["VPN", "проверяю…", true]);
    assert.equal(during[1][0], "Базовый интернет");
    assert.equal(during[1][1], "российские сайты, Steam + Deadlock");
    await p.page.evaluate(() => window.__stand.release("routes", { ok: false, error: "служба не ответила на «routes»: таймаут", status: null }));
    await until(p.page, () => !document.querySelector("#where-list .refresh").disabled);
    const afterFail = await rows();
    assert.deepEqual(afterFail[0], ["VPN", "", false]);
    await p.close();
  });

  test("connected rows take the places of the check and open their views", async () => {
    const check = [{ name: "Через VPN", result: "ok", ok: true, where: "Германия, Франкфурт" },
      { name: "Ваш обычный интернет", result: "198.51.100.4", ok: true }];
    const table = h.healthyTable({ status: { state: "on" }, Call: { routes: { value: { ok: true, check } } } });
    const p = await pausedPage(table);
    await until(p.page, () => document.querySelectorAll("#where-list li").length === 2 &&
      document.querySelector("#where-list li .n").textContent === "Германия, Франкфурт");
    assert.equal(await p.page.evaluate(() => document.querySelectorAll("#where-list li")[1].querySelector(".n").textContent),
      "198.51.100.4 · российские сайты, Steam + Deadlock");
    await p.page.click("#where-list li:nth-child(2)");
    assert.equal(await h.shown(p.page, "v-apps"), true);
    await p.page.click("[data-view=home]");
    await p.page.click("#where-list li:nth-child(1)");
    assert.equal(await h.shown(p.page, "v-servers"), true);
    await p.close();
  });

  test("the first status that says on fetches the check at once; later ones keep it for three minutes", async () => {
    const p = await pausedPage();
    const routes = () => p.page.evaluate(() => window.__stand.count("routes"));
    const n0 = await routes();
    await nextPoll(p.page, { value: { ok: true, status: h.status({ state: "connecting" }) } });
    await nextPoll(p.page, { value: { ok: true, status: h.status({ state: "on" }) } });
    await until(p.page, (n) => window.__stand.count("routes") === n + 1, n0);
    await nextPoll(p.page);
    await nextPoll(p.page);
    assert.equal(await routes(), n0 + 1, "fresh lines are not fetched again");
    await p.page.clock.runFor(180000);
    await until(p.page, (n) => window.__stand.count("routes") === n + 2, n0);
    await p.close();
  });
});

describe("the silent service", () => {
  const hints = [
    ["остановлена (код 1067)", " Запусти её кнопкой ниже: интернет сейчас идёт напрямую."],
    ["не установлена", " Переустанови tervik с https://tervik.example/app/."],
    ["запускается", " Если интернет пропал, останови службу: он пойдёт напрямую."],
  ];
  for (const [state, hint] of hints) {
    test(`banner within 1.5 s + 3 s, hint for "${state}", hidden again on return`, async () => {
      const p = await pausedPage();
      await h.setAnswer(p.page, "ServiceState", { value: state });
      // The pipe layer gives up after its 3-second connect limit.
      await h.setAnswer(p.page, "status", { value: { ok: false, error: "служба tervik не отвечает" }, delay: 3000 });
      await p.page.clock.runFor(1500 + 3000);
      await until(p.page, () => !document.getElementById("svc").hidden);
      // The pipe's own "служба tervik не отвечает" is said once, not twice.
      const banner = "Служба tervik не отвечает. Windows: служба " + state + "." + hint;
      await untilText(p.page, "svc-text", banner);
      assert.equal(await h.text(p.page, "state"), "Служба не отвечает");
      assert.equal(await h.text(p.page, "svc-state"), "Служба не отвечает, Windows: " + state);
      assert.equal(await h.text(p.page, "ver"), "Окно 1.4.0 · служба не отвечает");
      assert.equal(await h.text(p.page, "sub-info"), "служба не отвечает");
      await h.setAnswer(p.page, "status", { value: { ok: true, status: h.status() } });
      await p.page.clock.runFor(3000);
      await until(p.page, () => document.getElementById("svc").hidden);
      assert.equal(await h.text(p.page, "state"), "Выключен");
      await p.close();
    });
  }

  test("one poll at a time: a slow status is not asked again while it runs", async () => {
    const p = await pausedPage();
    await h.setAnswer(p.page, "status", { hold: true });
    const n0 = await p.page.evaluate(() => window.__stand.count("status"));
    await p.page.clock.runFor(1500 * 5);
    assert.equal(await p.page.evaluate(() => window.__stand.count("status")), n0 + 1);
    await p.page.evaluate(() => window.__stand.release("status", { ok: true, status: null }));
    await p.page.clock.runFor(1500);
    await until(p.page, (n) => window.__stand.count("status") === n + 2, n0);
    await p.close();
  });

  test("a hidden window polls nothing; showing it polls at once", async () => {
    const p = await pausedPage();
    await p.page.evaluate(() => window.tervikEvent("visible", false));
    const n0 = await p.page.evaluate(() => window.__stand.calls.length);
    await p.page.clock.runFor(60000);
    assert.equal(await p.page.evaluate(() => window.__stand.calls.length), n0, "no requests while hidden");
    await p.page.evaluate(() => window.tervikEvent("visible", true));
    const after = await h.calls(p.page);
    assert.ok(after.slice(n0).some((c) => c.op === "status"), "status asked");
    assert.ok(after.slice(n0).some((c) => c.method === "Fleet"), "fleet asked");
    await p.close();
  });

  test("service buttons: disabled until the answer, then a toast and a poll 3 s later", async () => {
    const cases = [["svc-start", "StartService", "", "Windows спросит права администратора"],
      ["svc-stop", "StopService", "отказано пользователем", "Не вышло: отказано пользователем"],
      ["svc-off", "StopService", "", "Windows спросит права администратора"]];
    const p = await pausedPage();
    await h.setAnswer(p.page, "status", { value: { ok: false, error: "служба tervik не отвечает" } });
    await p.page.clock.runFor(1500);
    for (const [id, method, answer, toast] of cases) {
      await h.setAnswer(p.page, method, { hold: true });
      await p.page.evaluate((i) => document.getElementById(i).click(), id);
      assert.equal(await p.page.evaluate((i) => document.getElementById(i).disabled, id), true);
      await p.page.evaluate(([m, a]) => window.__stand.release(m, a), [method, answer]);
      await until(p.page, (i) => !document.getElementById(i).disabled, id);
      assert.equal(await toastText(p.page), toast);
      const n = await p.page.evaluate(() => window.__stand.count("status"));
      await p.page.clock.runFor(3000);
      assert.ok(await p.page.evaluate(() => window.__stand.count("status")) > n);
    }
    await p.close();
  });
});

describe("restart after a service update", () => {
  const cases = [
    ["1.9.9", "1.10.0", false, 1],
    ["1.9.9", "1.10.0", true, 0],
    ["dev", "1.10.0", false, 0],
    ["1.9.9", "dev", false, 0],
    ["1.10.0", "1.9.9", false, 0],
    ["1.10.0", "1.10.0", false, 0],
    ["", "1.10.0", false, 0],
  ];
  for (const [win, svc, relaunched, want] of cases) {
    test(`window ${win || "(none)"}, service ${svc}, relaunched ${relaunched}: ${want} restart`, async () => {
      const table = h.healthyTable({ status: { version: svc }, methods: { Version: { value: win }, Relaunched: { value: relaunched } } });
      const p = await pausedPage(table);
      await p.page.clock.runFor(1500 * 4);
      assert.equal(await p.page.evaluate(() => window.__stand.count("Restart")), want);
      await p.close();
    });
  }
});

describe("the power button", () => {
  test("a double click sends one connect; the ring turns before the answer", async () => {
    const table = h.healthyTable({ Call: { connect: { hold: true } } });
    const p = await pausedPage(table);
    await p.page.dblclick("#power");
    await p.page.click("#power");
    assert.equal(await p.page.evaluate(() => window.__stand.count("connect")), 1);
    assert.equal(await p.page.evaluate(() => window.__stand.count("disconnect")), 0);
    assert.equal(await p.page.evaluate(() => document.getElementById("power").dataset.state), "connecting");
    assert.equal(await h.text(p.page, "power-label"), "Отключить");
    await h.setAnswer(p.page, "status", { value: { ok: true, status: h.status({ state: "on" }) } });
    await p.page.evaluate((st) => window.__stand.release("connect", { ok: true, status: st }), h.status({ state: "on" }));
    await until(p.page, () => document.getElementById("power").dataset.state === "on");
    await p.page.click("#power");
    await until(p.page, () => window.__stand.count("disconnect") === 1);
    await p.close();
  });

  test("failures: a failed disconnect explains the way out; a failed connect shows its error", async () => {
    const table = h.healthyTable({ status: { state: "on" }, Call: { disconnect: { value: { ok: false, error: "ядро не закрылось" } } } });
    const p = await pausedPage(table);
    await p.page.click("#power");
    await untilText(p.page, "home-err", "Не удалось отключиться: ядро не закрылось. Если интернет не работает, нажми «Выключить VPN и службу» в настройках.");
    assert.equal(await toastText(p.page), "Не удалось отключиться");
    await h.setAnswer(p.page, "status", { value: { ok: true, status: h.status() } });
    await h.setAnswer(p.page, "connect", { value: { ok: false, error: "служба tervik не отвечает" } });
    await p.page.clock.runFor(1500);
    await until(p.page, () => document.getElementById("power").dataset.state === "off");
    await p.page.click("#power");
    await untilText(p.page, "home-err", "служба tervik не отвечает");
    assert.equal(await p.page.evaluate(() => document.getElementById("power").dataset.state), "off", "no status came back: the ring stops");
    await p.close();
  });
});

describe("the first view", () => {
  const held = () => document.documentElement.classList.contains("boot") && getComputedStyle(document.body).visibility === "hidden";
  const seen = (id) => { const e = document.getElementById(id); return !e.hidden && getComputedStyle(e).visibility === "visible"; };
  // Nothing is drawn until the first status says which view is right; then that view is the first one seen.
  for (const [name, answer, view, banner] of [
    ["no subscription", { ok: true, status: h.status({ hasSub: false, profiles: 0 }) }, "v-setup", false],
    ["a subscription", { ok: true, status: h.status() }, "v-home", false],
    ["a refused pipe", { ok: false, error: "служба tervik не отвечает" }, "v-home", true],
  ]) {
    test(`${name}: unseen until the first status, then ${view}`, async () => {
      const table = h.healthyTable({ Call: { status: { hold: true } } });
      const p = await h.openPage(browser, srv.base, { clock: T0, table });
      await p.page.clock.pauseAt(T0 + 500);
      await until(p.page, () => window.__stand.count("status") > 0 && window.__stand.count("Version") > 0);
      assert.ok(await p.page.evaluate(held), "held while the status is out");
      await p.page.screenshot({ path: h.shotPath("first-" + view + "-held") });
      await p.page.evaluate((a) => window.__stand.release("status", a), answer);
      await until(p.page, (id) => !document.documentElement.classList.contains("boot") && !document.getElementById(id).hidden, view);
      assert.equal(await p.page.evaluate(seen, view), true);
      for (const other of ["v-setup", "v-home"].filter((v) => v !== view)) assert.equal(await p.page.evaluate(seen, other), false, other);
      assert.equal(await p.page.evaluate(seen, "svc"), banner, "banner");
      await p.page.screenshot({ path: h.shotPath("first-" + view + (banner ? "-silent" : "")) });
      assert.deepEqual(p.errors, []);
      await p.close();
    });
  }

  test("a service that does not answer: home's silent state after a second, the right view once it answers", async () => {
    const table = h.healthyTable({ status: { hasSub: false, profiles: 0 } });
    table.Call.status = { hold: true };
    const p = await h.openPage(browser, srv.base, { clock: T0, table });
    await p.page.clock.pauseAt(T0 + 500);
    await until(p.page, () => window.__stand.count("status") > 0);
    assert.ok(await p.page.evaluate(held));
    // The script ran before the clock was paused, so its wait is over a second later.
    await p.page.clock.runFor(1000);
    await until(p.page, () => !document.documentElement.classList.contains("boot"));
    assert.equal(await p.page.evaluate(seen, "v-home"), true);
    assert.equal(await h.text(p.page, "state"), "Служба не отвечает");
    await untilText(p.page, "svc-text", "Служба tervik не отвечает. Windows: служба запущена. Если интернет пропал, останови службу: он пойдёт напрямую.");
    await p.page.screenshot({ path: h.shotPath("first-no-answer") });
    await p.page.evaluate(() => window.__stand.release("status", { ok: true, status: { state: "off", hasSub: false, profiles: 0, version: "1.4.0" } }));
    await until(p.page, () => !document.getElementById("v-setup").hidden);
    assert.equal(await p.page.evaluate(seen, "svc"), false);
    assert.equal(await p.page.evaluate(seen, "v-home"), false);
    await p.close();
  });

  test("a window started hidden, with a service that does not answer, stays unseen until shown, then home's silent state", async () => {
    const p = await h.openPage(browser, srv.base, { clock: T0, table: h.healthyTable({ Call: { status: { hold: true } } }) });
    await p.page.evaluate(() => window.tervikEvent("visible", false));
    await p.page.clock.pauseAt(T0 + 500);
    await p.page.clock.runFor(5000);
    assert.ok(await p.page.evaluate(held), "nothing shown while hidden");
    await p.page.evaluate(() => window.tervikEvent("visible", true));
    assert.ok(await p.page.evaluate(held), "held for the bound once shown");
    await p.page.clock.runFor(1000);
    await until(p.page, () => !document.documentElement.classList.contains("boot"));
    assert.equal(await p.page.evaluate(seen, "svc"), true);
    assert.equal(await h.text(p.page, "state"), "Служба не отвечает");
    await p.close();
  });

  // A script that stops at start (no bridge) and one that never runs (a view's script missing).
  for (const missing of ["bridge.js", "servers.js"]) {
    test(`a page without ${missing} is shown all the same`, async () => {
      const p = await h.openPage(browser, srv.base, { clock: T0, block: [missing] });
      await p.page.clock.pauseAt(T0 + 500);
      assert.ok(await p.page.evaluate(held));
      await p.page.clock.runFor(3000);
      await until(p.page, () => getComputedStyle(document.body).visibility === "visible");
      await p.close();
    });
  }
});

describe("first run", () => {
  test("without a subscription the setup view shows, the tab bar hides, the poll goes on; a link leads home", async () => {
    const table = h.healthyTable({ status: { hasSub: false, profiles: 0 },
      Call: { set_sub: { value: { ok: true, status: h.status({ profiles: 7 }), profiles: h.PROFILES, groups: h.GROUPS } } } });
    const p = await pausedPage(table);
    await until(p.page, () => !document.getElementById("v-setup").hidden);
    assert.equal(await h.shown(p.page, "tabs"), false);
    assert.equal(await h.shown(p.page, "v-home"), false);
    const n = await p.page.evaluate(() => window.__stand.count("status"));
    await p.page.clock.runFor(3000);
    assert.ok(await p.page.evaluate(() => window.__stand.count("status")) >= n + 2, "poll goes on");
    await p.page.click("#setup-form button[type=submit]");
    assert.equal(await p.page.evaluate(() => window.__stand.count("set_sub")), 0, "an empty link does nothing");
    await h.setAnswer(p.page, "status", { value: { ok: true, status: h.status({ profiles: 7 }) } });
    await p.page.fill("#setup-link", "  https://sub.example/abc  ");
    await p.page.press("#setup-link", "Enter");
    await until(p.page, () => !document.getElementById("v-home").hidden);
    const sent = (await h.calls(p.page, "set_sub"))[0].args[0];
    assert.equal(sent.sub, "https://sub.example/abc");
    assert.equal(await toastText(p.page), "Подписка добавлена: 7 профилей");
    assert.equal(await p.page.inputValue("#setup-link"), "");
    assert.equal(await h.shown(p.page, "tabs"), true);
    const before = await p.page.evaluate(() => window.__stand.count("profiles"));
    await p.page.clock.runFor(40000);
    assert.ok(await p.page.evaluate(() => window.__stand.count("profiles")) > before, "profiles asked again after 40 s");
    await p.close();
  });

  test("a refused link stays in the field with the error under it", async () => {
    const table = h.healthyTable({ status: { hasSub: false, profiles: 0 },
      Call: { set_sub: { value: { ok: false, error: "подписка не скачалась: 404" } } } });
    const p = await pausedPage(table);
    await until(p.page, () => !document.getElementById("v-setup").hidden);
    await p.page.fill("#setup-link", "https://sub.example/bad");
    await p.page.click("#setup-form button[type=submit]");
    await untilText(p.page, "setup-err", "подписка не скачалась: 404");
    assert.equal(await p.page.inputValue("#setup-link"), "https://sub.example/bad");
    await p.close();
  });
});

describe("the hidden service tab", () => {
  const cases = [
    [[2, 1, 4, 3], true],
    [[2, 1, 3, 2, 1, 4, 3], true],
    [[2, 1, 2, 1, 4, 3], true],
    [[2, 2, 1, 4, 3], true],
    [[2, 1, 4, 1, 3], false],
    [[1, 2, 1, 4], false],
    [[2, 1, 4, 3, 2, 1, 4, 3], false],
  ];
  for (const [taps, want] of cases) {
    test(`taps ${taps.join(",")} leave the tab ${want ? "shown" : "hidden"}`, async () => {
      const p = await pausedPage();
      await until(p.page, () => document.querySelectorAll("#fleet .dot").length === 4);
      for (const n of taps) await p.page.click(`#fleet li:nth-child(${n}) .dot`);
      assert.equal(await h.shown(p.page, "tab-check"), want);
      assert.equal(await h.shown(p.page, "v-check"), want);
      const stored = await p.page.evaluate(() => localStorage.getItem("tervik-check"));
      if (want) assert.equal(stored, "1");
      if (want) {
        await p.page.reload();
        await until(p.page, () => !document.getElementById("tab-check").hidden);
      }
      await p.close();
    });
  }

  test("the dots carry their state and a tooltip", async () => {
    const p = await pausedPage();
    await until(p.page, () => document.querySelectorAll("#fleet .dot").length === 4);
    const dots = await p.page.evaluate(() => [...document.querySelectorAll("#fleet .dot")].map((d) => [d.dataset.state, d.dataset.tip]));
    assert.deepEqual(dots, [["ok", "m1 · Германия · в порядке"], ["ok", "m2 · в порядке"], ["warn", "m3 · Финляндия · нагружен"], ["down", "m4 · не отвечает"]]);
    await h.setAnswer(p.page, "Fleet", { value: [] });
    await p.page.clock.runFor(30000);
    assert.equal(await p.page.evaluate(() => document.querySelectorAll("#fleet .dot").length), 4, "an empty answer keeps the dots");
    await p.close();
  });
});

describe("the log view and the diagnostics", () => {
  test("copying: the report, or the window's own text when the service is silent", async () => {
    const cases = [
      [{ value: { ok: true, text: "отчёт службы" } }, true, "отчёт службы", "Скопировано"],
      [{ value: { ok: false, error: "служба tervik не отвечает" } }, true,
        "tervik: окно 1.4.0, Windows 10.0.19045\n\nОтвет службы на диагностику: служба tervik не отвечает\n", "Служба молчит, скопировал, что есть у окна"],
      [{ value: { ok: true, text: "отчёт службы" } }, false, "отчёт службы", "Не получилось скопировать"],
    ];
    const p = await pausedPage();
    for (const [diag, copied, want, toast] of cases) {
      await h.setAnswer(p.page, "diag", diag);
      await h.setAnswer(p.page, "Copy", { value: copied });
      await p.page.evaluate(() => document.getElementById("svc-diag").click());
      await until(p.page, () => !document.getElementById("svc-diag").disabled && !document.getElementById("toast").hidden);
      const sent = (await h.calls(p.page, "Copy")).pop().args[0];
      assert.equal(sent, want);
      assert.equal(await toastText(p.page), toast);
      await p.page.clock.runFor(3000);
    }
    await p.close();
  });

  test("the log shows the report, or the window's text with the service's error", async () => {
    const table = h.healthyTable({ Call: { diag: { value: { ok: false, error: "таймаут" } } } });
    const p = await pausedPage(table);
    await p.page.evaluate(() => window.tervikPage.show("check"));
    await untilText(p.page, "log", "tervik: окно 1.4.0, Windows 10.0.19045\n\nСлужба не ответила: таймаут");
    assert.equal(await h.text(p.page, "log-ver"), "Окно 1.4.0 · служба 1.4.0");
    await p.close();
  });
});

describe("outside the program", () => {
  test("without the bridge the page says so, stays usable and asks nothing", async () => {
    const p = await h.openPage(browser, srv.base, { bridge: false });
    await until(p.page, () => !document.getElementById("svc").hidden);
    assert.equal(await h.text(p.page, "svc-text"), "Служба tervik не отвечает: окно запущено не из tervik.");
    assert.equal(await h.text(p.page, "ver"), "Окно dev · служба не отвечает");
    await p.page.click("#svc-diag");
    assert.equal(await toastText(p.page), "окно запущено не из tervik");
    await p.page.click("[data-view=servers]");
    assert.equal(await p.page.evaluate(() => document.querySelector("#servers .empty").textContent), "Служба не отвечает, список серверов взять неоткуда.");
    await p.page.click("[data-view=home]");
    await p.page.click("#power");
    await untilText(p.page, "home-err", "окно запущено не из tervik");
    assert.deepEqual(p.errors, []);
    assert.deepEqual(p.outside, []);
    await p.close();
  });
});

describe("bad input", () => {
  test("a bidi override in a service text reorders nothing around it", async () => {
    const rlo = "\u202E";
    const table = h.healthyTable({
      status: { state: "on", exitIP: "203.0.113.9", current: { id: "x1", title: "🇳🇱 Нид" + rlo + "ABC", proto: "Hysteria", ping: 42, auto: false },
        warnings: ["Запущен другой клиент: v" + rlo + "xyz.exe.", "Второе предупреждение."] },
    });
    const p = await pausedPage(table);
    await until(p.page, () => document.getElementById("now-title").textContent.includes("Hysteria"));
    // Where each piece of text is drawn: the pieces must stand left to right as they were joined.
    const lefts = await p.page.evaluate((pieces) => {
      const out = {};
      for (const [id, words] of Object.entries(pieces)) {
        const walker = document.createTreeWalker(document.getElementById(id), NodeFilter.SHOW_TEXT);
        for (let n = walker.nextNode(); n; n = walker.nextNode()) {
          for (const w of words) {
            const at = n.data.indexOf(w);
            if (at < 0) continue;
            const r = document.createRange();
            r.setStart(n, at);
            r.setEnd(n, at + w.length);
            out[w] = r.getBoundingClientRect().left;
          }
        }
      }
      return out;
    }, { "now-title": ["Нид", " · ", "Hysteria"], "now-s": ["42 мс", "203.0.113.9"], warn: ["Запущен", "Второе"] });
    assert.ok(lefts["Нид"] < lefts[" · "] && lefts[" · "] < lefts["Hysteria"], JSON.stringify(lefts));
    assert.ok(lefts["42 мс"] < lefts["203.0.113.9"], JSON.stringify(lefts));
    assert.ok(lefts["Запущен"] < lefts["Второе"], JSON.stringify(lefts));
    // The texts themselves are what the service sent.
    assert.equal(await h.text(p.page, "now-title"), "Нид" + rlo + "ABC · Hysteria");
    assert.equal(await h.text(p.page, "warn"), "Запущен другой клиент: v" + rlo + "xyz.exe. Второе предупреждение.");
    await p.page.screenshot({ path: h.shotPath("home-bidi") });
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test("odd answers leave the page usable and never show markup", async () => {
    const evil = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';
    const profiles = [
      { id: "e1", title: evil, proto: "<b>VLESS</b>", ping: 10, exit: false },
      { id: "e2", title: "🇽🇽 Нигде", proto: "VLESS", ping: "fast" },
      { id: "e3", title: "🇽🇽 Нигде", proto: null, scheme: "ss", ping: -1 },
      null, 7, "text",
    ];
    const table = h.healthyTable({
      status: { state: "on", current: { id: "e1", title: evil, proto: "<i>x</i>", ping: 5, auto: false }, warnings: [evil] },
      Call: { profiles: { value: { ok: true, profiles, groups: [evil, "🇽🇽 Нигде", 5, null] } },
        routes: { value: { ok: true, check: [{ name: "Через VPN", where: evil }, null, "x"] } } },
      methods: { Fleet: { value: [{ name: evil, state: "<b>", title: evil }, null, "x"] } },
    });
    const p = await pausedPage(table);
    await until(p.page, () => document.getElementById("now-title").textContent.includes("<img"));
    await p.page.click("[data-view=servers]");
    await until(p.page, () => document.querySelectorAll("#servers .tile").length === 3);
    const markup = await p.page.evaluate(() => ({
      pwned: window.__pwned,
      imgs: [...document.querySelectorAll("img")].map((i) => i.getAttribute("src")),
      scripts: [...document.querySelectorAll("script")].map((s) => s.getAttribute("src")),
      bold: document.querySelectorAll("main b, main i, header b").length,
      badge: [...document.querySelectorAll("#servers .badge")].map((b) => b.textContent),
    }));
    assert.equal(markup.pwned, undefined);
    assert.ok(markup.imgs.every((s) => /^flags\/[a-z]+\.svg$/.test(s)), markup.imgs.join());
    assert.deepEqual(markup.scripts, ["bridge.js", "boot.js", "flow.js", "app.js"], "only the page's own scripts");
    assert.equal(markup.bold, 0);
    assert.deepEqual(markup.badge, ["XX"]);
    assert.ok((await h.text(p.page, "warn")).startsWith("<img"));
    await p.page.click("#servers .tile:nth-child(2)");
    const drawer = await p.page.evaluate(() => [...document.querySelectorAll(".drawer li")].map((li) => li.textContent));
    assert.equal(drawer.length, 2);
    // Missing fields, wrong types and empty answers.
    const odd = [{ value: { ok: true, status: { hasSub: true } } }, { value: { ok: true, status: "on" } }, { value: null },
      { value: {} }, { value: { ok: true, status: { hasSub: true, state: "on", current: "x", since: "yesterday", profiles: "many" } } }];
    for (const a of odd) await nextPoll(p.page, a);
    await nextPoll(p.page, { value: { ok: true, status: h.status() } });
    await untilText(p.page, "state", "Выключен");
    assert.deepEqual(p.errors, []);
    await p.close();
  });

  test("an answer of null is the error пустой ответ", async () => {
    const p = await pausedPage();
    await nextPoll(p.page, { value: null });
    await until(p.page, () => !document.getElementById("svc").hidden);
    assert.ok((await h.text(p.page, "svc-text")).startsWith("Служба tervik не отвечает: пустой ответ."));
    await p.close();
  });

  test("a fault while rendering is shown once as a toast and the page goes on", async () => {
    const p = await pausedPage();
    await p.page.evaluate(() => { window.flowPicture = { tunnel() { throw new Error("boom"); } }; });
    // flowPicture faults are swallowed; a fault in the page itself (a getter that throws) is shown.
    await nextPoll(p.page, { value: { ok: true, status: h.status({ state: "on" }) } });
    assert.deepEqual(p.errors, []);
    await p.page.evaluate(() => {
      const bad = { hasSub: true, get state() { throw new Error("сломано"); } };
      window.__stand.table.Call.status = { hold: true };
      window.__badStatus = bad;
    });
    await p.page.clock.runFor(1500);
    await p.page.evaluate(() => {
      const h = window.__stand.held.find((x) => x.key === "status");
      window.__stand.held.splice(window.__stand.held.indexOf(h), 1);
      h.resolve({ ok: true, status: window.__badStatus });
    });
    await until(p.page, () => document.getElementById("toast").textContent === "Ошибка окна: сломано");
    await p.close();
  });
});

describe("the bridge", () => {
  test("a shell that answers through tervikReply works like one that returns promises", async () => {
    const table = h.healthyTable({ status: { state: "on", current: { id: "a000000001", title: "🇩🇪 Германия", proto: "VLESS", ping: 9, auto: false } },
      methods: { callbackReplies: true, Diag: { reject: "нет доступа" } } });
    const p = await pausedPage(table);
    await untilText(p.page, "state", "Подключён");
    await untilText(p.page, "now-title", "Германия · VLESS");
    await h.setAnswer(p.page, "diag", { value: { ok: false, error: "таймаут" } });
    await p.page.evaluate(() => window.tervikPage.show("check"));
    await untilText(p.page, "log", "Служба не ответила: таймаут");
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

describe("the bridge over WebView2", () => {
  test("chrome.webview messages carry calls, answers, refusals and events", async () => {
    const table = h.healthyTable({ status: { state: "on", current: { id: "a000000001", title: "🇩🇪 Германия", proto: "VLESS", ping: 9, auto: false } },
      methods: { webview2: true } });
    const p = await pausedPage(table);
    await untilText(p.page, "state", "Подключён");
    await untilText(p.page, "now-title", "Германия · VLESS");
    assert.equal(await p.page.evaluate(() => window.bridge.available), true);
    await h.setAnswer(p.page, "Diag", { reject: "нет доступа" });
    const refused = await p.page.evaluate(() => window.bridge.invoke("Diag").then(() => "", (e) => e.message));
    assert.equal(refused, "нет доступа");
    // The window hidden: the page stops its poll until it is shown again.
    await p.page.evaluate(() => window.__stand.hostEvent("visible", false));
    const before = await p.page.evaluate(() => window.__stand.count("status"));
    await p.page.clock.runFor(6000);
    assert.equal(await p.page.evaluate(() => window.__stand.count("status")), before);
    await p.page.evaluate(() => window.__stand.hostEvent("visible", true));
    await until(p.page, (n) => window.__stand.count("status") > n, before);
    assert.deepEqual(p.errors, []);
    await p.close();
  });
});

describe("settings buttons", () => {
  const cases = [
    ["upd-check", "update_check", { ok: true, status: h.status({ update: { version: "1.5.0" } }) }, "Есть версия 1.5.0", ""],
    ["upd-check", "update_check", { ok: true, status: h.status() }, "Последняя версия", ""],
    ["upd-check", "update_check", { ok: false, error: "сервер обновлений ответил 503" }, "сервер обновлений ответил 503", ""],
    ["upd-apply", "update_apply", { ok: true, status: h.status({ update: { version: "1.5.0" } }) }, "Ставлю обновление, окно перезапустится", ""],
    ["sub-refresh", "refresh", { ok: true, status: h.status() }, "Подписка обновлена", ""],
    ["sub-refresh", "refresh", { ok: false, error: "нет подписки" }, "", "нет подписки"],
  ];
  for (const [id, op, answer, toast, err] of cases) {
    test(`${id}: ${toast || err}`, async () => {
      const table = h.healthyTable({ status: { update: { version: "1.5.0" } }, Call: { [op]: { hold: true } } });
      const p = await pausedPage(table);
      await p.page.click("[data-view=settings]");
      const label = await h.text(p.page, id);
      await p.page.click("#" + id);
      assert.equal(await p.page.evaluate((i) => document.getElementById(i).disabled, id), true);
      if (id === "upd-apply") assert.equal(await h.text(p.page, id), "Скачиваю…");
      await p.page.evaluate(([o, a]) => window.__stand.release(o, a), [op, answer]);
      await until(p.page, (i) => !document.getElementById(i).disabled, id);
      assert.equal(await h.text(p.page, id), label);
      assert.equal(await toastText(p.page), toast);
      assert.equal(await h.text(p.page, "set-err"), err);
      await p.close();
    });
  }

  test("Заменить opens the form; a new link replaces the subscription", async () => {
    const table = h.healthyTable({ Call: { set_sub: { value: { ok: true, status: "$status", profiles: h.PROFILES.slice(0, 2), groups: h.GROUPS } } } });
    const p = await pausedPage(table);
    await p.page.click("[data-view=settings]");
    await p.page.click("#sub-replace");
    assert.equal(await h.shown(p.page, "sub-form"), true);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "sub-link");
    await p.page.fill("#sub-link", "https://sub.example/new");
    await p.page.click("#sub-form button[type=submit]");
    await until(p.page, () => !document.getElementById("v-home").hidden);
    assert.equal(await toastText(p.page), "Подписка добавлена: 2 профиля");
    assert.equal(await h.shown(p.page, "sub-form"), false);
    await p.close();
  });
});

describe("the link field", () => {
  // The link carries the subscription's secret: hidden until asked, hidden again once taken.
  const state = (page, field) => page.evaluate((f) => {
    const eye = document.getElementById(f === "setup-link" ? "setup-eye" : "sub-eye");
    return [document.getElementById(f).type, eye.getAttribute("aria-pressed"), eye.getAttribute("aria-label"), eye.textContent];
  }, field);
  const HIDDEN = ["password", "false", "Показать ссылку", "Показать"];
  const SHOWN = ["text", "true", "Скрыть ссылку", "Скрыть"];

  test("the first-run field shows what was pasted on request and hides it again once it is taken", async () => {
    const table = h.healthyTable({ status: { hasSub: false, profiles: 0 },
      Call: { set_sub: { value: { ok: false, error: "подписка не скачалась: 404" } } } });
    const p = await pausedPage(table);
    await until(p.page, () => !document.getElementById("v-setup").hidden);
    assert.deepEqual(await state(p.page, "setup-link"), HIDDEN);
    await p.page.fill("#setup-link", "https://sub.example/abc");
    await p.page.click("#setup-eye");
    assert.deepEqual(await state(p.page, "setup-link"), SHOWN);
    assert.equal(await p.page.inputValue("#setup-link"), "https://sub.example/abc");
    for (const w of [400, 440]) {
      await p.page.setViewportSize({ width: w, height: 720 });
      await p.page.screenshot({ path: h.shotPath(`setup-link-shown-${w}`) });
    }
    // A refused link stays as the person left it, shown.
    await p.page.click("#setup-form button[type=submit]");
    await untilText(p.page, "setup-err", "подписка не скачалась: 404");
    assert.deepEqual(await state(p.page, "setup-link"), SHOWN);
    await p.page.click("#setup-eye");
    assert.deepEqual(await state(p.page, "setup-link"), HIDDEN);
    await p.page.click("#setup-eye");
    await h.setAnswer(p.page, "set_sub", { value: { ok: true, status: h.status({ profiles: 7 }), profiles: h.PROFILES, groups: h.GROUPS } });
    await h.setAnswer(p.page, "status", { value: { ok: true, status: h.status({ profiles: 7 }) } });
    await p.page.click("#setup-form button[type=submit]");
    await until(p.page, () => !document.getElementById("v-home").hidden);
    assert.deepEqual(await state(p.page, "setup-link"), HIDDEN);
    await p.close();
  });

  test("the replacement field: shown on request, hidden when the form closes", async () => {
    const p = await pausedPage();
    await p.page.click("[data-view=settings]");
    await p.page.click("#sub-replace");
    assert.deepEqual(await state(p.page, "sub-link"), HIDDEN);
    await p.page.fill("#sub-link", "https://sub.example/new");
    await p.page.click("#sub-eye");
    assert.deepEqual(await state(p.page, "sub-link"), SHOWN);
    await p.page.screenshot({ path: h.shotPath("settings-link-shown") });
    await p.page.click("#sub-replace");
    await p.page.click("#sub-replace");
    assert.deepEqual(await state(p.page, "sub-link"), HIDDEN);
    await p.close();
  });
});

describe("page rules", () => {
  test("no reload keys; no context menu except over fields", async () => {
    const p = await pausedPage();
    const keys = [["F5", false, true], ["r", true, true], ["R", true, true], ["к", true, false], ["r", false, false], ["F6", false, false]];
    for (const [key, ctrl, blocked] of keys) {
      const prevented = await p.page.evaluate(([k, c]) => {
        const e = new KeyboardEvent("keydown", { key: k, ctrlKey: c, bubbles: true, cancelable: true });
        document.body.dispatchEvent(e);
        return e.defaultPrevented;
      }, [key, ctrl]);
      assert.equal(prevented, blocked, `${ctrl ? "Ctrl+" : ""}${key}`);
    }
    const menu = (sel) => p.page.evaluate((s) => {
      const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true });
      document.querySelector(s).dispatchEvent(e);
      return e.defaultPrevented;
    }, sel);
    assert.equal(await menu("#power"), true);
    assert.equal(await menu("#setup-link"), false);
    await p.close();
  });
});

describe("polls keep the user's place", () => {
  test("a focused route link or server tile keeps the focus across polls that change nothing", async () => {
    const p = await pausedPage();
    await until(p.page, () => !!document.querySelector("#where-list .refresh:not(:disabled)"));
    await p.page.focus("#where-list .refresh");
    await nextPoll(p.page);
    await nextPoll(p.page);
    assert.equal(await p.page.evaluate(() => document.activeElement.className), "refresh");
    await p.page.click("[data-view=servers]");
    await until(p.page, () => document.querySelectorAll("#servers .tile").length > 3);
    await p.page.focus("#servers .tile:nth-child(2)");
    await nextPoll(p.page);
    await nextPoll(p.page);
    assert.equal(await p.page.evaluate(() => document.activeElement.closest("#servers") !== null), true);
    await p.close();
  });
});
