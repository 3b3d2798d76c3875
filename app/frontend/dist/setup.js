// The first run: the subscription link, and the show/hide button of both link fields.
import { S, $, plural, setHidden, fillErr, toast, call, show } from "./core.js";
import { takeProfiles, renderServers, loadProfiles } from "./servers.js";

// The link carries the subscription's secret: hidden unless the person asks to see it, and hidden
// again once it has been taken.
export function reveal(field, show) {
  const input = $(field), eye = $(field === "setup-link" ? "setup-eye" : "sub-eye");
  input.type = show ? "text" : "password";
  const label = show ? "Скрыть ссылку" : "Показать ссылку";
  eye.textContent = show ? "Скрыть" : "Показать";
  eye.setAttribute("aria-pressed", show ? "true" : "false");
  eye.setAttribute("aria-label", label);
  eye.title = label;
}

export async function addSub(input, errId, btn) {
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

export function wireSetup() {
  $("setup-form").addEventListener("submit", (e) => {
    e.preventDefault();
    addSub($("setup-link"), "setup-err", e.target.querySelector("button[type=submit]"));
  });
  for (const [eye, field] of [["setup-eye", "setup-link"], ["sub-eye", "sub-link"]]) {
    $(eye).addEventListener("click", () => reveal(field, $(field).type === "password"));
  }
}
