/* ---------- the device dialog ---------- */
function openDevice(ip) {
  ui.openIP = ip;
  ui.openGone = null;
  const d = deviceAt(ip);
  ui.chosenFile = null;
  $("dlg-body").innerHTML = dialogHTML(d);
  $("notes").value = noteFor(d);
  drawDevice(d);
  drawDialogManuals();
  showDialog();
}
// A dialog opens at its top, whatever the one before was scrolled to.
function showDialog() {
  const dlg = $("dlg");
  if (!dlg.open) dlg.showModal();
  dlg.scrollTop = 0;
  dlg.focus();
}
function dialogHTML(d) {
  const byModel = !!d.model;
  return `<dl class="facts" id="dlg-facts"></dl><div class="links" id="dlg-links"></div><div id="dlg-site"></div><div id="dlg-watch"></div>
<h3>Manuals</h3><ul class="list" id="dlg-manuals"></ul>
<form class="attach" id="attach" novalidate>
<fieldset><legend>Attach to</legend>
<label><input type="radio" name="scope" value="model"${byModel ? " checked" : ""}> Every ${byModel ? esc(d.model) : "unit of this model"}</label>
<label><input type="radio" name="scope" value="device"${byModel ? "" : " checked"}> This device only</label></fieldset>
<fieldset><legend>Manual type</legend>
<label><input type="radio" name="type" value="file" checked> File</label>
<label><input type="radio" name="type" value="link"> Web link</label></fieldset>
<div class="row" id="attach-model"${byModel ? "" : " hidden"}><input class="field" name="maker" placeholder="Maker" aria-label="Maker" value="${esc(d.maker)}"><input class="field" name="model" placeholder="Model" aria-label="Model" value="${esc(d.model)}"></div>
<input class="field" name="title" placeholder="Title (optional), e.g. User guide" aria-label="Title">
<button type="button" class="drop" id="drop">Drop a PDF here, or&nbsp;<u>choose a file</u><span id="file-name"></span></button>
<input type="file" id="file" hidden>
<input class="field" type="url" name="url" placeholder="https://example.com/manuals/user-guide.pdf" aria-label="Link to the manual" hidden>
<div class="row"><button class="primary">Attach manual</button><p class="note" role="status" id="attach-status"></p></div>
</form>
<h3>Connection check</h3>
<p class="muted">Tests whether this computer can reach the device, and what is in the way.</p>
<button type="button" class="primary" id="dlg-check">Check connection</button>
<div id="dlg-result" aria-live="polite"></div>
<h3>Notes</h3>
<textarea id="notes" placeholder="Login, location, patch, what fixed it last time…" aria-label="Notes for this device"></textarea>
<p class="note" role="status" id="notes-status"></p>
<h3>Services</h3><div id="dlg-services"></div>`;
}
// The parts of the dialog that follow the device list: heading, tags, facts, links and services.
function drawDevice(d) {
  $("dlg-title").textContent = d.name || d.ip;
  drawNameFrom(d);
  $("dlg-tags").innerHTML = tagsHTML(d) + siteTagsHTML(d);
  $("dlg-facts").innerHTML = factsHTML(d) + siteFactsHTML(d);
  $("dlg-site").innerHTML = siteNotesHTML(d) + otherSubnetHTML(d);
  $("dlg-links").innerHTML = linksHTML(d.links || []);
  drawServices(d.services || []);
}
// Where the name in the heading came from, under it: "Name from reverse DNS".
function drawNameFrom(d) {
  const line = $("dlg-from");
  line.hidden = !(d.name && d.nameFrom);
  line.textContent = line.hidden ? "" : "Name from " + (d.nameFrom === "site memory" ? "the site memory" : d.nameFrom);
}
// A poll leaves the dialog alone while the user types in it.
function refreshDevice() {
  const at = document.activeElement;
  if (!$("attach").contains(at) && at !== $("notes")) drawDevice(deviceAt(ui.openIP));
}
function drawDialogManuals() { $("dlg-manuals").innerHTML = listHTML(manualsFor(deviceAt(ui.openIP)), "None attached yet."); }
// What the device tells of itself when asked (a camera's device information, say), then what protocols tell of it.
function toldFacts(d) {
  return [["Firmware", d.firmware], ["Serial number", d.serial], ["Hardware", d.hardware], ["Model id", d.modelId],
    ...(d.facts || []).map(f => [esc(f.label), f.text])];
}
function factsHTML(d) {
  return factRows([["Address", d.ip, 1], ["MAC address", d.mac, 1], ["Network card maker", d.vendor], ["Host name", d.host],
    ["Workgroup", d.workgroup], ["Maker", d.maker], ["Model", d.model], ["Found by", (d.via || []).join(", ")], ["Open ports", (d.ports || []).join(", ")],
    ...toldFacts(d), ...depthFacts(d)]);
}
// With more than one link each label names its address, without the scheme unless two would then read the same.
function linksHTML(links) {
  const label = (l, address) => "Open " + text(l.label).toLowerCase() + (links.length > 1 ? " (" + address + ")" : "");
  const bare = links.map(l => label(l, bareURL(l.url)));
  const shown = links.map((l, i) => bare.indexOf(bare[i]) === bare.lastIndexOf(bare[i]) ? bare[i] : label(l, text(l.url)));
  return links.map((l, i) => `<button type="button" class="small" data-act="open" data-arg="${esc(l.url)}">${esc(shown[i])}</button>`).join("");
}
function serviceHTML(s) {
  const txt = Object.entries(s.txt || {}).filter(e => text(e[1]) !== "").slice(0, 12).map(([k, v]) => esc(k) + "=" + esc(v)).join("  ");
  return `<div class="svc"><b>${esc(s.name || s.type)}</b><span class="mono muted">${esc(s.type)}${s.port ? " : " + esc(s.port) : ""}</span>` +
    (txt ? `<span class="txt">${txt}</span>` : "") + "</div>";
}
// Answers to the searches for a UPnP device's uuid or any root device.
const isUpnpEntry = s => s.type === "upnp" && /^(uuid:|upnp:rootdevice$)/i.test(text(s.name));
// By type, then name; a UPnP device's own entries fold into one line.
function servicesHTML(services) {
  const sorted = [...services].sort((a, b) => naturalCompare(a.type, b.type) || isUpnpEntry(a) - isUpnpEntry(b) ||
    naturalCompare(a.name || a.type, b.name || b.type));
  const entries = sorted.filter(isUpnpEntry), lines = sorted.filter(s => !isUpnpEntry(s)).map(serviceHTML), n = entries.length;
  if (n) lines.splice(sorted.indexOf(entries[0]), 0, `<details class="svc entries"><summary>UPnP: ${n} ${n > 1 ? "entries" : "entry"}</summary>` +
    entries.map(serviceHTML).join("") + "</details>");
  return lines.join("") || '<p class="muted">No services announced.</p>';
}
// A redraw keeps it open, and the keyboard on it.
function drawServices(services) {
  const box = $("dlg-services"), was = box.querySelector("details") || {};
  const focused = was === document.activeElement?.parentElement;
  box.innerHTML = servicesHTML(services);
  const now = box.querySelector("details");
  if (now) now.open = !!was.open;
  if (now && focused) now.firstChild.focus({ preventScroll: true });
}
function depthFacts(d) { return [["Audio", audioSummary(d.services || [])], ["Last seen", seenText(heardAt(d))]]; }
// "16 channels · 48 kHz · 24-bit" from Dante channels' TXT, each value once; a channel under two names has one id.
function audioSummary(services) {
  const chans = services.filter(s => s.type === "_netaudio-chan._udp"), n = new Set(chans.map((s, i) => text(s.txt?.id) || i)).size;
  const num = v => /^\d{1,9}$/.test(v) ? +v : 0;
  const all = of => [...new Set(chans.map(s => of(s.txt || {})).filter(Boolean))].sort((a, b) => a - b).join("/");
  const rates = all(t => num(t.rate) / 1000), bits = all(t => num(t.en) || num(t.enc));
  return n ? [n + (n > 1 ? " channels" : " channel"), rates && rates + " kHz", bits && bits + "-bit"].filter(Boolean).join(" · ") : "";
}
// "just now", "N min ago" within the hour, then the time, and the date when not today.
function seenText(seen, now = new Date()) {
  const at = new Date(text(seen) || NaN), min = Math.floor((now - at) / 60000), short = { timeStyle: "short" };
  return isNaN(min) ? "" : min < 1 ? "just now" : min < 60 ? min + " min ago" : at.toDateString() === now.toDateString()
    ? at.toLocaleTimeString([], short) : at.toLocaleString([], { dateStyle: "medium", ...short });
}
// The time since grows while the dialog stays open.
function refreshSeen() {
  const dt = [...$("dlg-facts").children].find(el => el.textContent === "Last seen");
  if (dt) dt.nextElementSibling.textContent = seenText(heardAt(deviceAt(ui.openIP)));
}

