// The window as its users judge it: the font, errors that are seen whole, the banner, focus, the
// self-update switch, the program picker, and each system's own words.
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

const LINUX = { Platform: { value: { os: "linux", updates: true } } };
const table = (over, methods) => {
  const t = h.healthyTable(over);
  return Object.assign(t, methods || {});
};
async function open(t, view) {
  const p = await h.openPage(browser, srv.base, { table: t });
  await until(p.page, () => window.__stand.count("status") > 0);
  if (view) {
    await p.page.click(`[data-view=${view}]`);
    if (view === "settings" || view === "apps") await until(p.page, () => document.getElementById("s-ru").checked === true);
    if (view === "servers") await until(p.page, () => document.querySelectorAll("#servers .tile").length > 2);
  }
  return p;
}
// The element lies inside the window, above the tab bar.
const inView = (page, id) => page.evaluate((i) => {
  const r = document.getElementById(i).getBoundingClientRect();
  const bar = document.getElementById("tabs").getBoundingClientRect();
  return r.height > 0 && r.top >= 0 && r.bottom <= bar.top;
}, id);

describe("font", () => {
  test("every Oswald face the page uses loads (regular and semi-bold, Cyrillic and Latin)", async () => {
    const p = await open(table());
    const loaded = await p.page.evaluate(async () => {
      const out = {};
      for (const weight of ["400", "600"]) {
        const faces = await document.fonts.load(weight + " 14px Oswald", "Жz");
        out[weight] = faces.filter((f) => f.status === "loaded").length;
      }
      return out;
    });
    assert.deepEqual(loaded, { 400: 2, 600: 2 });
    const family = await p.page.evaluate(() => getComputedStyle(document.body).fontFamily);
    assert.ok(family.startsWith("Oswald"), family);
    await p.close();
  });
});

describe("errors are seen whole", () => {
  test("a bad replacement link: the error line comes into view", async () => {
    const long = "подписка не скачалась: адрес не найден";
    const t = table({ Call: { set_sub: { value: { ok: false, error: long } } } });
    const p = await open(t, "settings");
    await p.page.click("#sub-replace");
    await p.page.fill("#sub-link", "https://bad.example/x");
    await p.page.click("#sub-form button[type=submit]");
    await untilText(p.page, "set-err", long);
    await until(p.page, () => {
      const r = document.getElementById("set-err").getBoundingClientRect();
      return r.bottom <= document.getElementById("tabs").getBoundingClientRect().top;
    });
    assert.equal(await inView(p.page, "set-err"), true);
    await p.page.screenshot({ path: h.shotPath("settings-replace-error") });
    await p.close();
  });

  test("\"Обновить\" errors come into view too", async () => {
    const t = table({ Call: { refresh: { value: { ok: false, error: "подписка не скачалась: нет ответа вовремя" } } } });
    const p = await open(t, "settings");
    await p.page.click("#sub-refresh");
    await untilText(p.page, "set-err", "подписка не скачалась: нет ответа вовремя");
    await until(p.page, () => {
      const r = document.getElementById("set-err").getBoundingClientRect();
      return r.bottom <= document.getElementById("tabs").getBoundingClientRect().top;
    });
    await p.close();
  });

  test("an error the toast cuts also goes whole into the view's error line; a short one does not", async () => {
    const long = "программа службы закончилась с кодом 1: служба не запустилась: systemctl start tervik.service: System has not been booted with systemd";
    const cases = [["settings", "svc-off", "set-err", long, true], ["settings", "svc-off", "set-err", "отказано", false]];
    for (const [view, button, line, err, whole] of cases) {
      const p = await open(table({}, { StopService: { value: err } }), view);
      await p.page.click("#" + button);
      await until(p.page, () => !document.getElementById("toast").hidden);
      assert.equal(await toastText(p.page), "Не вышло: " + err);
      // The toast stays one line.
      const lines = await p.page.evaluate(() => {
        const t = document.getElementById("toast");
        const c = getComputedStyle(t);
        return Math.round((t.clientHeight - parseFloat(c.paddingTop) - parseFloat(c.paddingBottom)) / parseFloat(c.lineHeight));
      });
      assert.ok(lines <= 1, "toast lines: " + lines);
      assert.equal(await h.text(p.page, line), whole ? "Не вышло: " + err : "");
      if (whole) {
        await until(p.page, (i) => {
          const r = document.getElementById(i).getBoundingClientRect();
          return r.bottom <= document.getElementById("tabs").getBoundingClientRect().top;
        }, line);
        await p.page.screenshot({ path: h.shotPath("settings-cut-toast") });
      }
      await p.close();
    }
  });

  test("views without an error line of their own get one: a failed selection on the servers view", async () => {
    const err = "служба не ответила на «select»: нет ответа вовремя, а выбор сервера не сохранён; попробуй ещё раз позже";
    const p = await open(table({ Call: { select: { value: { ok: false, error: err } } } }), "servers");
    await p.page.click("#servers .tile:not(.wide):has-text('Финляндия')");
    await untilText(p.page, "srv-err", err);
    assert.equal(await inView(p.page, "srv-err"), true);
    // The next selection that works takes the old failure away.
    await h.setAnswer(p.page, "select", { value: { ok: true, status: "$status" } });
    await p.page.click("#servers .tile:not(.wide):has-text('Финляндия')");
    await untilText(p.page, "srv-err", "");
    await p.close();
  });
});

