// The page is held unseen until its first status picks the view to show (app.js); a page whose
// scripts fail before that is shown all the same.
setTimeout(() => document.documentElement.classList.remove("boot"), 3000);
