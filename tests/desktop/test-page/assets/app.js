// Marks the page as started; the desktop tests drive the rest.
window.addEventListener("DOMContentLoaded", () => {
  document.getElementById("state").textContent = "ready";
});
