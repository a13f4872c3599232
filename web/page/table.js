/* ---------- the device table: chips, sort, search, rows and CSV ---------- */
const KINDS = ["NDI", "Dante", "Camera", "AV", "Media", "Printer", "Computer", "Network", "Lighting", "Other"];
const CSV_HEAD = ["Name", "IP", "MAC", "Host", "Type", "Maker", "Model", "Found by", "Open ports", "Web page", "Manuals", "Network card maker"];

// Filters beyond the kinds, the words of the site line and the watch's Offline; no live device is missing or unchecked.
const SITE_FILTER = new Map([["New", d => d.change === "new"], ["Moved", d => d.change === "moved"], ["Missing", () => false],
  ["No longer announcing", d => !!d.remembered], ["Not checked", () => false], ["Offline", isOffline]]);
function passes(d) {
  if (ui.filter === "All") return true;
  return SITE_FILTER.has(ui.filter) ? SITE_FILTER.get(ui.filter)(d) : kindsOf(d).includes(ui.filter);
}
const chipHTML = (kind, n) => `<button type="button" data-kind="${kind}" aria-pressed="${kind === ui.filter}">${kind} <small>${n}</small></button>`;
const siteChipsHTML = () => [["New", changed("new")], ["Missing", missingList().length], ["Offline", ui.answer.devices.filter(isOffline).length]]
  .filter(c => c[1]).map(c => chipHTML(...c)).join("");
function drawChips() {
  const box = $("chips"), devices = ui.answer.devices;
  const focused = box.contains(document.activeElement) ? document.activeElement.dataset.kind : null;
  const counts = new Map([["All", devices.length]]);
  for (const d of devices) for (const k of kindsOf(d)) counts.set(k, (counts.get(k) || 0) + 1);
  box.innerHTML = ["All", ...KINDS].filter(k => k === "All" || counts.get(k)).map(k => chipHTML(k, counts.get(k))).join("") +
    siteChipsHTML();
  // A redraw keeps the keyboard on the chip it was on.
  if (focused) (box.querySelector(`[data-kind="${focused}"]`) || box.firstElementChild).focus({ preventScroll: true });
}

// A device that names no maker of its own is known by the maker of its network card, from its MAC.
function makerOrVendor(d) { return d.maker || d.vendor; }
const SORT_VALUE = {
  ip: d => ipNum(d.ip),
  kind: d => kindsOf(d).join(","),
  maker: d => text(makerOrVendor(d)) + text(d.model),
  via: d => (d.via || []).join(","),
  name: d => text(d.name).toLowerCase(),
};
function searchText(d) {
  return [d.name, d.host, d.ip, d.mac, d.maker, d.vendor, d.model, kindsOf(d).join(" "),
    (d.services || []).map(s => text(s.name)).join(" "), ndiSourcesText(d), d.serial, d.firmware, noteFor(d),
    ...(d.facts || []).map(f => f.text)].map(text).join(" ").toLowerCase();
}
// Universes as numbers: sACN's, and Art-Net's port-addresses (net:sub-net:universe).
function universesOf(d) {
  const fact = label => text(((d.facts || []).find(f => f.label === label) || {}).text);
  const artNet = (/universes? ([\d:, ]+)/.exec(fact("Art-Net")) || [])[1] || "";
  return ((fact("sACN universes") + "," + artNet).match(/[\d:]+/g) || []).map(u => u.split(":").reduce((n, part) => n * 16 + +part, 0));
}
// "universe 2" is exact (not 20); any other text is looked for in searchText.
function matches(d, q) {
  const u = /^universe (\d+)$/.exec(q);
  return u ? universesOf(d).includes(+u[1]) : searchText(d).includes(q);
}
const searched = () => $("search").value.trim().toLowerCase();
// The devices that the table shows, in its order; equal values fall back to the address, ascending.
function visible() {
  const q = searched();
  return ordered(ui.answer.devices.filter(d => passes(d) && (!q || matches(d, q))));
}
// The site memory's rows under "All" and their own filter, after the live ones.
function visibleMissing() {
  const q = searched();
  return goneLists().flatMap(([kind, list]) => ui.filter === "All" || ui.filter === kind ? ordered(list.filter(m => !q || matches(m, q))) : []);
}
function ordered(devices) {
  const value = SORT_VALUE[ui.sortKey];
  return devices.map(d => [value(d), ipNum(d.ip), d])
    .sort((a, b) => a[0] < b[0] ? -ui.sortDir : a[0] > b[0] ? ui.sortDir : a[1] - b[1])
    .map(entry => entry[2]);
}

