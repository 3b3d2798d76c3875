// The drifting background: strokes that follow a slowly changing flow field, a little faster while the
// tunnel is up. Decoration only: every failure here leaves the page as it is.
//
// What it costs is what the web view spends putting each frame on screen, so it draws as little as
// looks the same: a surface of half the displayed size that the page scales up (soft strokes do not
// need full resolution), about 30 frames a second only while the speed is changing and 4 once it has
// settled (each of those fading and moving as much as the frames it stands for), and one still picture when the user asks for reduced motion.
(function () {
  "use strict";
  const COUNT = 620;
  const FRAME_MS = 32;
  const CALM_FRAME_MS = 250;
  const SCALE = 0.5;
  const CALM = 0.45, UP = 1;
  const FALLBACK = "#94c2e0";
  // A still picture is this many steps of drawing, so it shows trails rather than dots.
  const STILL_STEPS = 40;

  const canvas = document.getElementById("flow");
  const ctx = canvas && canvas.getContext ? canvas.getContext("2d") : null;
  const reduce = window.matchMedia ? window.matchMedia("(prefers-reduced-motion: reduce)") : null;

  // Counters read by the page tests (frames drawn, script time spent in them).
  const stats = { frames: 0, scriptMs: 0, lastStep: 0, resumeStep: 0, alpha: 0, rgb: "", interval: FRAME_MS, still: false };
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
    const ratio = Math.min(1.5, window.devicePixelRatio || 1) * SCALE;
    const nw = Math.max(1, Math.round(canvas.clientWidth * ratio));
    const nh = Math.max(1, Math.round(canvas.clientHeight * ratio));
    if (nw === canvas.width && nh === canvas.height) return;
    w = nw; h = nh;
    canvas.width = w; canvas.height = h;
    for (let i = 0; i < COUNT; i++) born(i);
    if (stillShown()) drawStill();
  }

  function readColour() {
    sky = document.documentElement.dataset.sky || "";
    let c = getComputedStyle(document.documentElement).getPropertyValue("--line").trim();
    if (!/^#[0-9a-fA-F]{6}$/.test(c)) c = FALLBACK;
    rgb = [1, 3, 5].map((i) => parseInt(c.slice(i, i + 2), 16)).join(",");
  }

  const still = () => !!(reduce && reduce.matches);
  const stillShown = () => still() && shown && !document.hidden;

  function running() {
    return shown && !document.hidden && !still();
  }

  // Waits out the gap to the next frame on a timer: an animation-frame request keeps the web view
  // painting at the screen's rate even when the frame then draws nothing.
  let timer = 0;
  function schedule() {
    if (raf || timer || !running()) return;
    const wait = lastFrame ? lastFrame + interval() - 2 - performance.now() : 0;
    if (wait > 4) timer = setTimeout(() => { timer = 0; schedule(); }, wait);
    else raf = requestAnimationFrame(frame);
  }

  // The speed still easing towards its target: the picture is changing and gets the full rate.
  const settling = () => Math.abs(target - speed) > 0.01;
  const interval = () => (settling() ? FRAME_MS : CALM_FRAME_MS);

  // One step of the picture: fade what is there, move every particle, stroke the moves.
  function draw(step, fade) {
    if ((document.documentElement.dataset.sky || "") !== sky) readColour();
    // Fade what is there instead of painting over it, so the page's gradient shows through.
    ctx.globalCompositeOperation = "destination-out";
    ctx.fillStyle = "rgba(0,0,0," + fade + ")";
    ctx.fillRect(0, 0, w, h);
    ctx.globalCompositeOperation = "source-over";

    ctx.beginPath();
    const t = clock;
    // The field's speeds are in displayed pixels; the surface is smaller.
    const k = 2 * step * SCALE;
    for (let i = 0; i < COUNT; i++) {
      const x = xs[i], y = ys[i];
      const nx = x / w, ny = y / h;
      const a = Math.sin(6.2 * nx + 0.17 * t);
      const b = Math.cos(5.4 * ny - 0.13 * t);
      const c = Math.sin(8.0 * (nx + ny) + 0.09 * t);
      const x2 = x + (22 * b + 10 * c + 8) * k;
      const y2 = y + (18 * a - 8 * c) * k;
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
  }

  function frame(now) {
    raf = 0;
    if (!running()) { resumed = true; return; }
    const gap = interval();
    if (now - lastFrame < gap - 2) { schedule(); return; }
    const t0 = performance.now();
    lastFrame = now;
    stats.interval = gap;
    // A calm frame covers more time, so the strokes keep their pace at the lower rate.
    const cap = gap === FRAME_MS ? 0.05 : gap / 1000;
    let step = resumed ? 0.033 : Math.min(cap, (now - last) / 1000);
    if (!(step > 0)) step = 0.001;
    if (resumed) stats.resumeStep = step;
    resumed = false;
    last = now;
    stats.lastStep = step;
    speed += (target - speed) * Math.min(1, step * 1.5);
    step *= speed;
    clock += step;
    // Ten percent a frame at the full rate; a calm frame fades as much as the frames it stands for.
    draw(step, gap === FRAME_MS ? 0.1 : +(1 - Math.pow(0.9, gap / FRAME_MS)).toFixed(3));
    stats.frames++;
    stats.scriptMs += performance.now() - t0;
    schedule();
  }

  // Reduced motion: one picture of trails, drawn again only when the window, the sky or the
  // tunnel's colour changes.
  function drawStill() {
    stats.still = true;
    ctx.clearRect(0, 0, w, h);
    for (let i = 0; i < STILL_STEPS; i++) {
      clock += 0.05 * speed;
      draw(0.05 * speed, 0.1);
    }
    stats.frames++;
  }

  function resume() {
    resumed = true;
    if (still()) drawStill();
    else { stats.still = false; schedule(); }
  }

  window.flowPicture = {
    visible(on) {
      if (!ctx) return;
      shown = on === true;
      if (shown) resume();
    },
    tunnel(on) {
      if (!ctx) return;
      const next = on === true ? UP : CALM;
      if (next === target) return;
      target = next;
      if (still()) speed = target;
      if (stillShown()) drawStill();
    },
    stats,
    get speed() { return speed; },
  };

  if (!ctx) return;
  resize();
  readColour();
  window.addEventListener("resize", resize);
  document.addEventListener("visibilitychange", () => { if (!document.hidden) resume(); });
  if (reduce && reduce.addEventListener) reduce.addEventListener("change", resume);
  // A sky already drawn (the window was shown after it changed) needs no second picture.
  new MutationObserver(() => { if (stillShown() && (document.documentElement.dataset.sky || "") !== sky) drawStill(); })
    .observe(document.documentElement, { attributes: true, attributeFilter: ["data-sky"] });
  resume();
})();