/* the attach form */
function attachChange(e) {
  const form = $("attach");
  if (e.target.name === "scope") $("attach-model").hidden = form.elements.scope.value !== "model";
  if (e.target.name === "type") {
    const link = form.elements.type.value === "link";
    form.elements.url.hidden = !link;
    $("drop").hidden = link;
  }
  if (e.target.id === "file") chooseFile(e.target.files[0]);
}
function chooseFile(file) {
  ui.chosenFile = file || null;
  $("file-name").textContent = ui.chosenFile ? "· " + ui.chosenFile.name : "";
}
function dropOver(e, on) {
  e.preventDefault();
  const zone = $("drop");
  if (zone) zone.classList.toggle("over", on);
}
async function attach(e) {
  e.preventDefault();
  const form = $("attach"), status = $("attach-status"), f = form.elements;
  const d = deviceAt(ui.openIP), link = f.type.value === "link";
  if (!link && !ui.chosenFile) { status.textContent = "Choose a file first."; return; }
  // The server stores the file as it arrives, so every other field goes first.
  const body = new FormData();
  for (const [name, value] of [["scope", f.scope.value], ["title", f.title.value], ["maker", f.maker.value], ["model", f.model.value],
    ["device", keyOf(d)], ["label", (d.name || d.ip) + " (" + d.ip + ")"]]) body.append(name, value);
  if (link) body.append("url", f.url.value); else body.append("file", ui.chosenFile, ui.chosenFile.name);
  status.textContent = "Saving…";
  try { await post("/api/manuals", body); } catch (err) { status.textContent = err.message; return; }
  status.textContent = "Attached.";
  if ($("attach") === form) { // the same dialog is still open
    f.title.value = f.url.value = $("file").value = "";
    chooseFile(null);
  }
  try { await loadLib(); } catch (err) { toast(err.message); }
}

