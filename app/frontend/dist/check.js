// The hidden log view and the diagnostics copied from it and from the silent service's banner.
import { S, $, str, setText, toast, errText, app, call } from "./core.js";

// ---- log and diagnostics --------------------------------------------------------------------------

export async function loadLog() {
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

export function wireCheck() {
  $("svc-diag").addEventListener("click", (e) => copyDiag(e.currentTarget));
  $("diag").addEventListener("click", (e) => copyDiag(e.currentTarget));
}