describe("the banner says each thing once", () => {
  const cases = [
    ["windows", "служба tervik не отвечает", "остановлена (код 1067)",
      "Служба tervik не отвечает. Windows: служба остановлена (код 1067). Запусти её кнопкой ниже: интернет сейчас идёт напрямую.",
      "Служба не отвечает, Windows: остановлена (код 1067)"],
    ["windows", "служба tervik не отвечает", "диспетчер служб недоступен: системная шина D-Bus не запущена",
      "Служба tervik не отвечает. Windows: диспетчер служб недоступен: системная шина D-Bus не запущена. Если интернет пропал, останови службу: он пойдёт напрямую.",
      "Служба не отвечает, Windows: диспетчер служб недоступен: системная шина D-Bus не запущена"],
    ["linux", "служба tervik не отвечает", "остановлена (код 1)",
      "Служба tervik не отвечает. Служба (systemd): остановлена (код 1). Запусти её кнопкой ниже: интернет сейчас идёт напрямую.",
      "Служба не отвечает, systemd: остановлена (код 1)"],
    ["linux", "служба не ответила на «status»: нет ответа вовремя", "запущена",
      "Служба tervik не отвечает: служба не ответила на «status»: нет ответа вовремя. Служба (systemd): запущена. Если интернет пропал, останови службу: он пойдёт напрямую.",
      "Служба не отвечает, systemd: запущена"],
    ["linux", "служба tervik не отвечает", "диспетчер служб недоступен: системная шина D-Bus не запущена",
      "Служба tervik не отвечает. systemd: диспетчер служб недоступен: системная шина D-Bus не запущена. Если интернет пропал, останови службу: он пойдёт напрямую.",
      "Служба не отвечает, systemd: диспетчер служб недоступен: системная шина D-Bus не запущена"],
  ];
  for (const [os, reason, state, banner, svcState] of cases) {
    test(`${os}: "${reason}" with "${state}"`, async () => {
      const t = table({ Call: { status: { value: { ok: false, error: reason } } } },
        { ServiceState: { value: state }, Platform: { value: { os, updates: true } } });
      const p = await open(t);
      await untilText(p.page, "svc-text", banner);
      assert.equal(await h.text(p.page, "svc-state"), svcState);
      if (os === "linux" && state.startsWith("остановлена")) await p.page.screenshot({ path: h.shotPath("home-silent-linux") });
      await p.close();
    });
  }
});

describe("focus", () => {
  test("keyboard focus on a server tile looks unlike the current tile's outline", async () => {
    const p = await open(table(), "servers");
    // The "Авто" tile is current; focus the next one from the keyboard.
    await p.page.focus("#servers .tile.wide");
    await p.page.keyboard.press("Tab");
    const look = await p.page.evaluate(() => {
      const f = document.activeElement;
      const cur = document.querySelector("#servers .tile.current");
      const s = (e) => { const c = getComputedStyle(e); return { outline: c.outlineStyle, width: c.outlineWidth, shadow: c.boxShadow }; };
      return { focusedIsTile: f.classList.contains("tile"), focusedIsCurrent: f.classList.contains("current"), focused: s(f), current: s(cur) };
    });
    assert.equal(look.focusedIsTile, true);
    assert.equal(look.focusedIsCurrent, false);
    assert.equal(look.focused.outline, "dashed");
    assert.equal(look.current.outline, "none");
    assert.notEqual(look.focused.shadow, look.current.shadow, "focus is not the current outline");
    await p.page.screenshot({ path: h.shotPath("servers-focus") });
    await p.close();
  });
});

