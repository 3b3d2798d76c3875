// The window's page: the frame around the views (the fleet's dots, the hidden tab, the sky, the tab
// bar) and the start. All service data is put in as text (textContent, attributes), never as markup.
import { WORDS, S, $, str, num, isObj, el, setText, setHidden, plural, clock, newer, country, appLabel, basicUses,
  picture, app, show, setViews } from "./core.js";
import { render, poll, holdFirstView, fetchRoutes, wireHome } from "./home.js";
import { wireSetup } from "./setup.js";
import { latency, groupPing, renderServers, loadProfiles, wireServers } from "./servers.js";
import { wireApps } from "./apps.js";
import { applyPlatform, loadSettings, wireSettings } from "./settings.js";
import { loadLog, wireCheck } from "./check.js";

const TAP_CODE = [2, 1, 4, 3];
const MAX_DOTS = 64;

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

function wire() {
  for (const b of $("tabs").querySelectorAll("button")) b.addEventListener("click", () => show(b.dataset.view));
  wireHome();
  wireSetup();
  wireServers();
  wireApps();
  wireSettings();
  wireCheck();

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
      holdFirstView();
      poll();
      fetchFleet();
    }
  });
}

async function start() {
  setViews({
    servers: () => { renderServers(true); loadProfiles(); },
    apps: loadSettings,
    settings: loadSettings,
    home: () => { loadSettings(); fetchRoutes(false); },
    check: loadLog,
  }, render);
  wire();
  setSky();
  setInterval(setSky, 60000);
  setHidden($("tab-check"), !S.serviceTab);
  fetchFleet();
  setInterval(fetchFleet, 30000);
  // The first status went out with the shell's three answers, each a trip of its own, before the
  // modules had loaded (boot.js); it is put on the page only after them, once the platform's words
  // are in.
  const first = window.tervikFirst || {};
  const early = first.status || (window.bridge.available ? app("Call", { op: "status" }) : null);
  if (early) early.catch(() => {});
  holdFirstView();
  const [plat, rel, ver] = await Promise.allSettled([first.platform || app("Platform"),
    first.relaunched || app("Relaunched"), first.version || app("Version")]);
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
