// Home: the power button, the state and the card under it, the route rows, the status poll and
// the banner of a silent service.
import { DOWNLOAD, NO_ANSWER, UNIT_STATE, S, words, $, str, num, isObj, strs, errText, el, setText, setParts, setHidden, plural,
  clock, newer, country, setFlag, basicUses, toast, toastErr, fillErr, picture, app, call, answer, mark, show } from "./core.js";
import { loadProfiles, renderServers } from "./servers.js";

// How long the page stays unseen waiting for the first status before it shows home as silent.
const FIRST_VIEW_WAIT = 1000;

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

const STATE_TEXT = { off: "Выключен", connecting: "Подключаюсь", on: "Подключён", error: "Ошибка" };

function setPower(state) {
  const p = $("power");
  if (p.dataset.state !== state) p.dataset.state = state;
  const label = state === "on" || state === "connecting" ? "Отключить" : "Подключить";
  setText("power-label", label);
  if (p.getAttribute("aria-label") !== label) p.setAttribute("aria-label", label);
}

export function render(st) {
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

export function renderNow() {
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
export function renderWhere() {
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

export async function fetchRoutes(force) {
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

// early: the first status call, sent at start beside the shell's answers.
export async function poll(early) {
  if (!S.visible || S.polling) return;
  S.polling = true;
  let r;
  try {
    r = await (early ? answer(early) : call("status"));
  } finally {
    S.polling = false;
  }
  mark("status");
  if (!isObj(r.status) && r.error) markSilent(r.error);
}

// The first view shown is the one the service's first answer asks for, so a window without a
// subscription never flashes home; a service that does not answer in time gets home's silent state.
let booting = true;
function firstView() {
  if (!booting) return;
  booting = false;
  document.documentElement.classList.remove("boot");
  // A task queued from the next animation frame runs once that frame is drawn.
  requestAnimationFrame(() => setTimeout(() => mark("view"), 0));
}
export function holdFirstView() {
  if (!booting) return;
  window.tervikHolds = true;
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

export async function serviceButton(btn, method) {
  btn.disabled = true;
  let err;
  try { err = await app(method); } catch (e) { err = errText(e); }
  btn.disabled = false;
  if (err) toastErr("Не вышло: " + err);
  else toast(words().elevate);
  setTimeout(poll, 3000);
}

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

export function wireHome() {
  $("power").addEventListener("click", power);
  $("now").addEventListener("click", () => show("servers"));
  $("svc-start").addEventListener("click", (e) => serviceButton(e.currentTarget, "StartService"));
  $("svc-stop").addEventListener("click", (e) => serviceButton(e.currentTarget, "StopService"));
}
