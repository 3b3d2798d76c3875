// The drifting background: strokes that follow a slowly changing flow field, a little faster while the
// tunnel is up. Decoration only: every failure here leaves the page as it is.
(function () {
  "use strict";
  const COUNT = 620;
  const FRAME_MS = 32;
  const CALM = 0.45, UP = 1;
  const FALLBACK = "#94c2e0";

  const canvas = document.getElementById("flow");
  const ctx = canvas && canvas.getContext ? canvas.getContext("2d") : null;

  // Counters read by the page tests (frames drawn, script time spent in them).
  const stats = { frames: 0, scriptMs: 0, lastStep: 0, resumeStep: 0, alpha: 0, rgb: "" };
  let shown = true;
  let target = CALM, speed = CALM, clock = 0;
  let last = 0, lastFrame = 0, resumed = true, raf = 0;
  let w = 1, h = 1, sky = null, rgb = "148,194,224";
  const xs = new Float32Array(COUNT), ys = new Float32Array(COUNT), life = new Float32Array(COUNT);

  function born(i) {
    xs[i] = Math.random() * w;
    ys[i] = Math.random() * h;
    life[i] = 8 + Math.random() * 18;
  }

  function resize() {
    const ratio = Math.min(1.5, window.devicePixelRatio || 1);
    const nw = Math.max(1, Math.round(canvas.clientWidth * ratio));
    const nh = Math.max(1, Math.round(canvas.clientHeight * ratio));
    if (nw === canvas.width && nh === canvas.height) return;
    w = nw; h = nh;
    canvas.width = w; canvas.height = h;
    for (let i = 0; i < COUNT; i++) born(i);
  }

  function readColour() {
    sky = document.documentElement.dataset.sky || "";
    let c = getComputedStyle(document.documentElement).getPropertyValue("--line").trim();
    if (!/^#[0-9a-fA-F]{6}$/.test(c)) c = FALLBACK;
    rgb = [1, 3, 5].map((i) => parseInt(c.slice(i, i + 2), 16)).join(",");
  }

  function running() {
    return shown && !document.hidden;
  }

  function schedule() {
    if (!raf && running()) raf = requestAnimationFrame(frame);
  }

  function frame(now) {
    raf = 0;
    if (!running()) { resumed = true; return; }
    if (now - lastFrame < FRAME_MS) { schedule(); return; }
    const t0 = performance.now();
    lastFrame = now;
    let step = resumed ? 0.033 : Math.min(0.05, (now - last) / 1000);
    if (!(step > 0)) step = 0.001;
    if (resumed) stats.resumeStep = step;
    resumed = false;
    last = now;
    stats.lastStep = step;
    speed += (target - speed) * Math.min(1, step * 1.5);
    step *= speed;
    clock += step;
    if ((document.documentElement.dataset.sky || "") !== sky) readColour();

    // Fade what is there instead of painting over it, so the page's gradient shows through.
    ctx.globalCompositeOperation = "destination-out";
    ctx.fillStyle = "rgba(0,0,0,0.1)";
    ctx.fillRect(0, 0, w, h);
    ctx.globalCompositeOperation = "source-over";

    ctx.beginPath();
    const t = clock;
    for (let i = 0; i < COUNT; i++) {
      const x = xs[i], y = ys[i];
      const nx = x / w, ny = y / h;
      const a = Math.sin(6.2 * nx + 0.17 * t);
      const b = Math.cos(5.4 * ny - 0.13 * t);
      const c = Math.sin(8.0 * (nx + ny) + 0.09 * t);
      const x2 = x + 2 * (22 * b + 10 * c + 8) * step;
      const y2 = y + 2 * (18 * a - 8 * c) * step;
      life[i] -= step;
      if (life[i] <= 0 || x2 < 0 || x2 >= w || y2 < 0 || y2 >= h) { born(i); continue; }
      ctx.moveTo(x, y);
      ctx.lineTo(x2, y2);
      xs[i] = x2; ys[i] = y2;
    }
    ctx.lineWidth = 1;
    stats.alpha = target > 0.5 ? 0.42 : 0.3;
    stats.rgb = rgb;
    ctx.strokeStyle = "rgba(" + rgb + "," + stats.alpha + ")";
    ctx.stroke();
    stats.frames++;
    stats.scriptMs += performance.now() - t0;
    schedule();
  }

  function resume() {
    resumed = true;
    schedule();
  }

  window.flowPicture = {
    visible(on) {
      if (!ctx) return;
      shown = on === true;
      if (shown) resume();
    },
    tunnel(on) {
      if (!ctx) return;
      target = on === true ? UP : CALM;
    },
    stats,
    get speed() { return speed; },
  };

  if (!ctx) return;
  resize();
  readColour();
  window.addEventListener("resize", resize);
  document.addEventListener("visibilitychange", () => { if (!document.hidden) resume(); });
  resume();
})();
