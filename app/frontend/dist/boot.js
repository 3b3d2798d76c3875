// The page's start before its modules have loaded. The page is held unseen until its first status
// picks the view to show (home.js, which also bounds that wait); a page whose scripts never got that
// far is shown all the same. The first calls go out now, while the modules still load, and app.js
// takes their answers.
(function () {
  "use strict";
  const b = window.bridge;
  if (b && b.available) {
    const first = { status: b.invoke("Call", { op: "status" }), platform: b.invoke("Platform"),
      relaunched: b.invoke("Relaunched"), version: b.invoke("Version") };
    for (const p of Object.values(first)) p.catch(() => {});
    window.tervikFirst = first;
  }
  setTimeout(() => {
    if (!window.tervikHolds) document.documentElement.classList.remove("boot");
  }, 3000);
})();
