// The page is held unseen until its first status picks the view to show (home.js), which also
// bounds that wait itself; a page whose scripts never got that far is shown all the same.
setTimeout(() => {
  if (!window.tervikHolds) document.documentElement.classList.remove("boot");
}, 3000);
