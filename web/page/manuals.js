/* ---------- the manuals tab; its rows serve the dialog too ---------- */
function sizeText(n) {
  return n > 1048576 ? (n / 1048576).toFixed(1) + " MB" : Math.max(1, Math.round(n / 1024)) + " KB";
}
function manualRow(m) {
  const subject = m.scope === "model" ? [m.maker, m.model].filter(Boolean).join(" ") : m.label || m.device;
  const details = (m.url ? "Link · " + bareURL(m.url).slice(0, 60) : text(m.orig) + (m.size ? " · " + sizeText(m.size) : "")) +
    " · added " + text(m.added);
  const open = m.url
    ? `<button type="button" class="small" data-act="open" data-arg="${esc(m.url)}">Open link</button>`
    : `<a class="btn small" href="/manual/${encodeURIComponent(m.id)}?t=${encodeURIComponent(ui.token)}" target="_blank" rel="noopener">Open</a>`;
  return `<li><div><b>${esc(m.title)}</b><small>${esc(subject)} — ${esc(details)}</small></div>${open}` +
    `<button type="button" class="small danger" data-act="remove" data-arg="${esc(m.id)}" aria-label="Remove ${esc(m.title)}">Remove</button></li>`;
}
const listHTML = (manuals, none) => manuals.length ? manuals.map(manualRow).join("") : `<li class="muted">${none}</li>`;
function drawManuals() {
  const manuals = ui.lib.manuals, order = m => [m.maker, m.model, m.title].map(text).join(" ");
  const sorted = manuals.map(m => [order(m), m]).sort((a, b) => a[0].localeCompare(b[0])).map(e => e[1]);
  $("count-manuals").textContent = manuals.length || "";
  $("model-manuals").innerHTML = listHTML(sorted.filter(m => m.scope === "model"), "None yet. Open a device and attach its manual.");
  $("device-manuals").innerHTML = listHTML(sorted.filter(m => m.scope !== "model"), "None yet.");
}
async function removeManual(id) {
  if (!confirm("Remove this manual from this computer?")) return;
  try {
    await post("/api/manuals/delete?id=" + encodeURIComponent(id));
    await loadLib();
  } catch (e) { toast(e.message); return; }
  const dlg = $("dlg");
  if (document.activeElement === document.body) (dlg.open ? dlg : $("manuals")).focus();
}
function openFolder() { post("/api/open-folder").then(() => toast("Opened " + ui.folder), () => {}); }
