/* ---------- the update check ---------- */
async function checkUpdates() {
  const button = $("update");
  button.disabled = true;
  button.textContent = "Checking…";
  try {
    const r = await api("/api/update");
    if (r.error) toast(r.error);
    else if (!r.newer) toast("You have the latest version (v" + r.current + ").");
    else $("banner").innerHTML = `<div class="banner"><b>Version ${esc(r.latest)} is available.</b>${r.notes ? `<span>${esc(r.notes)}</span>` : ""}` +
      `<button type="button" class="primary" data-act="open" data-arg="${esc(r.page)}">Download</button></div>`;
  } catch (e) { toast(e.message); }
  button.disabled = false;
  button.textContent = "Check for updates";
  if (document.activeElement === document.body) button.focus();
}
