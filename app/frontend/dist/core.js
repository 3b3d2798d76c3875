// The page's shared core: its state, the helpers every view uses, the calls to the program and
// which view is shown. Each view has a script of its own; app.js starts the page.

// Start-up marks, in milliseconds since navigation began: the first status answer and the first
// frame drawn with a view in it. Printed once both are in, for the window benchmark (the shell
// passes console output on only when driven).
const marks = { origin: performance.timeOrigin, script: Math.round(performance.now()) };
export function mark(name) {
  if (marks[name] !== undefined) return;
  marks[name] = Math.round(performance.now());
  if (marks.status !== undefined && marks.view !== undefined) console.info("tervik-marks " + JSON.stringify(marks));
}

// The maker's web site: the placeholder of the setup field and the download page.
const MAKER = "https://tervik.example";
export const DOWNLOAD = MAKER + "/app/";
const FLAGS = new Set(["de", "fi", "fr", "il", "jp", "kz", "ru", "sg", "tr", "us"]);
const VIEWS = ["setup", "home", "servers", "apps", "settings", "check"];
const GAMES = ["deadlock", "cs2", "dota2"];
// The texts and rules that name the system the window runs on. The document's own texts are the
// Windows ones; a Linux window swaps them in at start (the platform comes through the bridge).
export const WORDS = {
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
export const UPDATES_OFF = "В этой сборке обновления выключены.";
export const NO_ANSWER = "служба tervik не отвечает";
// The service manager's own states; anything else it says is why it could not be asked.
export const UNIT_STATE = /^(запущена|запускается|останавливается|не установлена|остановлена|состояние)/;
// Above this many servers the servers view offers a search field.
export const SEARCH_FROM = 20;
export const collator = new Intl.Collator();

export const S = {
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
export const words = () => WORDS[S.os] || WORDS.windows;
try { S.serviceTab = window.localStorage.getItem("tervik-check") === "1"; } catch (e) { S.serviceTab = false; }

export const $ = (id) => document.getElementById(id);
export const str = (v) => (typeof v === "string" ? v : "");
export const num = (v) => (typeof v === "number" && Number.isFinite(v) ? v : 0);
export const isObj = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
export const strs = (v) => (Array.isArray(v) ? v.filter((x) => typeof x === "string") : []);
export const errText = (e) => (e && typeof e.message === "string" ? e.message : String(e));

export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null && text !== "") e.textContent = text;
  return e;
}
export function setText(id, text) {
  const e = $(id);
  if (e.textContent !== text) e.textContent = text;
}
// Texts of the service (profile names, addresses, warnings) joined with fixed separators: each
// part is its own <bdi>, so a bidi override inside one cannot reorder the parts around it. The
// element's text stays the parts joined by sep.
export function setParts(id, parts, sep) {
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
export function setHidden(e, hidden) {
  if (e.hidden !== hidden) e.hidden = hidden;
}

export function plural(n, forms) {
  const f = forms || ["профиль", "профиля", "профилей"];
  const m100 = Math.abs(n) % 100, m10 = m100 % 10;
  if (m10 === 1 && m100 !== 11) return f[0];
  if (m10 >= 2 && m10 <= 4 && (m100 < 12 || m100 > 14)) return f[1];
  return f[2];
}

export function clock(sec) {
  sec = Math.max(0, Math.floor(sec));
  const h = Math.floor(sec / 3600), m = Math.floor((sec % 3600) / 60), s = sec % 60;
  const two = (x) => String(x).padStart(2, "0");
  return h > 0 ? h + ":" + two(m) + ":" + two(s) : m + ":" + two(s);
}

export function newer(a, b) {
  const parts = (v) => {
    const p = str(v).split(".");
    return [0, 1, 2].map((i) => (/^\d+$/.test(p[i] || "") ? parseInt(p[i], 10) : 0));
  };
  const x = parts(a), y = parts(b);
  for (let i = 0; i < 3; i++) if (x[i] !== y[i]) return x[i] > y[i];
  return false;
}

export function country(title) {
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
export function setFlag(slot, code) {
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

export function appLabel(key) {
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

export function basicUses() {
  const s = S.settings;
  if (!s) return "";
  const names = bypassNames();
  if (s.mode === "only") return names.length ? "всё, кроме " + names.join(", ") : "всё, кроме выбранных программ";
  return (s.ruDirect ? ["российские сайты"] : []).concat(names).join(", ");
}

let toastTimer = 0;
export function toast(text) {
  const t = $("toast");
  t.textContent = String(text);
  t.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { t.hidden = true; }, 2800);
}

// An error line is brought into view when it gets a new text, so a failure below the fold is seen.
export function fillErr(id, text) {
  const e = $(id);
  if (e.textContent === text) return;
  e.textContent = text;
  if (text) e.scrollIntoView({ block: "nearest" });
}

const ERR_LINE = { setup: "setup-err", home: "home-err", servers: "srv-err", apps: "apps-err", settings: "set-err" };
// A failure as a toast; one too long for the toast's line also goes whole into the view's error line.
export function toastErr(text) {
  toast(text);
  const t = $("toast");
  const line = ERR_LINE[S.view];
  if (line && t.scrollWidth > t.clientWidth + 1) fillErr(line, String(text));
}

export function picture(op, value) {
  try {
    const f = window.flowPicture;
    if (f && typeof f[op] === "function") f[op](value);
  } catch (e) { /* decoration only */ }
}

export async function app(method, ...args) {
  return window.bridge.invoke(method, ...args);
}

const shownFaults = new Set();
export function call(op, extra) {
  if (!window.bridge.available) return Promise.resolve({ ok: false, error: "окно запущено не из tervik" });
  return answer(app("Call", Object.assign({ op }, extra || {})));
}

// The service's answer to a call already sent: checked, and its status put on the page.
export async function answer(sent) {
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
      onStatus(r.status);
    } catch (e) {
      const msg = "Ошибка окна: " + errText(e);
      if (!shownFaults.has(msg)) { shownFaults.add(msg); toast(msg); }
    }
  }
  return r;
}

// What showing a view starts (its loads) and what a status answer updates: set once by app.js,
// which knows every view, so that this core knows none.
let onShow = {};
let onStatus = () => {};
export function setViews(shown, status) {
  onShow = shown;
  onStatus = status;
}

export function show(name) {
  S.view = name;
  for (const v of VIEWS) setHidden($("v-" + v), v !== name);
  for (const b of $("tabs").querySelectorAll("button")) {
    if (b.dataset.view === name) b.setAttribute("aria-current", "page");
    else b.removeAttribute("aria-current");
  }
  setHidden($("tabs"), name === "setup");
  if (onShow[name]) onShow[name]();
}
