// The programs view: the mode, the presets, the user's own programs and the search among running ones.
import { S, words, $, str, isObj, strs, errText, el, setText, appLabel, toast, toastErr, app, collator } from "./core.js";
import { changed } from "./settings.js";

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

export function renderApps() {
  const s = S.settings;
  if (!s) return;
  const only = s.mode === "only";
  for (const b of $("mode").querySelectorAll("button")) {
    b.setAttribute("aria-pressed", b.dataset.mode === (only ? "only" : "all") ? "true" : "false");
  }
  setText("mode-hint", only ? "Через VPN идут только программы ниже. Остальное — напрямую." : "Весь компьютер идёт через VPN. Программы ниже — напрямую.");
  setText("list-title", only ? "Через VPN" : "Мимо VPN");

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

export function wireApps() {
  for (const b of $("mode").querySelectorAll("button")) {
    b.addEventListener("click", () => {
      const s = S.settings;
      if (!s || s.mode === b.dataset.mode) return;
      s.mode = b.dataset.mode;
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
}
