// The settings view and the settings record: the subscription card, the switches, updates and the
// service's off button. The record is the service's; every change sends it whole.
import { UPDATES_OFF, S, words, $, str, isObj, strs, setText, setHidden, toast, toastErr, fillErr, call } from "./core.js";
import { renderWhere, renderNow, serviceButton } from "./home.js";
import { renderApps } from "./apps.js";
import { addSub, reveal } from "./setup.js";
import { loadProfiles } from "./servers.js";

// The texts that name the system, and the self-update switch of a build without updates.
export function applyPlatform() {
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

export function takeSettings(s) {
  s.apps = strs(s.apps);
  s.presets = strs(s.presets);
  S.settings = s;
  renderSettings();
  renderWhere();
  renderNow();
}

export async function loadSettings() {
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

function renderSwitches() {
  const s = S.settings;
  if (!s) return;
  const only = s.mode === "only";
  $("s-ru").disabled = only;
  setText("ru-hint", only ? "В этом режиме они и так идут напрямую." : "Сайты .ru, .рф и российские адреса идут напрямую.");
  $("s-ru").checked = s.ruDirect === true;
  $("s-dns").checked = s.dnsGuard === true;
  $("s-auto").checked = s.autoConnect === true;
  $("s-upd").checked = s.autoUpdate === true && S.updates;
}

function renderSettings() {
  renderApps();
  renderSwitches();
}

export function changed() {
  renderSettings();
  renderWhere();
  return save();
}

export function wireSettings() {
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
  $("svc-off").addEventListener("click", (e) => serviceButton(e.currentTarget, "StopService"));
  const switches = { "s-ru": "ruDirect", "s-dns": "dnsGuard", "s-auto": "autoConnect", "s-upd": "autoUpdate" };
  for (const [id, field] of Object.entries(switches)) {
    $(id).addEventListener("change", (e) => {
      if (!S.settings) { e.target.checked = !e.target.checked; return; }
      S.settings[field] = e.target.checked;
      S.routesAt = 0;
      changed();
    });
  }
}
