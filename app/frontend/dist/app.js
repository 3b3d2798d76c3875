// The window's page: state, the status poll and every view. All service data is put in as text
// (textContent, attributes), never as markup.
// A page whose script fails before it picks the first view is still shown.
setTimeout(() => document.documentElement.classList.remove("boot"), 3000);
(function () {
  "use strict";
  // Start-up marks, in milliseconds since navigation began; printed once the first status is in,
  // for the window benchmark (the shell passes console output on only when driven).
  const marks = { origin: performance.timeOrigin, script: Math.round(performance.now()) };

  // The maker's web site: the placeholder of the setup field and the download page.
  const MAKER = "https://tervik.example";
  const DOWNLOAD = MAKER + "/app/";
  const FLAGS = new Set(["de", "fi", "fr", "il", "jp", "kz", "ru", "sg", "tr", "us"]);
  const VIEWS = ["setup", "home", "servers", "apps", "settings", "check"];
  const TAP_CODE = [2, 1, 4, 3];
  const GAMES = ["deadlock", "cs2", "dota2"];
  // The texts and rules that name the system the window runs on. The document's own texts are the
  // Windows ones; a Linux window swaps them in at start (the platform comes through the bridge).
  const WORDS = {
    windows: {
      autoStart: "Подключаться при запуске Windows",
      elevate: "Windows спросит права администратора",
      manager: "Windows",
      unit: "Windows: служба ",
      browse: "Выбрать .exe…",
      noApps: "Пока нет. Найди программу среди запущенных или выбери её .exe.",
      noRunning: "Среди запущенных нет. Запусти программу или выбери её .exe.",
      offNote: "Если пропал интернет: эта кнопка или ярлык «tervik - выключить туннель» в меню Пуск. Окно можно закрыть, VPN останется.",
      hidden: new RegExp("^(svchost|system|idle|registry|smss|csrss|wininit|services|lsass|dwm|conhost|" +
        "fontdrvhost|winlogon|sihost|ctfmon|runtimebroker|dllhost|taskhostw|searchhost|startmenuexperiencehost|" +
        "textinputhost|shellexperiencehost|tervik|tervik-service)\\.exe$", "i"),
    },
    linux: {
      autoStart: "Подключаться при входе в систему",
      elevate: "Система спросит пароль администратора",
      manager: "systemd",
      unit: "Служба (systemd): ",
      browse: "Выбрать программу…",
      noApps: "Пока нет. Найди программу среди запущенных или выбери её файл.",
      noRunning: "Среди запущенных нет. Запусти программу или выбери её файл.",
      offNote: "Если пропал интернет: эта кнопка или ярлык «tervik - выключить туннель» в меню приложений. Окно можно закрыть, VPN останется.",
      // The window's own processes (WebKit's helpers among them) and the desktop's plumbing.
      hidden: new RegExp("^(tervik|tervik-service|webkit\\w*process|systemd(-[\\w-]+)?|\\(sd-pam\\)|dbus-daemon|dbus-broker|" +
        "dbus-run-session|at-spi[\\w-]*|xorg|xvfb|xwayland|pipewire[\\w-]*|wireplumber|pulseaudio|polkitd|pkexec|" +
        "gnome-shell|gnome-session[\\w-]*|gsd-[\\w-]+|xdg-[\\w-]+|gvfs[\\w-]*|dconf-service|kworker\\S*)$", "i"),
    },
  };
  const UPDATES_OFF = "В этой сборке обновления выключены.";
  const NO_ANSWER = "служба tervik не отвечает";
  // The service manager's own states; anything else it says is why it could not be asked.
  const UNIT_STATE = /^(запущена|запускается|останавливается|не установлена|остановлена|состояние)/;
  const MAX_DOTS = 64;
  // Above this many servers the servers view offers a search field.
  const SEARCH_FROM = 20;
  // How long the page stays unseen waiting for the first status before it shows home as silent.
  const FIRST_VIEW_WAIT = 1000;
  const collator = new Intl.Collator();

  const S = {
    view: "home",
    status: null,
    settings: null,
    presets: [],
    profiles: [],
    groups: [],
    profilesRev: 0,
    visible: true,
    busy: false,
    restarted: false,
    appVersion: "",
    polling: false,
    loadingProfiles: false,
    profilesErr: "",
    svcDown: "",
    openGroup: "",
    routeItems: null,
    routesAt: 0,
    routesBusy: false,
    seenOn: false,
    fleetNodes: [],
    codeStep: 0,
    serviceTab: false,
    pinging: false,
    srvSort: false,
    srvQuery: "",
    switching: "",
    running: [],
    runningAt: 0,
    os: "windows",
    updates: true,
  };
  const words = () => WORDS[S.os] || WORDS.windows;
  try { S.serviceTab = window.localStorage.getItem("tervik-check") === "1"; } catch (e) { S.serviceTab = false; }

  const $ = (id) => document.getElementById(id);
  const str = (v) => (typeof v === "string" ? v : "");
  const num = (v) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
  const isObj = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
  const strs = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === "string") : []);
  const errText = (e) => (e && typeof e.message === "string" ? e.message : String(e));

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null && text !== "") e.textContent = text;
    return e;
  }
  function setText(id, text) {
    const e = $(id);
    if (e.textContent !== text) e.textContent = text;
  }
  // Texts of the service (profile names, addresses, warnings) joined with fixed separators: each
  // part is its own <bdi>, so a bidi override inside one cannot reorder the parts around it. The
  // element's text stays the parts joined by sep.
  function setParts(id, parts, sep) {
    const e = $(id);
    const text = parts.join(sep);
    if (e.textContent === text && e.dataset.parts === String(parts.length)) return;
    const nodes = [];
    parts.forEach((part, i) => {
      if (i) nodes.push(sep);
      nodes.push(el("bdi", "", part));
    });
    e.replaceChildren(...nodes);
    e.dataset.parts = String(parts.length);
  }
  function setHidden(e, hidden) {
    if (e.hidden !== hidden) e.hidden = hidden;
  }

  // ---- shared helpers -------------------------------------------------------------------------------

  function plural(n, forms) {
    const f = forms || ["профиль", "профиля", "профилей"];
    const m100 = Math.abs(n) % 100, m10 = m100 % 10;
    if (m10 === 1 && m100 !== 11) return f[0];
    if (m10 >= 2 && m10 <= 4 && (m100 < 12 || m100 > 14)) return f[1];
    return f[2];
  }

  function clock(sec) {
    sec = Math.max(0, Math.floor(sec));
    const h = Math.floor(sec / 3600), m = Math.floor((sec % 3600) / 60), s = sec % 60;
    const two = (x) => String(x).padStart(2, "0");
    return h > 0 ? h + ":" + two(m) + ":" + two(s) : m + ":" + two(s);
  }

  function newer(a, b) {
    const parts = (v) => {
      const p = str(v).split(".");
      return [0, 1, 2].map((i) => (/^\d+$/.test(p[i] || "") ? parseInt(p[i], 10) : 0));
    };
    const x = parts(a), y = parts(b);
    for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] > y[i];
    return false;
  }

  function country(title) {
    const chars = Array.from(str(title));
    let code = "", i = 0;
    for (; i < chars.length; i++) {
      const cp = chars[i].codePointAt(0);
      if (cp < 0x1f1e6 || cp > 0x1f1ff) break;
      code += String.fromCharCode(65 + cp - 0x1f1e6);
    }
    return { code, name: chars.slice(i).join("").trim() };
  }

  function badge(slot, code) {
    slot.replaceChildren(el("span", "badge", code));
  }
  function setFlag(slot, code) {
    slot.replaceChildren();
    if (!code) return;
    const lc = code.toLowerCase();
    // Only the pictures that exist are asked for; any other code gets its letters at once.
    if (!FLAGS.has(lc)) { badge(slot, code); return; }
    const img = document.createElement("img");
    img.className = "flag";
    img.alt = code;
    img.src = "flags/" + lc + ".svg";
    slot.appendChild(img);
  }
  // A picture that fails to load becomes its letters (one listener for every flag on the page).
  document.addEventListener("error", (e) => {
    const img = e.target;
    if (img instanceof HTMLImageElement && img.classList.contains("flag") && img.parentNode) badge(img.parentNode, img.alt);
  }, true);

  function presetTitle(id) {
    const p = S.presets.find((x) => x.id === id);
    return p && str(p.title) ? p.title : id;
  }

  function appLabel(key) {
    const k = str(key);
    let name = k.slice(k.lastIndexOf("/") + 1);
    if (/\.exe$/i.test(name)) name = name.slice(0, -4);
    if (!name) name = k.replace(/\/+$/, "").split("/").pop() || k; // a folder key ends in "/"
    return { name, path: k.includes("/") ? k : "" };
  }

  function bypassNames() {
    const s = S.settings;
    if (!s) return [];
    const chosen = strs(s.presets), names = [];
    const steam = chosen.includes("steam");
    for (const id of chosen) {
      if (steam && GAMES.includes(id)) continue;
      if (id === "steam") {
        const games = chosen.filter((x) => GAMES.includes(x)).map(presetTitle);
        names.push(games.length ? "Steam + " + games.join(", ") : presetTitle("steam"));
      } else {
        names.push(presetTitle(id));
      }
    }
    for (const k of strs(s.apps)) names.push(appLabel(k).name);
    return names;
  }

  function basicUses() {
    const s = S.settings;
    if (!s) return "";
    const names = bypassNames();
    if (s.mode === "only") return names.length ? "всё, кроме " + names.join(", ") : "всё, кроме выбранных программ";
    return (s.ruDirect ? ["российские сайты"] : []).concat(names).join(", ");
  }

  let toastTimer = 0;
  function toast(text) {
    const t = $("toast");
    t.textContent = String(text);
    t.hidden = false;
    clearTimeout(toastTimer);
    toastTimer = setTimeout(() => { t.hidden = true; }, 2800);
  }

  // An error line is brought into view when it gets a new text, so a failure below the fold is seen.
  function fillErr(id, text) {
    const e = $(id);
    if (e.textContent === text) return;
    e.textContent = text;
    if (text) e.scrollIntoView({ block: "nearest" });
  }

  const ERR_LINE = { setup: "setup-err", home: "home-err", servers: "srv-err", apps: "apps-err", settings: "set-err" };
  // A failure as a toast; one too long for the toast's line also goes whole into the view's error line.
  function toastErr(text) {
    toast(text);
    const t = $("toast");
    const line = ERR_LINE[S.view];
    if (line && t.scrollWidth > t.clientWidth + 1) fillErr(line, String(text));
  }

  // The banner's text: why the service is silent, said once, and what the service manager says.
  function silentText(reason, state) {
    const head = reason.toLowerCase() === NO_ANSWER ? "Служба tervik не отвечает." : "Служба tervik не отвечает: " + reason + ".";
    if (state === undefined) return head;
    const w = words();
    const unit = UNIT_STATE.test(state) ? w.unit + state + "." : w.manager + ": " + state + ".";
    let hint;
    if (state.includes("не установлена")) hint = " Переустанови tervik с " + DOWNLOAD + ".";
    else if (state.includes("остановлена")) hint = " Запусти её кнопкой ниже: интернет сейчас идёт напрямую.";
    else hint = " Если интернет пропал, останови службу: он пойдёт напрямую.";
    return head + " " + unit + hint;
  }

  // The texts that name the system, and the self-update switch of a build without updates.
  function applyPlatform() {
    const w = words();
    setText("s-auto-t", w.autoStart);
    setText("add-browse", w.browse);
    setText("off-note", w.offNote);
    const upd = $("s-upd");
    upd.disabled = !S.updates;
    if (!S.updates) upd.checked = false;
    setText("upd-hint", S.updates ? "" : UPDATES_OFF);
    setHidden($("upd-hint"), S.updates);
  }

  function picture(op, value) {
    try {
      const f = window.flowPicture;
      if (f && typeof f[op] === "function") f[op](value);
    } catch (e) { /* decoration only */ }
  }

  async function app(method, ...args) {
    return window.bridge.invoke(method, ...args);
  }

  const shownFaults = new Set();
  function call(op, extra) {
    if (!window.bridge.available) return Promise.resolve({ ok: false, error: "окно запущено не из tervik" });
    return answer(app("Call", Object.assign({ op }, extra || {})));
  }

  // The service's answer to a call already sent: checked, and its status put on the page.
  async function answer(sent) {
    let r;
    try {
      r = await sent;
    } catch (e) {
      return { ok: false, error: errText(e) };
    }
    if (!isObj(r) || Object.keys(r).length === 0) return { ok: false, error: "пустой ответ" };
    if (r.error !== undefined && typeof r.error !== "string") r.error = String(r.error);
    if (isObj(r.status)) {
      try {
        render(r.status);
      } catch (e) {
        const msg = "Ошибка окна: " + errText(e);
        if (!shownFaults.has(msg)) { shownFaults.add(msg); toast(msg); }
      }
    }
    return r;
  }

  // ---- views ----------------------------------------------------------------------------------------

  function show(name) {
    S.view = name;
    for (const v of VIEWS) setHidden($("v-" + v), v !== name);
    for (const b of $("tabs").querySelectorAll("button")) {
      if (b.dataset.view === name) b.setAttribute("aria-current", "page");
      else b.removeAttribute("aria-current");
    }
    setHidden($("tabs"), name === "setup");
    if (name === "servers") { renderServers(true); loadProfiles(); }
    if (name === "apps" || name === "settings" || name === "home") loadSettings();
    if (name === "home") fetchRoutes(false);
    if (name === "check") loadLog();
  }

  const STATE_TEXT = { off: "Выключен", connecting: "Подключаюсь", on: "Подключён", error: "Ошибка" };

  function setPower(state) {
    const p = $("power");
    if (p.dataset.state !== state) p.dataset.state = state;
    const label = state === "on" || state === "connecting" ? "Отключить" : "Подключить";
    setText("power-label", label);
    if (p.getAttribute("aria-label") !== label) p.setAttribute("aria-label", label);
  }

  function render(st) {
    const first = S.status === null;
    S.status = st;
    if (S.svcDown) { S.svcDown = ""; setHidden($("svc"), true); }
    if (!st.hasSub) {
      if (S.view !== "setup") show("setup");
      firstView();
      return;
    }
    if (S.view === "setup") show("home");
    firstView();
    if ((first || num(st.profiles) > 0) && !S.profiles.length && !S.loadingProfiles) loadProfiles();

    const state = str(st.state) || "off";
    setPower(state);
    setText("state", STATE_TEXT[state] || state);
    const since = num(st.since);
    setText("since", state === "on" && since ? clock(Date.now() / 1000 - since) : "");
    fillErr("home-err", state === "error" ? str(st.error) : "");
    picture("tunnel", state === "on");

    const warns = strs(st.warnings);
    setParts("warn", warns, " ");
    setHidden($("warn"), !warns.join(" "));

    renderNow();
    if (state === "connecting") S.routesAt = 0;
    const on = state === "on";
    if (on && !S.seenOn) fetchRoutes(true);
    else if (S.view === "home" && state !== "connecting") fetchRoutes(false);
    S.seenOn = on;
    renderWhere();
    if (S.view === "servers") renderServers();

    const version = str(st.version);
    const upd = isObj(st.update) ? str(st.update.version) : "";
    setText("ver", "Версия " + (version || "—") + (upd ? " · доступна " + upd : ""));
    setHidden($("upd-apply"), !upd);
    const n = num(st.profiles);
    let info = n + " " + plural(n);
    const subAt = num(st.subUpdated);
    if (subAt) {
      const d = new Date(subAt * 1000);
      info += " · обновлена " + d.toLocaleDateString("ru-RU", { dateStyle: "short" }) + " " +
        d.toLocaleTimeString("ru-RU", { timeStyle: "short" });
    }
    setText("sub-info", info);
    setText("svc-state", "Служба работает, версия " + (version || "?"));

    if (!S.restarted && S.appVersion && S.appVersion !== "dev" && version && version !== "dev" &&
        newer(version, S.appVersion)) {
      S.restarted = true;
      app("Restart").catch(() => {});
    }
  }

  function renderNow() {
    const st = S.status || {};
    const card = $("now"), cc = $("now-cc");
    const cur = isObj(st.current) ? st.current : null;
    let k, title, small, code = "";
    if (st.state === "on" && cur) {
      card.dataset.on = "1";
      k = cur.auto === true ? "VPN · Авто" : "VPN";
      const c = country(cur.title);
      code = c.code;
      title = [c.name, str(cur.proto)].filter(Boolean);
      const ping = num(cur.ping);
      small = [ping > 0 ? ping + " мс" : "", str(st.exitIP)].filter(Boolean);
    } else {
      delete card.dataset.on;
      const sel = str(st.selected) || (S.settings && str(S.settings.selected)) || "auto";
      const p = sel !== "auto" ? S.profiles.find((x) => x.id === sel) : null;
      if (p) {
        k = "VPN";
        const c = country(p.title);
        code = c.code;
        title = [c.name, str(p.proto)].filter(Boolean);
        const ping = num(p.ping);
        small = ping > 0 ? [ping + " мс"] : [];
      } else {
        k = "VPN · Авто";
        title = ["Авто"];
        small = ["выберет рабочий"];
      }
    }
    setText("now-k", k);
    setParts("now-title", title.length ? title : ["—"], " · ");
    setParts("now-s", small, " · ");
    if (cc.dataset.code !== code) { cc.dataset.code = code; setFlag(cc, code); }
  }

  // Rows are rebuilt only when what they say changes, so a poll does not take the focus away.
  let whereKey = "";
  function renderWhere() {
    const items = Array.isArray(S.routeItems) ? S.routeItems.filter(isObj) : [];
    const line = (name) => items.find((i) => i.name === name);
    const rows = []; // [title, second line, view it opens, has a refresh link]
    if (S.status && S.status.state !== "on") {
      rows.push(["VPN выключен", str((line("VPN") || {}).where), "", true]);
    } else if (S.status) {
      rows.push(["VPN", str((line("Через VPN") || {}).where), "servers", true]);
      const plain = line("Ваш обычный интернет");
      const uses = basicUses();
      const second = [plain ? str(plain.where) || str(plain.result) : "", uses].filter(Boolean).join(" · ");
      rows.push(["Базовый интернет", second, uses ? "apps" : "", false]);
    }
    const key = JSON.stringify([rows, S.routesBusy]);
    if (key === whereKey) return;
    whereKey = key;
    $("where-list").replaceChildren(...rows.map(([title, second, view, refresh]) => {
      const li = el("li", "where-row" + (view ? " link" : ""));
      const txt = el("span", "txt");
      txt.append(el("span", "t", title));
      const sub = second || (S.routesBusy ? "проверяю…" : "");
      if (sub) txt.append(el("span", "n", sub));
      li.append(txt);
      if (view) {
        li.tabIndex = 0;
        li.addEventListener("click", () => show(view));
        li.addEventListener("keydown", (e) => { if (e.key === "Enter") show(view); });
      }
      if (refresh) {
        const b = el("button", "refresh", "Обновить");
        b.type = "button";
        b.disabled = S.routesBusy;
        b.addEventListener("click", (e) => { e.stopPropagation(); fetchRoutes(true); });
        li.append(b);
      }
      return li;
    }));
  }

  async function fetchRoutes(force) {
    if (S.routesBusy) return;
    if (!force && S.routesAt && Date.now() - S.routesAt < 180000) return;
    if (!window.bridge.available) return;
    S.routesBusy = true;
    renderWhere();
    const r = await call("routes");
    S.routesBusy = false;
    S.routeItems = r.error ? [{ name: "Проверка", result: r.error, ok: false }] : (Array.isArray(r.check) ? r.check : []);
    S.routesAt = Date.now();
    renderWhere();
  }

  // ---- status poll and the silent service -----------------------------------------------------------

  // early: the first status call, sent at start beside the shell's answers.
  async function poll(early) {
    if (!S.visible || S.polling) return;
    S.polling = true;
    let r;
    try {
      r = await (early ? answer(early) : call("status"));
    } finally {
      S.polling = false;
    }
    if (marks.status === undefined) {
      marks.status = Math.round(performance.now());
      console.info("tervik-marks " + JSON.stringify(marks));
    }
    if (!isObj(r.status) && r.error) markSilent(r.error);
  }

  // The first view shown is the one the service's first answer asks for, so a window without a
  // subscription never flashes home; a service that does not answer in time gets home's silent state.
  let booting = true;
  function firstView() {
    if (!booting) return;
    booting = false;
    document.documentElement.classList.remove("boot");
  }
  function holdFirstView() {
    setTimeout(() => { if (booting && S.visible) markSilent(NO_ANSWER); }, FIRST_VIEW_WAIT);
  }

  function markSilent(why) {
    const reason = why || "нет ответа";
    S.svcDown = reason;
    setText("state", "Служба не отвечает");
    setText("home-err", "");
    setText("ver", "Окно " + (S.appVersion || "?") + " · служба не отвечает");
    setText("sub-info", "служба не отвечает");
    setText("svc-state", "Служба не отвечает");
    setText("svc-text", silentText(reason));
    setHidden($("svc"), false);
    if (S.view === "setup") show("home");
    firstView();
    if (S.view === "servers") renderServers();
    app("ServiceState").then((state) => {
      if (!S.svcDown || typeof state !== "string") return;
      setText("svc-state", "Служба не отвечает, " + words().manager + ": " + state);
      setText("svc-text", silentText(S.svcDown, state));
    }, () => {});
  }

  async function serviceButton(btn, method) {
    btn.disabled = true;
    let err;
    try { err = await app(method); } catch (e) { err = errText(e); }
    btn.disabled = false;
    if (err) toastErr("Не вышло: " + err);
    else toast(words().elevate);
    setTimeout(poll, 3000);
  }

  // ---- home -----------------------------------------------------------------------------------------

  async function power() {
    if (S.busy) return;
    S.busy = true;
    const held = S.status;
    const before = held ? str(held.state) || "off" : "off";
    const was = before === "on" || before === "connecting";
    if (!was) {
      try { render(Object.assign({}, held || {}, { state: "connecting", hasSub: true })); } catch (e) { /* shown by the answer */ }
    }
    let r;
    try {
      r = await call(was ? "disconnect" : "connect");
    } finally {
      S.busy = false;
    }
    if (!isObj(r.status) && !was) {
      // No status came back: the ring must not keep turning for a connect that never started.
      if (held) S.status = held;
      setPower(before);
    }
    if (r.error) {
      if (was) {
        fillErr("home-err", "Не удалось отключиться: " + r.error +
          ". Если интернет не работает, нажми «Выключить VPN и службу» в настройках.");
        toast("Не удалось отключиться");
      } else {
        fillErr("home-err", r.error);
      }
    }
  }

  // The link carries the subscription's secret: hidden unless the person asks to see it, and hidden
  // again once it has been taken.
  function reveal(field, show) {
    const input = $(field), eye = $(field === "setup-link" ? "setup-eye" : "sub-eye");
    input.type = show ? "text" : "password";
    const label = show ? "Скрыть ссылку" : "Показать ссылку";
    eye.textContent = show ? "Скрыть" : "Показать";
    eye.setAttribute("aria-pressed", show ? "true" : "false");
    eye.setAttribute("aria-label", label);
    eye.title = label;
  }

  async function addSub(input, errId, btn) {
    const link = input.value.trim();
    if (!link) return;
    fillErr(errId, "");
    if (btn) btn.disabled = true;
    const r = await call("set_sub", { sub: link });
    if (btn) btn.disabled = false;
    if (r.error) { fillErr(errId, r.error); return; }
    input.value = "";
    reveal(input.id, false);
    setHidden($("sub-form"), true);
    takeProfiles(r.profiles, r.groups);
    S.profilesErr = "";
    const n = S.profiles.length;
    toast("Подписка добавлена: " + n + " " + plural(n));
    renderServers(true);
    show("home");
    setTimeout(loadProfiles, 40000);
  }

  // ---- log and diagnostics --------------------------------------------------------------------------

  async function loadLog() {
    const v = S.status ? str(S.status.version) : "";
    setText("log-ver", "Окно " + (S.appVersion || "—") + (v ? " · служба " + v : ""));
    setText("log", "читаю…");
    const r = await call("diag");
    if (!r.error) { setText("log", str(r.text)); return; }
    let own = "";
    try { own = str(await app("Diag")); } catch (e) { own = ""; }
    setText("log", (own ? own.replace(/\n*$/, "\n\n") : "") + "Служба не ответила: " + r.error);
  }

  async function copyDiag(btn) {
    if (!window.bridge.available) { toast("окно запущено не из tervik"); return; }
    btn.disabled = true;
    try {
      const r = await call("diag");
      let text, silent = false;
      if (!r.error) {
        text = str(r.text);
      } else {
        silent = true;
        text = str(await app("Diag")) + "\nОтвет службы на диагностику: " + r.error + "\n";
      }
      const ok = await app("Copy", text);
      btn.disabled = false;
      toast(ok !== true ? "Не получилось скопировать" : silent ? "Служба молчит, скопировал, что есть у окна" : "Скопировано");
    } catch (e) {
      btn.disabled = false;
      toast("Не получилось: " + errText(e));
    }
  }

  // ---- fleet dots and the hidden tab ----------------------------------------------------------------

  const FLEET_WORD = { ok: "в порядке", warn: "нагружен", down: "не отвечает" };

  async function fetchFleet() {
    if (!S.visible || !window.bridge.available) return;
    let nodes;
    try { nodes = await app("Fleet"); } catch (e) { return; }
    if (!Array.isArray(nodes) || nodes.length === 0) return;
    S.fleetNodes = nodes.filter(isObj).slice(0, MAX_DOTS);
    renderFleet();
  }

  function renderFleet() {
    const dots = S.fleetNodes.map((node, i) => {
      const li = el("li");
      const b = el("button", "dot");
      b.type = "button";
      const state = str(node.state);
      b.dataset.state = state;
      const place = country(node.title).name;
      const tip = str(node.name) + (place ? " · " + place : "") + (FLEET_WORD[state] ? " · " + FLEET_WORD[state] : "");
      b.dataset.tip = tip;
      b.setAttribute("aria-label", tip || String(i + 1));
      b.addEventListener("click", () => tap(i + 1));
      li.append(b);
      return li;
    });
    $("fleet").replaceChildren(...dots);
  }

  function tap(n) {
    if (n === TAP_CODE[S.codeStep]) S.codeStep++;
    else S.codeStep = n === TAP_CODE[0] ? 1 : 0;
    if (S.codeStep < TAP_CODE.length) return;
    S.codeStep = 0;
    S.serviceTab = !S.serviceTab;
    try { window.localStorage.setItem("tervik-check", S.serviceTab ? "1" : "0"); } catch (e) { /* this load only */ }
    setHidden($("tab-check"), !S.serviceTab);
    if (S.serviceTab) show("check");
    else if (S.view === "check") show("home");
  }

  function skyOf(hour) {
    if (hour >= 22 || hour < 5) return "night";
    if (hour < 9) return "dawn";
    if (hour < 17) return "day";
    if (hour < 20) return "golden";
    return "lavender";
  }
  function setSky() {
    const sky = skyOf(new Date().getHours());
    if (document.documentElement.dataset.sky !== sky) document.documentElement.dataset.sky = sky;
  }

  // ---- servers --------------------------------------------------------------------------------------

  function takeProfiles(profiles, groups) {
    S.profiles = Array.isArray(profiles) ? profiles.filter(isObj) : [];
    S.groups = strs(groups);
    S.profilesRev++;
  }

  async function loadProfiles() {
    S.loadingProfiles = true;
    renderServers();
    const r = await call("profiles");
    S.loadingProfiles = false;
    S.profilesErr = r.error || "";
    if (!r.error) takeProfiles(r.profiles, r.groups);
    renderNow();
    renderServers();
  }

  function latency(v) {
    v = Math.round(num(v));
    if (v < 0) return { text: "не отвечает", cls: "bad" };
    if (v === 0) return { text: "", cls: "" };
    return { text: v + " мс", cls: v < 120 ? "good" : v < 250 ? "mid" : "bad" };
  }

  function groupPing(ps) {
    if (ps.length === 1) return num(ps[0].ping);
    let best = 0, allBad = true;
    for (const p of ps) {
      const v = num(p.ping);
      if (v > 0 && (best === 0 || v < best)) best = v;
      if (!(v < 0)) allBad = false;
    }
    return best > 0 ? best : allBad ? -1 : 0;
  }

  // Why the service would not use a profile: the engine would refuse it or it could never work.
  const whyNot = (p) => str(p.unusable);
  const whySpan = (reason) => el("span", "why", "нельзя использовать: " + reason);

  function pingSpan(v) {
    const l = latency(v);
    return el("span", "ping" + (l.cls ? " " + l.cls : ""), l.text);
  }

  // Fastest first; not yet measured after them, then the silent, then those that cannot be used.
  // Equal ones keep the subscription's order (the sort is stable).
  function sortByLatency(groups) {
    const rank = ([, ps]) => {
      const usable = ps.filter((p) => !whyNot(p));
      if (!usable.length) return [3, 0];
      const v = groupPing(usable);
      return v > 0 ? [0, v] : v === 0 ? [1, 0] : [2, 0];
    };
    const keyed = groups.map((g) => [rank(g), g]);
    keyed.sort((a, b) => a[0][0] - b[0][0] || a[0][1] - b[0][1]);
    return keyed.map(([, g]) => g);
  }

  // The name of a profile as a person reads it: the country part of its group and its protocol.
  function profileName(id) {
    const p = S.profiles.find((x) => x.id === id);
    if (!p) return "";
    return [country(p.title).name || str(p.title), str(p.proto)].filter(Boolean).join(" · ");
  }

  let serversKey = "";
  // Clicks on tiles and drawer rows go through one listener; each element names its action by index.
  let serverActs = [];
  let serversToken = 0;
  const TILE = (() => {
    const t = el("button", "tile");
    t.type = "button";
    const head = el("span", "tile-head");
    head.append(el("span", "cc"), el("span", "tile-name"));
    const foot = el("span", "tile-foot");
    foot.append(el("span", "ping"));
    t.append(head, foot);
    return t;
  })();
  function serverAction(e) {
    if (e.type === "keydown" && e.key !== "Enter") return;
    const target = e.target instanceof Element ? e.target.closest("[data-act]") : null;
    if (e.type === "keydown" && target && target.tagName === "BUTTON") return; // buttons click on Enter themselves
    const fn = target ? serverActs[Number(target.dataset.act)] : null;
    if (fn) fn();
  }
  function renderServers(force) {
    if (S.view !== "servers") return;
    const st = S.status;
    const sel = (st && str(st.selected)) || "auto";
    const on = !!st && st.state === "on";
    const cur = on && isObj(st.current) ? st.current : null;
    const curId = cur ? str(cur.id) : "";
    // The reasons for an empty list matter only while the list is empty.
    const empty = S.profiles.length === 0;
    const key = JSON.stringify([sel, on, cur, S.profilesRev, S.openGroup, S.srvSort, S.srvQuery, S.switching,
      empty && [S.loadingProfiles, S.profilesErr, S.svcDown, !!st, st && st.hasSub, st && st.profiles]]);
    if (!force && key === serversKey) return;
    serversKey = key;

    const box = $("servers");
    const out = [];
    const acts = [];
    serverActs = acts;
    const auto = el("button", "tile wide" + (sel === "auto" ? " current" : ""));
    auto.type = "button";
    auto.append(el("span", "tile-name", "Авто"),
      el("span", "tile-sub", cur && cur.auto === true ? "сейчас " + country(cur.title).name + " · " + str(cur.proto) : "начнёт с VLESS"));
    auto.dataset.act = "0";
    acts.push(() => select("auto"));
    const autoGrid = el("div", "tiles");
    autoGrid.append(auto);
    out.push(autoGrid);

    if (!S.profiles.length) {
      setHidden($("srv-q"), true);
      let msg = "";
      if (S.svcDown) msg = "Служба не отвечает, список серверов взять неоткуда.";
      else if (S.profilesErr) msg = "Список не загрузился: " + S.profilesErr;
      else if (!st) msg = "Жду ответа службы…";
      else if (!st.hasSub) msg = "Нет подписки. Добавь ссылку на первом экране или в настройках.";
      else if (!num(st.profiles)) msg = "В подписке нет профилей, которые понимает клиент. Нажми «Обновить» в настройках; если пусто снова, ссылка не та.";
      else if (S.loadingProfiles) msg = "Загружаю список…";
      if (msg) out.push(el("p", "empty", msg));
      box.replaceChildren(...out);
      return;
    }

    const byTitle = new Map();
    for (const p of S.profiles) {
      const t = str(p.title);
      if (!byTitle.has(t)) byTitle.set(t, []);
      byTitle.get(t).push(p);
    }
    // A list without groups still shows its profiles, grouped as they come.
    const order = S.groups.length ? S.groups : Array.from(byTitle.keys());
    const sections = { machines: [], exits: [] };
    const seen = new Set();
    for (const g of order) {
      if (seen.has(g)) continue;
      seen.add(g);
      const ps = byTitle.get(g);
      if (!ps) continue;
      (ps[0].exit === true ? sections.exits : sections.machines).push([g, ps]);
    }
    const total = sections.machines.length + sections.exits.length;
    setHidden($("srv-q"), total <= SEARCH_FROM);
    const q = total > SEARCH_FROM ? S.srvQuery.trim().toLocaleLowerCase() : "";
    for (const k of ["machines", "exits"]) {
      if (q) sections[k] = sections[k].filter(([g]) => (country(g).name || g).toLocaleLowerCase().includes(q));
      if (S.srvSort) sections[k] = sortByLatency(sections[k]);
    }

    const tile = (g, ps) => {
      const c = country(g);
      const holdsCur = !!curId && ps.some((p) => p.id === curId);
      const marked = on ? holdsCur : ps.some((p) => p.id === sel);
      const open = ps.length > 1 && S.openGroup === g;
      const t = TILE.cloneNode(true);
      t.className = "tile" + (marked ? " current" : "") + (open ? " open" : "");
      const [head, foot] = t.children;
      setFlag(head.firstChild, c.code);
      const name = c.name || g || "—";
      head.lastChild.textContent = name;
      t.title = name;
      const usable = ps.filter((p) => !whyNot(p));
      if (!usable.length) {
        // Nothing in it can be used: say so and why, in place of a latency there can never be.
        t.classList.add("unusable");
        foot.replaceChildren(whySpan(whyNot(ps[0])));
        t.title = name + ". Нельзя использовать: " + whyNot(ps[0]);
      } else {
        let ping = groupPing(usable);
        if (holdsCur && num(cur.ping) > 0) ping = num(cur.ping);
        const l = latency(ping);
        if (l.cls) foot.firstChild.className = "ping " + l.cls;
        if (l.text) foot.firstChild.textContent = l.text;
      }
      if (ps.length > 1) {
        foot.append(el("span", "count", ps.length + " " + plural(ps.length, ["протокол", "протокола", "протоколов"])));
        t.setAttribute("aria-expanded", open ? "true" : "false");
      }
      if (S.switching && ps.some((p) => p.id === S.switching)) {
        t.classList.add("switching");
        foot.replaceChildren(el("span", "ping", "Переподключаюсь…"));
      }
      // Screen readers get the whole tile in one phrase: the name, then what its foot says.
      const said = [name].concat(Array.from(foot.children, (e) => e.textContent).filter(Boolean));
      t.setAttribute("aria-label", said.join(", "));
      t.dataset.act = String(acts.length);
      acts.push(ps.length === 1 ? () => select(ps[0].id) : () => {
        S.openGroup = S.openGroup === g ? "" : g;
        renderServers(true);
      });
      return t;
    };
    const drawer = (ps) => {
      const ul = el("ul", "list drawer");
      for (const p of ps) {
        const li = el("li", "drawer-row" + (p.id === sel ? " hl" : "") + (whyNot(p) ? " unusable" : ""));
        li.tabIndex = 0;
        li.append(el("span", "t", str(p.proto) || str(p.scheme) || "—"));
        if (curId && p.id === curId) li.append(el("span", "tag", "сейчас"));
        li.append(whyNot(p) ? whySpan(whyNot(p)) : pingSpan(p.ping));
        li.dataset.act = String(acts.length);
        acts.push(() => select(p.id));
        ul.append(li);
      }
      return ul;
    };
    const jobs = [];
    const section = (title, groups) => {
      if (!groups.length) return;
      const grid = el("div", "tiles");
      out.push(el("h2", "section", title), grid);
      for (const [g, ps] of groups) jobs.push([grid, g, ps]);
      const opened = groups.find(([g, ps]) => ps.length > 1 && S.openGroup === g);
      if (opened) out.push(drawer(opened[1]));
    };
    section("Машины", sections.machines);
    section("Страны выхода", sections.exits);
    if (q && !sections.machines.length && !sections.exits.length) out.push(el("p", "empty", "Нет серверов, в названии которых есть «" + S.srvQuery.trim() + "»."));
    box.replaceChildren(...out);

    // A long list is drawn in parts: the first screens at once, the rest between frames.
    const token = ++serversToken;
    const run = (from, count) => {
      const end = Math.min(jobs.length, from + count);
      for (let i = from; i < end; i++) jobs[i][0].append(tile(jobs[i][1], jobs[i][2]));
      if (end < jobs.length) setTimeout(() => { if (token === serversToken) run(end, 1000); }, 0);
    };
    run(0, 300);
  }

  // While connected the service answers a new choice only after it has reconnected, which takes
  // seconds: the progress is shown as the click lands, and a choice that did not come up is said
  // where it was made.
  async function select(id) {
    if (S.switching) return;
    const wasOn = !!S.status && S.status.state === "on";
    const switching = wasOn && id !== (str(S.status.selected) || "auto");
    if (switching) {
      S.switching = id;
      fillErr("srv-err", "");
      note("Переподключаюсь…");
      toast("Переподключаюсь…");
      renderServers(true);
    }
    let r;
    try {
      r = await call("select", { id });
    } finally {
      S.switching = "";
      note("");
    }
    if (r.error) {
      toastErr(r.error);
      if (switching) fillErr("srv-err", "Не переключилось: " + r.error);
    } else {
      fillErr("srv-err", "");
      if (isObj(r.settings)) takeSettings(r.settings);
      if (S.settings) S.settings.selected = id;
      if (S.status) S.status.selected = id;
      const st = isObj(r.status) ? r.status : null;
      if (switching && st && st.state === "error") {
        const what = id === "auto" ? "«Авто»" : "«" + (profileName(id) || id) + "»";
        const why = str(st.error);
        fillErr("srv-err", "Не подключилось через " + what + (why ? ": " + why : "") + ". Выбери другой сервер.");
      }
    }
    renderNow();
    renderServers(true);
  }

  function note(text) {
    setText("srv-note", text);
    setHidden($("srv-note"), !text);
  }

  async function measure() {
    if (S.pinging) return;
    S.pinging = true;
    const b = $("ping");
    b.disabled = true;
    b.textContent = "Замеряю…";
    const r = await call("ping");
    S.pinging = false;
    b.disabled = false;
    b.textContent = "Замерить";
    if (r.error) { toastErr(r.error); return; }
    fillErr("srv-err", "");
    takeProfiles(Array.isArray(r.profiles) ? r.profiles : S.profiles, Array.isArray(r.groups) ? r.groups : S.groups);
    renderServers(true);
    renderNow();
  }

  // ---- programs and settings ------------------------------------------------------------------------

  function takeSettings(s) {
    s.apps = strs(s.apps);
    s.presets = strs(s.presets);
    S.settings = s;
    renderSettings();
    renderWhere();
    renderNow();
  }

  async function loadSettings() {
    if (!S.presets.length) {
      const r = await call("presets");
      if (!r.error && Array.isArray(r.presets)) S.presets = r.presets.filter((p) => isObj(p) && typeof p.id === "string");
    }
    const r = await call("settings");
    if (r.error || !isObj(r.settings)) return;
    takeSettings(r.settings);
  }

  async function save() {
    S.routesAt = 0;
    const r = await call("set_settings", { settings: S.settings });
    if (r.error) toastErr(r.error);
    else {
      fillErr("apps-err", "");
      if (isObj(r.settings)) takeSettings(r.settings);
    }
    await loadSettings();
    return r;
  }

  function switchRow(title, note, checked, onChange) {
    const li = el("li");
    const label = el("label", "sw-row");
    const txt = el("span", "txt");
    txt.append(el("span", "t", title));
    if (note) txt.append(el("span", "n", note));
    const box = el("input", "switch");
    box.type = "checkbox";
    box.checked = checked;
    box.addEventListener("change", () => onChange(box.checked));
    label.append(txt, box);
    li.append(label);
    return li;
  }

  function renderSettings() {
    const s = S.settings;
    if (!s) return;
    const only = s.mode === "only";
    for (const b of $("mode").querySelectorAll("button")) {
      b.setAttribute("aria-pressed", b.dataset.mode === (only ? "only" : "all") ? "true" : "false");
    }
    setText("mode-hint", only ? "Через VPN идут только программы ниже. Остальное — напрямую." : "Весь компьютер идёт через VPN. Программы ниже — напрямую.");
    setText("list-title", only ? "Через VPN" : "Мимо VPN");
    $("s-ru").disabled = only;
    setText("ru-hint", only ? "В этом режиме они и так идут напрямую." : "Сайты .ru, .рф и российские адреса идут напрямую.");
    $("s-ru").checked = s.ruDirect === true;
    $("s-dns").checked = s.dnsGuard === true;
    $("s-auto").checked = s.autoConnect === true;
    $("s-upd").checked = s.autoUpdate === true && S.updates;

    $("presets").replaceChildren(...S.presets.map((p) =>
      switchRow(str(p.title) || p.id, str(p.note), s.presets.includes(p.id), (v) => togglePreset(p, v))));

    const apps = s.apps.map((k, i) => {
      const lbl = appLabel(k);
      const li = el("li", "app-row");
      const txt = el("span", "txt");
      txt.append(el("span", "t", lbl.name));
      if (lbl.path) txt.append(el("span", "n", lbl.path));
      const x = el("button", "remove", "×");
      x.type = "button";
      x.title = "Убрать";
      x.setAttribute("aria-label", "Убрать");
      x.addEventListener("click", () => {
        S.settings.apps.splice(i, 1);
        changed();
      });
      li.append(txt, x);
      return li;
    });
    if (!apps.length) apps.push(el("li", "empty", words().noApps));
    $("apps").replaceChildren(...apps);
    renderPicker();
  }

  function changed() {
    renderSettings();
    renderWhere();
    return save();
  }

  function togglePreset(p, on) {
    const s = S.settings;
    if (on) {
      if (!s.presets.includes(p.id)) s.presets.push(p.id);
      let added = false;
      for (const need of strs(p.needs)) {
        if (!s.presets.includes(need)) { s.presets.push(need); added = true; }
      }
      if (added) toast(str(p.title) + " работает только вместе со Steam: Steam включён тоже");
    } else {
      s.presets = s.presets.filter((x) => x !== p.id);
      const gone = S.presets.filter((q) => s.presets.includes(q.id) && strs(q.needs).includes(p.id));
      s.presets = s.presets.filter((x) => !gone.some((q) => q.id === x));
      if (gone.length) toast("Выключены вместе со Steam: " + gone.map((q) => str(q.title) || q.id).join(", "));
    }
    changed();
  }

  async function addApp(raw) {
    const key = str(raw).trim();
    if (!key || !S.settings) return;
    const lc = key.toLowerCase();
    if (S.settings.apps.some((a) => a.toLowerCase() === lc)) { toast("Уже в списке"); return; }
    S.settings.apps.push(key);
    const only = S.settings.mode === "only";
    const r = await changed();
    if (!r.error) toast(appLabel(key).name + (only ? " пойдёт через VPN" : " пойдёт напрямую"));
  }

  function removeApp(key) {
    if (!S.settings) return;
    const lc = key.toLowerCase();
    S.settings.apps = S.settings.apps.filter((a) => a.toLowerCase() !== lc);
    changed();
  }

  async function refreshRunning() {
    if (S.runningAt && Date.now() - S.runningAt < 5000) return;
    S.runningAt = Date.now();
    let list;
    try { list = await app("Processes"); } catch (e) { list = []; }
    const seen = new Set(), out = [];
    for (const p of Array.isArray(list) ? list : []) {
      if (!isObj(p) || typeof p.name !== "string" || !p.name) continue;
      const lc = p.name.toLowerCase();
      if (seen.has(lc) || words().hidden.test(p.name)) continue;
      seen.add(lc);
      out.push({ name: p.name, path: str(p.path) });
    }
    out.sort((a, b) => collator.compare(a.name, b.name));
    S.running = out;
  }

  function renderPicker() {
    const q = $("picker-q").value.trim().toLowerCase();
    const list = $("picker-list");
    if (!q) { list.replaceChildren(); return; }
    const hits = [];
    for (const p of S.running) {
      if (p.name.toLowerCase().includes(q)) {
        hits.push(p);
        if (hits.length === 40) break;
      }
    }
    if (!hits.length) {
      list.replaceChildren(el("li", "empty", words().noRunning));
      return;
    }
    const apps = S.settings ? S.settings.apps.map((a) => a.toLowerCase()) : [];
    list.replaceChildren(...hits.map((p) => {
      const key = p.name.replace(/\.exe$/i, "");
      return switchRow(key, p.path, apps.includes(key.toLowerCase()), (v) => (v ? addApp(key) : removeApp(key)));
    }));
  }

  function pickerInput() {
    renderPicker();
    refreshRunning().then(renderPicker);
  }

  // ---- wiring ---------------------------------------------------------------------------------------

  function wire() {
    for (const b of $("tabs").querySelectorAll("button")) b.addEventListener("click", () => show(b.dataset.view));
    $("power").addEventListener("click", power);
    $("now").addEventListener("click", () => show("servers"));
    $("setup-form").addEventListener("submit", (e) => {
      e.preventDefault();
      addSub($("setup-link"), "setup-err", e.target.querySelector("button[type=submit]"));
    });
    $("sub-form").addEventListener("submit", (e) => {
      e.preventDefault();
      addSub($("sub-link"), "set-err", e.target.querySelector("button[type=submit]"));
    });
    $("sub-replace").addEventListener("click", () => {
      const f = $("sub-form");
      f.hidden = !f.hidden;
      if (f.hidden) reveal("sub-link", false);
      else $("sub-link").focus();
    });
    $("sub-refresh").addEventListener("click", async (e) => {
      const b = e.currentTarget;
      b.disabled = true;
      const r = await call("refresh");
      b.disabled = false;
      if (r.error) { fillErr("set-err", r.error); return; }
      setText("set-err", "");
      toast("Подписка обновлена");
      loadProfiles();
    });
    $("upd-check").addEventListener("click", async (e) => {
      const b = e.currentTarget;
      b.disabled = true;
      const r = await call("update_check");
      b.disabled = false;
      const v = isObj(r.status) && isObj(r.status.update) ? str(r.status.update.version) : "";
      if (r.error) toastErr(r.error);
      else toast(v ? "Есть версия " + v : "Последняя версия");
    });
    $("upd-apply").addEventListener("click", async (e) => {
      const b = e.currentTarget;
      b.disabled = true;
      b.textContent = "Скачиваю…";
      const r = await call("update_apply");
      b.textContent = "Обновить";
      b.disabled = false;
      if (r.error) toastErr(r.error);
      else toast("Ставлю обновление, окно перезапустится");
    });
    $("svc-start").addEventListener("click", (e) => serviceButton(e.currentTarget, "StartService"));
    $("svc-stop").addEventListener("click", (e) => serviceButton(e.currentTarget, "StopService"));
    $("svc-off").addEventListener("click", (e) => serviceButton(e.currentTarget, "StopService"));
    $("svc-diag").addEventListener("click", (e) => copyDiag(e.currentTarget));
    $("diag").addEventListener("click", (e) => copyDiag(e.currentTarget));
    $("ping").addEventListener("click", measure);
    $("srv-sort").addEventListener("click", (e) => {
      S.srvSort = !S.srvSort;
      e.currentTarget.setAttribute("aria-pressed", S.srvSort ? "true" : "false");
      renderServers(true);
    });
    $("srv-q").addEventListener("input", (e) => {
      S.srvQuery = e.target.value;
      renderServers(true);
    });
    for (const [eye, field] of [["setup-eye", "setup-link"], ["sub-eye", "sub-link"]]) {
      $(eye).addEventListener("click", () => reveal(field, $(field).type === "password"));
    }
    $("servers").addEventListener("click", serverAction);
    $("servers").addEventListener("keydown", serverAction);

    for (const b of $("mode").querySelectorAll("button")) {
      b.addEventListener("click", () => {
        const s = S.settings;
        if (!s || s.mode === b.dataset.mode) return;
        s.mode = b.dataset.mode;
        changed();
      });
    }
    const switches = { "s-ru": "ruDirect", "s-dns": "dnsGuard", "s-auto": "autoConnect", "s-upd": "autoUpdate" };
    for (const [id, field] of Object.entries(switches)) {
      $(id).addEventListener("change", (e) => {
        if (!S.settings) { e.target.checked = !e.target.checked; return; }
        S.settings[field] = e.target.checked;
        S.routesAt = 0;
        changed();
      });
    }
    $("picker-q").addEventListener("focus", pickerInput);
    $("picker-q").addEventListener("input", pickerInput);
    $("add-browse").addEventListener("click", async () => {
      let key = "";
      // A refused file comes back as the reason it was refused.
      try { key = str(await app("Browse")); } catch (e) { toastErr(errText(e)); return; }
      addApp(key);
    });

    document.addEventListener("keydown", (e) => {
      const k = e.key;
      if (k === "F5" || (e.ctrlKey && (k === "r" || k === "R" || e.code === "KeyR"))) e.preventDefault();
    });
    document.addEventListener("contextmenu", (e) => {
      const t = e.target;
      if (!(t instanceof Element) || !t.closest("input, textarea")) e.preventDefault();
    });

    window.bridge.on("visible", (v) => {
      S.visible = v === true;
      // The hour's sky first, so that a picture drawn on showing is drawn once, in its colour.
      if (S.visible) setSky();
      picture("visible", S.visible);
      if (S.visible) {
        if (booting) holdFirstView();
        poll();
        fetchFleet();
      }
    });
  }

  async function start() {
    wire();
    setSky();
    setInterval(setSky, 60000);
    setHidden($("tab-check"), !S.serviceTab);
    fetchFleet();
    setInterval(fetchFleet, 30000);
    // The first status goes out with the shell's three answers, each a trip of its own; it is put
    // on the page only after them, once the platform's words are in.
    const early = window.bridge.available ? app("Call", { op: "status" }) : null;
    if (early) early.catch(() => {});
    holdFirstView();
    const [plat, rel, ver] = await Promise.allSettled([app("Platform"), app("Relaunched"), app("Version")]);
    // Without an answer (outside the program, or an older shell) the document's own texts stay.
    const p = plat.status === "fulfilled" ? plat.value : null;
    if (isObj(p)) {
      if (typeof p.os === "string" && Object.hasOwn(WORDS, p.os)) S.os = p.os;
      if (p.updates === false) S.updates = false;
    }
    applyPlatform();
    show("home");
    if (rel.status === "fulfilled" && rel.value === true) S.restarted = true;
    S.appVersion = ver.status === "fulfilled" ? str(ver.value) : "dev";
    poll(early);
    setInterval(poll, 1500);
    setInterval(() => {
      const st = S.status;
      if (!S.visible || !st || st.state !== "on" || !num(st.since) || S.svcDown) return;
      setText("since", clock(Date.now() / 1000 - num(st.since)));
    }, 1000);
  }

  // Seams for the page tests: the pure helpers, and render and show for timing them.
  window.tervikPage = { plural, clock, newer, country, appLabel, skyOf, latency, groupPing, basicUses, render, show, words: WORDS };

  start();
})();