/* notes: saved 600 ms after the last change, for the device whose dialog took the typing */
function noteTyped() {
  const ip = ui.openIP, typed = $("notes").value;
  clearTimeout((ui.pendingNotes.get(ip) || {}).timer);
  $("notes-status").textContent = "";
  ui.pendingNotes.set(ip, { text: typed, timer: setTimeout(() => saveNote(ip, typed), 600) });
}
// Once the MAC is known, a note still filed under the address is the device's too (shown, or hidden
// behind the MAC's): the save takes it over, so that the library keeps exactly what the box shows.
async function saveNote(ip, typed) {
  ui.pendingNotes.delete(ip);
  const d = deviceAt(ip), key = keyOf(d);
  const from = key !== d.ip && Object.hasOwn(ui.lib.notes, d.ip) ? d.ip : undefined;
  let message = "Saved";
  try {
    await post("/api/notes", JSON.stringify({ Key: key, Text: typed, From: from }));
    if (from) delete ui.lib.notes[from];
    if (typed.trim()) ui.lib.notes[key] = typed.trim(); else delete ui.lib.notes[key];
  } catch (e) { message = e.message; }
  if (ui.openIP === ip && !ui.pendingNotes.has(ip)) $("notes-status").textContent = message;
}
// A library that comes in fills an empty notes box that the user is not typing in.
function refreshNotes() {
  const notes = $("notes");
  if (ui.openIP !== null && !notes.value && document.activeElement !== notes) notes.value = noteFor(deviceAt(ui.openIP));
}

// Back to the row that opened the dialog, unless the focus already went elsewhere (a guide link).
function deviceClosed() {
  const ip = ui.openIP;
  ui.openIP = null;
  const at = document.activeElement;
  if (at && at !== document.body && !$("dlg").contains(at)) return;
  const row = $("rows").querySelector(`tr[data-ip="${CSS.escape(ip)}"]`);
  if (row) row.focus();
}

const siteFactsHTML = d => factRows([["First seen", d.firstSeen && dateTimeText(d.firstSeen)], ["Was at", d.change === "moved" ? d.was : "", 1]]);
function siteNotesHTML(d) {
  const r = d.remembered, note = line => `<p class="muted">${line}</p>`;
  if (!d.heard) return note("Only this computer's neighbour table lists this address; no device answered there on this visit.");
  return r ? note(`Not announced on this visit (it was announced by ${esc(listText(r.by))} on ${esc(dateText(r.announced))})`) : "";
}
// Another subnet: the commands that give this computer an address in the device's /24, on the
// interface and at the free address that the server names.
const shellWord = w => /^[\w.@:+-]+$/.test(w) ? w : "'" + w.replace(/'/g, "'\\''") + "'";
const commandHTML = (command, what) => `<div class="cmd"><code>${esc(command)}</code>` +
  `<button type="button" class="small" data-act="copy" data-arg="${esc(command)}" aria-label="Copy the command that ${what}">Copy</button></div>`;
function otherSubnetHTML(d) {
  const o = d.otherSubnet;
  if (!o) return "";
  const why = `<h3>Other subnet</h3><p>This computer cannot reach ${esc(d.ip)}: the address is in none of this computer's subnets. ` +
    `The device was heard through multicast on the same cable${o.iface ? ", on " + esc(o.iface) : ""}.</p>`;
  if (!o.iface) return why + '<p class="muted">This computer has several network connections and cannot tell which one heard it.</p>';
  if (!o.free) return why + '<p class="muted">The scan saw a device at every address of that subnet: there is no free address to suggest.</p>';
  const a = o.free, dev = shellWord(o.iface), name = `"${o.iface}"`;
  return why + `<p>Give this computer the free address ${esc(a)} in that subnet for the time of the job, and take it away afterwards.</p>` +
    '<p class="cmd-for">On Linux</p>' + commandHTML(`sudo ip addr add ${a}/24 dev ${dev}`, "adds the address on Linux") +
    commandHTML(`sudo ip addr del ${a}/24 dev ${dev}`, "removes the address on Linux") +
    '<p class="cmd-for">On Windows, in a Command Prompt run as administrator</p>' +
    commandHTML(`netsh interface ipv4 add address ${name} ${a} 255.255.255.0`, "adds the address on Windows") +
    commandHTML(`netsh interface ipv4 delete address ${name} ${a}`, "removes the address on Windows");
}
async function copyText(command) {
  try {
    await navigator.clipboard.writeText(command);
    toast("Copied.");
  } catch (e) { toast("Copying did not work here: select the command and copy it by hand."); }
}
