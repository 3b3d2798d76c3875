// A stand-in page for the shell's tests: polls the service through the bridge and shows the answer.
"use strict";
let visible = true;
const el = (id) => document.getElementById(id);
const words = { off: "Выключен", connecting: "Подключаюсь", on: "Подключён", error: "Ошибка" };

async function poll() {
  if (!visible || !window.bridge.available) return;
  const r = await window.bridge.invoke("Call", { op: "status" });
  if (!r.status) {
    el("svc").hidden = false;
    el("svc").textContent = "Служба tervik не отвечает: " + (r.error || "нет ответа") + ".";
    return;
  }
  el("svc").hidden = true;
  el("ver").textContent = "Версия " + (r.status.version || "—");
  el("v-setup").hidden = r.status.hasSub;
  el("v-home").hidden = !r.status.hasSub;
  el("state").textContent = words[r.status.state] || r.status.state;
}

window.bridge.on("visible", (v) => {
  visible = v;
  if (v) poll();
});
poll();
setInterval(poll, 1500);