function sortBy(key) {
  ui.sortDir = key === ui.sortKey ? -ui.sortDir : 1;
  ui.sortKey = key;
  drawHeaders();
  drawTable();
}
function drawHeaders() {
  for (const th of document.querySelectorAll(".devs th[data-key]")) {
    if (th.dataset.key === ui.sortKey) th.setAttribute("aria-sort", ui.sortDir > 0 ? "ascending" : "descending");
    else th.removeAttribute("aria-sort");
  }
}

function rowHTML(d) {
  const host = d.host && d.host !== d.name ? `<small>${esc(d.host)}</small>` : "";
  const marks = (isSelf(d) ? '<span class="tag self">This computer</span>' : "") + siteTagsHTML(d);
  const n = manualsFor(d).length, [mark, presence] = presenceHTML(d);
  return `<tr tabindex="0" aria-describedby="row-hint" data-ip="${esc(d.ip)}"><td>${mark}<b>${esc(d.name || d.ip)}</b>${marks}${presence}${host}</td>` +
    `<td class="mono">${esc(d.ip)}${d.mac ? `<small>${esc(d.mac)}</small>` : ""}</td><td>${tagsHTML(d)}</td>` +
    `<td>${makerModelHTML(d)}</td><td>${esc((d.via || []).join(", "))}</td>` +
    `<td>${n ? n + (n === 1 ? " manual" : " manuals") : ""}</td></tr>`;
}
function emptyMessage() {
  if (ui.answer.scan.running) return "Looking for devices…";
  if (ui.answer.devices.length) return "Nothing matches that filter.";
  return 'No devices found yet. Try <b>Deep scan</b>, or see <a href="#" data-act="tab" data-arg="troubleshoot">Troubleshoot</a> for why devices can be hidden.';
}
function drawTable() {
  const body = $("rows");
  const at = document.activeElement && document.activeElement.parentElement === body ? document.activeElement : null;
  const focused = at && (at.dataset.ip ? `tr[data-ip="${CSS.escape(at.dataset.ip)}"]` : at.dataset.missing && `tr[data-missing="${CSS.escape(at.dataset.missing)}"]`);
  const list = visible(), gone = visibleMissing();
  body.innerHTML = list.length || gone.length ? list.map(rowHTML).join("") + gone.map(missingRowHTML).join("")
    : `<tr class="empty"><td colspan="6">${emptyMessage()}</td></tr>`;
  if (focused) {
    const row = body.querySelector(focused);
    if (row) row.focus({ preventScroll: true });
  }
}
const ROW_STEP = { ArrowDown: "nextElementSibling", ArrowUp: "previousElementSibling" };
// A press on a row: Up and Down move between the rows; a click, Enter or Space give the row to open.
function rowToOpen(e) {
  const row = e.target.closest("tr[data-ip], tr[data-missing]");
  if (!row) return null;
  const step = e.type === "keydown" && ROW_STEP[e.key];
  if (step) {
    e.preventDefault(); // the arrow keys would scroll the page
    if (row[step]) row[step].focus();
    return null;
  }
  if (e.type !== "click" && e.key !== "Enter" && e.key !== " ") return null;
  e.preventDefault(); // Space would scroll the page
  return row;
}
// The skip link's way past the header, scan bar, tabs and filters: to the first device, else the table's panel.
function focusFirstDevice() { ($("rows").querySelector("tr[data-ip]") || $("devices")).focus(); }

/* CSV export */
// A leading formula character gets an apostrophe so spreadsheets show the value as text; a value
// that holds a separator, quote or line break is quoted, so a device name cannot start a new row.
function csvCell(v) {
  let s = text(v);
  if (/^[=+\-@\t\r]/.test(s)) s = "'" + s;
  return /[",\n\r]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
}
function csvText(devices) {
  const rows = devices.map(d => [d.name, d.ip, d.mac, d.host, kindsOf(d).join(" "), d.maker, d.model,
    (d.via || []).join(" "), (d.ports || []).join(" "), d.links && d.links.length ? d.links[0].url : "",
    manualsFor(d).map(m => m.title).join("; "), d.vendor]);
  return [CSV_HEAD, ...rows].map(r => r.map(csvCell).join(",")).join("\r\n");
}
function exportCSV() {
  const a = document.createElement("a");
  a.href = URL.createObjectURL(new Blob(["\ufeff" + csvText(visible())], { type: "text/csv" }));
  a.download = "devices-" + new Date().toISOString().slice(0, 10) + ".csv";
  a.click();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}
