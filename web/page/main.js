/* ---------- where the views meet, and every event handler ---------- */
// The table, and the site line whose parts filter it.
function drawDevices() { drawChips(); drawTable(); drawSince(); }

// The table and an open dialog redraw when what they show changed. The site's name shows in its line
// alone: a new name redraws neither the table nor what may be under the pointer.
function drawAnswer() {
  const { devices, scan, site, computer, watch } = ui.answer;
  drawScanBar(watch && watchLine(watch));
  drawWatch();
  const key = JSON.stringify([devices, !!scan.running, site && [site.lastVisit, site.missing, site.unchecked]]);
  drawSiteName();
  if (key !== ui.lastKey) {
    drawDevices();
    if (ui.openIP !== null) {
      refreshDevice();
      drawDialogWatch();
    }
    ui.lastKey = key;
  }
  if (ui.openIP !== null) refreshSeen();
  showComputer(computer);
  drawStreams();
}
function drawLibrary() {
  drawManuals();
  if (ui.lastKey) drawTable(); // before the first state there is no table to update
  if (ui.openIP === null) return;
  drawDialogManuals();
  refreshNotes();
}

function openRow(e) {
  const row = rowToOpen(e);
  if (!row) return;
  if (row.dataset.missing) openMissing(row.dataset.missing);
  else {
    openDevice(row.dataset.ip);
    drawDialogWatch();
  }
}
// A chip, or a part of the site line, filters the table.
function filterBy(e) {
  const chip = e.target.closest("button[data-kind]");
  if (!chip) return;
  ui.filter = chip.dataset.kind;
  drawDevices();
}
// A sender's link shows its row in the table, whatever filter or search hid it.
function showSender(ip) {
  showTab("devices");
  if (!visible().some(d => d.ip === ip)) { ui.filter = "All"; $("search").value = ""; drawDevices(); }
  const row = $("rows").querySelector(`tr[data-ip="${CSS.escape(ip)}"]`);
  if (row) { row.scrollIntoView({ block: "center" }); row.focus(); }
}
// The browser gives the focus back to the row before it fires "close", so a quick Escape, Enter
// opens the dialog again before the event of its closing arrives: that event is then stale.
function dialogClosed() {
  if ($("dlg").open) return;
  if (ui.openGone !== null) missingClosed();
  else deviceClosed();
}
function dialogClicked(e) {
  if (e.target.closest("#drop")) $("file").click();
  if (e.target.id === "dlg-check") runCheck(ui.openIP, $("dlg-result"), deviceAt(ui.openIP), true);
  if (e.target.id === "forget") forgetMissing();
  muteClicked(e);
}

// One handler serves every element that carries an action: data-act names it, data-arg is its argument.
const ACTIONS = new Map([
  ["open", openLink], ["remove", removeManual], ["copy", copyText], ["deep", () => $("deep").click()],
  ["guide", id => { showTab("troubleshoot"); showGuide(id); }],
  ["skip", () => { showTab("devices"); focusFirstDevice(); }], ["sender", showSender],
  ["tab", (name, el) => { showTab(name); if (el.getAttribute("role") !== "tab") $(name).focus(); }],
]);
function act(e) {
  const el = e.target.closest("[data-act]");
  if (!el || !ACTIONS.has(el.dataset.act)) return;
  e.preventDefault();
  ACTIONS.get(el.dataset.act)(el.dataset.arg, el);
}

function listen() {
  changes.addEventListener("answer", drawAnswer);
  changes.addEventListener("down", showDown);
  changes.addEventListener("library", drawLibrary);
  document.addEventListener("click", act);
  document.addEventListener("pointerdown", () => { ui.pressing = true; }, true);
  document.addEventListener("pointerup", pressEnded, true);
  $("theme").addEventListener("click", toggleTheme);
  $("quit").addEventListener("click", () => quit().then(() => { if (ui.closed) stopFollowing(); }));
  $("update").addEventListener("click", checkUpdates);
  $("scan").addEventListener("click", () => command("/api/scan"));
  $("deep").addEventListener("click", () => command("/api/scan?deep=1"));
  $("stop").addEventListener("click", () => command("/api/stop"));
  $("watch").addEventListener("click", toggleWatch);
  $("alerts").addEventListener("click", toggleAlerts);
  $("site-edit").addEventListener("click", editSiteName);
  $("site-input").addEventListener("keydown", siteNameKey);
  $("site-input").addEventListener("blur", siteNameLeft);
  $("since").addEventListener("click", filterBy);
  document.querySelector('[role="tablist"]').addEventListener("keydown", moveTab);
  $("chips").addEventListener("click", filterBy);
  $("search").addEventListener("input", drawTable);
  $("export").addEventListener("click", exportCSV);
  document.querySelector(".devs thead").addEventListener("click", e => {
    const th = e.target.closest("th[data-key]");
    if (th) sortBy(th.dataset.key);
  });
  $("rows").addEventListener("click", openRow);
  $("rows").addEventListener("keydown", openRow);
  $("open-folder").addEventListener("click", openFolder);
  $("addr-form").addEventListener("submit", checkAddress);

  const dlg = $("dlg"), body = $("dlg-body");
  $("dlg-close").addEventListener("click", () => dlg.close());
  dlg.addEventListener("close", dialogClosed);
  dlg.addEventListener("pointerdown", e => { ui.downOnBackdrop = e.target === dlg; });
  dlg.addEventListener("click", e => { if (e.target === dlg && ui.downOnBackdrop) dlg.close(); });
  body.addEventListener("click", dialogClicked);
  body.addEventListener("change", e => {
    attachChange(e);
    flagChanged(e);
  });
  body.addEventListener("submit", attach);
  body.addEventListener("input", e => { if (e.target.id === "notes") noteTyped(); });
  // A file dropped beside the drop zone must not make the browser leave the page for it.
  body.addEventListener("dragover", e => dropOver(e, !!e.target.closest("#drop")));
  body.addEventListener("dragleave", e => { if (e.target.closest("#drop")) $("drop").classList.remove("over"); });
  body.addEventListener("drop", e => {
    dropOver(e, false);
    if (e.target.closest("#drop")) chooseFile(e.dataTransfer.files[0]);
  });
}

function start() {
  listen();
  restoreAlerts();
  ui.token = readToken();
  $("report").href = "/report?t=" + encodeURIComponent(ui.token);
  drawHeaders();
  drawGuides();
  poll();
  loadLib().catch(() => {});
  ui.timers.push(setInterval(poll, 1500), setInterval(() => post("/api/ping").catch(() => {}), 15000));
}

// The script stands in the head: the theme is set before the first paint, the rest once the markup is in.
applyStoredTheme();
document.addEventListener("DOMContentLoaded", start);
