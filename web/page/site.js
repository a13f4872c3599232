/* ---------- the site memory: its line, and the rows of devices not heard ---------- */
// "Since your last visit on DATE: 3 new · 2 missing · 1 moved · 1 no longer announcing · 4 not checked [Deep scan]",
// each part with a count a filter; the last two only when there are some.
function drawSince() {
  const line = $("since"), site = ui.answer.site, at = document.activeElement, running = ui.answer.scan.running;
  line.hidden = !(site && site.lastVisit);
  if (line.hidden) return;
  const focused = line.contains(at) && (at.dataset.kind ? `[data-kind="${at.dataset.kind}"]` : "[data-act]:not(:disabled)");
  const unchecked = uncheckedList().length;
  const parts = [["New", changed("new")], ["Missing", missingList().length], ["Moved", changed("moved")],
    ["No longer announcing", ui.answer.devices.filter(d => d.remembered).length], ["Not checked", unchecked]].filter((p, i) => i < 3 || p[1])
    .map(([kind, n]) => n ? `<button type="button" data-kind="${kind}" aria-pressed="${kind === ui.filter}">${n} ${kind.toLowerCase()}</button>`
      : `<span>0 ${kind.toLowerCase()}</span>`);
  line.innerHTML = `<span>Since your last visit on ${esc(dateText(site.lastVisit))}:</span> ` + parts.join(' <span aria-hidden="true">·</span> ') +
    (unchecked ? ` <button type="button" data-act="deep"${running ? " disabled" : ""}>Deep scan</button>` : "");
  if (focused) (line.querySelector(focused) || (running ? $("stop") : $("chips").firstElementChild)).focus({ preventScroll: true });
}

// The site's name leads the site line once a site is known: the name the user gave it, else its gateway's.
// Polls leave it alone while it is edited; Enter or leaving the box saves, Escape keeps the name as it was.
function drawSiteName() {
  const name = $("site-name"), site = ui.answer.site;
  $("siteline").hidden = !site;
  if (site && !ui.namingSite && name.textContent !== site.name) name.textContent = site.name;
}
function showSiteInput(on) {
  $("site-input").hidden = !on;
  $("site-name").hidden = $("site-edit").hidden = on;
}
function editSiteName() {
  ui.namingSite = true;
  const input = $("site-input");
  input.value = ui.answer.site.name;
  showSiteInput(true);
  input.focus();
  input.select();
}
async function endSiteName(save, refocus) {
  if (!ui.namingSite) return; // hiding the box blurs it once more
  ui.namingSite = false;
  const name = $("site-input").value.trim();
  showSiteInput(false);
  if (refocus) $("site-edit").focus();
  if (save && ui.answer.site && name !== ui.answer.site.name) {
    try {
      await post("/api/site/name?name=" + encodeURIComponent(name));
      await poll();
    } catch (e) { toast(e.message); }
  }
  drawSiteName();
}
// Leaving the box with a press ends the edit once the press is over: the line changes width then, and
// what the press began on must still be under the pointer when it ends.
function siteNameLeft() {
  if (ui.pressing) ui.nameEndsAfterPress = true;
  else endSiteName(true, false);
}
function pressEnded() {
  ui.pressing = false;
  if (!ui.nameEndsAfterPress) return;
  ui.nameEndsAfterPress = false;
  setTimeout(() => endSiteName(true, false));
}
function siteNameKey(e) {
  if (e.key !== "Enter" && e.key !== "Escape") return;
  e.preventDefault();
  endSiteName(e.key === "Enter", true);
}

// Devices of the last visit that nothing heard on this one, greyed after the live ones: the missing, then
// the unchecked (only a deep scan ever found them, and none has run on this visit).
const GONE = [["Missing", missingList, "Missing", "Here on your last visit, silent on this one."],
  ["Not checked", uncheckedList, "Not checked yet", "Only a deep scan has found it so far, and none has run on this visit yet."]];
const goneLists = () => GONE.map(([kind, list, tag, why]) => [kind, list().map(m => ({ ...m, tag, why }))]);
const missingRowHTML = m => `<tr tabindex="0" aria-describedby="row-hint" data-missing="${esc(keyOf(m))}"><td><b>${esc(m.name || m.ip)}</b> ` +
  `<span class="tag mark">${m.tag}</span></td><td class="mono">${esc(m.ip)}${m.mac ? `<small>${esc(m.mac)}</small>` : ""}</td>` +
  `<td>Last seen ${esc(dateText(m.lastSeen))}</td><td>${makerModelHTML(m)}</td><td></td><td></td></tr>`;

function openMissing(key) {
  const m = goneLists().flatMap(g => g[1]).find(x => keyOf(x) === key);
  if (!m) return;
  ui.openIP = null;
  ui.openGone = key;
  $("dlg-title").textContent = m.name || m.ip;
  $("dlg-tags").innerHTML = `<span class="tag">${m.tag}</span>` + tagsHTML(m);
  $("dlg-body").innerHTML = `<dl class="facts">${factRows([["Address", m.ip, 1], ["MAC address", m.mac, 1], ["Maker", m.maker], ["Model", m.model],
    ["Last seen", dateTimeText(m.lastSeen)]])}</dl><p class="muted">${m.why} Forget it once it has left the site.</p>` +
    '<button type="button" class="danger" id="forget">Forget this device</button>';
  showDialog();
}
async function forgetMissing() {
  try { await post("/api/site/forget?key=" + encodeURIComponent(ui.openGone)); } catch (e) { toast(e.message); return; }
  ui.openGone = null;
  $("dlg").close();
  toast("Forgotten.");
  await poll();
  ($("rows").querySelector("tr[data-missing]") || $("devices")).focus();
}
// The dialog of a missing device closed: back to its row.
function missingClosed() {
  const row = $("rows").querySelector(`tr[data-missing="${CSS.escape(ui.openGone)}"]`);
  ui.openGone = null;
  if (row) row.focus();
}