describe("self-update switch", () => {
  const cases = [[true, false, "", true], [false, true, "В этой сборке обновления выключены.", false]];
  for (const [updates, disabled, hint, checked] of cases) {
    test(`a build with updates ${updates ? "on" : "off"}`, async () => {
      const t = table({}, { Platform: { value: { os: "linux", updates } } });
      const p = await open(t, "settings");
      const got = await p.page.evaluate(() => {
        const s = document.getElementById("s-upd"), hintEl = document.getElementById("upd-hint");
        return { disabled: s.disabled, checked: s.checked, hint: hintEl.hidden ? "" : hintEl.textContent };
      });
      assert.deepEqual(got, { disabled, checked, hint });
      if (!updates) {
        // A click changes nothing and sends nothing.
        const n = await p.page.evaluate(() => window.__stand.count("set_settings"));
        await p.page.click("#s-upd", { force: true });
        assert.equal(await p.page.evaluate(() => window.__stand.count("set_settings")), n);
        await p.page.evaluate(() => document.getElementById("s-upd").scrollIntoView());
        await p.page.screenshot({ path: h.shotPath("settings-updates-off") });
      }
      await p.close();
    });
  }
});

describe("programs", () => {
  const procs = [
    { name: "WebKitWebProcess", path: "/usr/libexec/webkit2gtk-4.1/WebKitWebProcess" },
    { name: "WebKitNetworkProcess", path: "/usr/libexec/webkit2gtk-4.1/WebKitNetworkProcess" },
    { name: "tervik", path: "/usr/bin/tervik" }, { name: "tervik-service", path: "/usr/lib/tervik/tervik-service" },
    { name: "systemd", path: "/usr/lib/systemd/systemd" }, { name: "systemd-journald" }, { name: "dbus-daemon" },
    { name: "Xvfb" }, { name: "telegram-desktop", path: "/usr/bin/telegram-desktop" }, { name: "steam", path: "/usr/bin/steam" },
    { name: "svchost.exe" }, { name: "Telegram.exe" },
  ];
  const cases = [
    ["linux", "e", ["steam", "svchost.exe", "Telegram.exe", "telegram-desktop"]],
    ["linux", "s", ["steam", "svchost.exe", "telegram-desktop"]],
    ["windows", "e", ["dbus-daemon", "steam", "systemd", "systemd-journald", "Telegram.exe", "telegram-desktop", "tervik",
      "tervik-service", "WebKitNetworkProcess", "WebKitWebProcess"]],
  ];
  for (const [os, q, want] of cases) {
    test(`${os}: the search leaves out the window's own and the system's processes ("${q}")`, async () => {
      const t = table({}, { Processes: { value: procs }, Platform: { value: { os, updates: true } } });
      const p = await open(t, "apps");
      await p.page.fill("#picker-q", q);
      await until(p.page, () => document.querySelectorAll("#picker-list li .t").length > 0);
      const got = await p.page.evaluate(() => [...document.querySelectorAll("#picker-list li .t")].map((e) => e.textContent));
      const shown = want.map((n) => n.replace(/\.exe$/i, ""));
      assert.deepEqual([...got].sort(), [...shown].sort());
      await p.close();
    });
  }

  test("a chosen file that is no program says why and adds nothing", async () => {
    const why = "«notes.txt» не программа: у файла нет права на запуск. Выбери исполняемый файл";
    const t = table({}, { Browse: { reject: why }, Platform: { value: { os: "linux", updates: true } } });
    const p = await open(t, "apps");
    const n = await p.page.evaluate(() => window.__stand.count("set_settings"));
    await p.page.click("#add-browse");
    await until(p.page, () => !document.getElementById("toast").hidden);
    assert.equal(await toastText(p.page), why);
    assert.equal(await p.page.evaluate(() => window.__stand.count("set_settings")), n, "nothing saved");
    // The toast cuts it at 440 px, so the view's error line holds it whole.
    await untilText(p.page, "apps-err", why);
    await p.page.screenshot({ path: h.shotPath("programs-not-a-program") });
    await p.close();
  });
});

