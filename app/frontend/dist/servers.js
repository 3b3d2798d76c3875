// The servers view: a tile per group of the subscription, its drawer of protocols, the choice,
// the sort, the search and the measurement.
import { SEARCH_FROM, S, $, str, num, isObj, strs, el, setText, setHidden, plural, country, setFlag, toast, toastErr,
  fillErr, call } from "./core.js";
import { renderNow } from "./home.js";
import { takeSettings } from "./settings.js";

// The list as last taken: an answer that says the same (each showing of the view asks again) leaves
// the tiles as they are instead of drawing thousands of them anew.
let profilesText = "";
export function takeProfiles(profiles, groups) {
  S.profiles = Array.isArray(profiles) ? profiles.filter(isObj) : [];
  S.groups = strs(groups);
  const text = JSON.stringify([S.profiles, S.groups]);
  if (text === profilesText) return;
  profilesText = text;
  S.profilesRev++;
}

export async function loadProfiles() {
  S.loadingProfiles = true;
  renderServers();
  const r = await call("profiles");
  S.loadingProfiles = false;
  S.profilesErr = r.error || "";
  if (!r.error) takeProfiles(r.profiles, r.groups);
  renderNow();
  renderServers();
}

export function latency(v) {
  v = Math.round(num(v));
  if (v < 0) return { text: "не отвечает", cls: "bad" };
  if (v === 0) return { text: "", cls: "" };
  return { text: v + " мс", cls: v < 120 ? "good" : v < 250 ? "mid" : "bad" };
}

export function groupPing(ps) {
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
export function renderServers(force) {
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

  // A long list: the first screens at once; the rest is built off the page in parts, between which
  // the page stays responsive, and put in at once, so it is laid out once rather than once a part.
  const token = ++serversToken;
  const first = Math.min(jobs.length, 300);
  for (let i = 0; i < first; i++) jobs[i][0].append(tile(jobs[i][1], jobs[i][2]));
  if (first === jobs.length) return;
  const rest = new Map();
  const run = (from) => {
    if (token !== serversToken) return;
    const end = Math.min(jobs.length, from + 1000);
    for (let i = from; i < end; i++) {
      const [grid, g, ps] = jobs[i];
      if (!rest.has(grid)) rest.set(grid, document.createDocumentFragment());
      rest.get(grid).append(tile(g, ps));
    }
    if (end < jobs.length) setTimeout(() => run(end), 0);
    else for (const [grid, part] of rest) grid.append(part);
  };
  setTimeout(() => run(first), 0);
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

export function wireServers() {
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
  $("servers").addEventListener("click", serverAction);
  $("servers").addEventListener("keydown", serverAction);
}