describe("each system's words", () => {
  const WORDS = {
    windows: {
      "s-auto-t": "Подключаться при запуске Windows",
      "add-browse": "Выбрать .exe…",
      "off-note": "Если пропал интернет: эта кнопка или ярлык «tervik - выключить туннель» в меню Пуск. Окно можно закрыть, VPN останется.",
      apps: "Пока нет. Найди программу среди запущенных или выбери её .exe.",
      picker: "Среди запущенных нет. Запусти программу или выбери её .exe.",
      elevate: "Windows спросит права администратора",
    },
    linux: {
      "s-auto-t": "Подключаться при входе в систему",
      "add-browse": "Выбрать программу…",
      "off-note": "Если пропал интернет: эта кнопка или ярлык «tervik - выключить туннель» в меню приложений. Окно можно закрыть, VPN останется.",
      apps: "Пока нет. Найди программу среди запущенных или выбери её файл.",
      picker: "Среди запущенных нет. Запусти программу или выбери её файл.",
      elevate: "Система спросит пароль администратора",
    },
  };
  // No platform answer (an older shell, or the page outside the program) keeps the document's texts.
  const cases = [["windows", { os: "windows", updates: true }], ["linux", { os: "linux", updates: true }], ["windows", undefined],
    ["windows", { os: "plan9" }]];
  for (const [os, answer] of cases) {
    test(`${JSON.stringify(answer)} gives the ${os} texts`, async () => {
      const w = WORDS[os];
      const t = table({}, answer ? { Platform: { value: answer } } : {});
      const p = await open(t, "settings");
      for (const id of ["s-auto-t", "off-note"]) assert.equal(await h.text(p.page, id), w[id], id);
      await p.page.click("#svc-off");
      await until(p.page, () => !document.getElementById("toast").hidden);
      assert.equal(await toastText(p.page), w.elevate);
      await p.page.click("[data-view=apps]");
      await untilText(p.page, "add-browse", w["add-browse"]);
      await until(p.page, () => !!document.querySelector("#apps li.empty"));
      assert.equal(await p.page.evaluate(() => document.querySelector("#apps li.empty").textContent), w.apps);
      await p.page.fill("#picker-q", "zzz");
      await until(p.page, () => !!document.querySelector("#picker-list li.empty"));
      assert.equal(await p.page.evaluate(() => document.querySelector("#picker-list li.empty").textContent), w.picker);
      if (answer && os === "linux") {
        await p.page.click("[data-view=settings]");
        await p.page.screenshot({ path: h.shotPath("settings-linux"), fullPage: true });
      }
      assert.deepEqual(p.errors, []);
      await p.close();
    });
  }
});

describe("with Oswald at the window's narrowest and usual widths", () => {
  for (const width of [400, 440]) {
    test(`${width} px: server names and footers fit; screenshots of every view`, async () => {
      const t = table({ status: { state: "on", since: Math.floor(Date.now() / 1000) - 75, profiles: 7,
        current: { id: "a000000001", title: "🇩🇪 Германия", proto: "VLESS", ping: 48, auto: true } } }, LINUX);
      const p = await open(t);
      await p.page.setViewportSize({ width, height: 720 });
      await p.page.evaluate(() => document.fonts.ready);
      await p.page.screenshot({ path: h.shotPath(`w${width}-home`) });
      await p.page.click("[data-view=servers]");
      await until(p.page, () => document.querySelectorAll("#servers .tile").length > 2);
      const clipped = await p.page.evaluate(() => [...document.querySelectorAll("#servers .tile")].flatMap((tile) => {
        const bad = [];
        const name = tile.querySelector(".tile-name");
        if (name.scrollWidth > name.clientWidth) bad.push("name " + name.textContent);
        const foot = tile.querySelector(".tile-foot");
        if (foot) for (const e of foot.children) {
          const lh = parseFloat(getComputedStyle(e).lineHeight);
          if (e.getBoundingClientRect().height > lh * 1.5) bad.push("footer " + e.textContent);
        }
        return bad;
      }));
      assert.deepEqual(clipped, []);
      await p.page.waitForTimeout(300);
      await p.page.screenshot({ path: h.shotPath(`w${width}-servers`) });
      for (const view of ["apps", "settings"]) {
        await p.page.click(`[data-view=${view}]`);
        await until(p.page, () => document.getElementById("s-ru").checked === true);
        await p.page.waitForTimeout(300);
        await p.page.screenshot({ path: h.shotPath(`w${width}-${view}`), fullPage: true });
      }
      assert.deepEqual(p.errors, []);
      await p.close();
    });
  }
});
