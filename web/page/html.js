/* ---------- small helpers for the page's HTML and texts ---------- */
const $ = id => document.getElementById(id);
const ENTITY = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
function esc(v) { return v == null ? "" : String(v).replace(/[&<>"']/g, c => ENTITY[c]); }
function text(v) { return v == null ? "" : String(v); }
function ipNum(ip) { return text(ip).split(".").reduce((n, part) => n * 256 + (parseInt(part, 10) || 0), 0); }
function same(a, b) { return text(a).trim().toLowerCase() === text(b).trim().toLowerCase(); }
// Natural order: "2@…" before "10@…", letters case-blind.
const NATURAL = new Intl.Collator("en", { numeric: true, sensitivity: "base" });
const naturalCompare = (a, b) => NATURAL.compare(text(a), text(b));
const bareURL = u => text(u).replace(/^https?:\/\//, "");
const listText = words => new Intl.ListFormat("en").format(words || []);
const dateText = iso => new Date(iso).toLocaleDateString(undefined, { year: "numeric", month: "short", day: "numeric" });
const dateTimeText = iso => new Date(iso).toLocaleString(undefined, { dateStyle: "medium", timeStyle: "short" });
function toast(message) {
  const box = document.createElement("div");
  box.textContent = message;
  $("toasts").append(box);
  setTimeout(() => box.remove(), 3200);
}
// Label, value and whether it is monospace; facts without a value are left out.
function factRows(facts) {
  return facts.filter(f => text(f[1])).map(([label, value, mono]) => `<dt>${label}</dt><dd${mono ? ' class="mono"' : ""}>${esc(value)}</dd>`).join("");
}

/* a device's tags and its maker, as the table and the dialog show them */
const TAG_CLASS = new Map([["NDI", "t-ndi"], ["Dante", "t-dante"], ["Camera", "t-cam"], ["AV", "t-av"]]);
function tagsHTML(d) { return kindsOf(d).map(k => `<span class="tag ${TAG_CLASS.get(k) || ""}">${esc(k)}</span>`).join(""); }
// What the site memory and the scan tell of a device beyond its kinds.
const SITE_TAGS = [[" t-new", d => d.change === "new", "New"], [" t-moved", d => d.change === "moved", "Moved"],
  [" t-other", d => d.otherSubnet, "Other subnet"], ["", d => !d.heard, "Not confirmed"], ["", d => d.remembered, "Not announced"]];
const siteTagsHTML = d => SITE_TAGS.filter(t => t[1](d)).map(([c, , word]) => ` <span class="tag mark${c}">${word}</span>`).join("");
// The watch's word for a device's presence; a mark before its name and, while it is not online,
// "Offline since 21:04" under it.
const PRESENCE_WORD = { online: "Online", late: "Late", offline: "Offline", asleep: "Asleep" };
function presenceHTML(d) {
  const p = d.presence;
  if (!p) return ["", ""];
  const muted = p.mutedUntil ? ' <span class="tag">Muted</span>' : "";
  return [`<span class="pmark p-${p.state}" role="img" aria-label="${PRESENCE_WORD[p.state]}"></span>`,
    p.state === "online" ? muted : `<small class="p-${p.state}">${PRESENCE_WORD[p.state]} since ${esc(clockText(p.since))}${muted}</small>`];
}
// "21:04" today, else "Dec 14, 21:04"; with the seconds if asked.
function clockText(time, seconds = false) {
  const at = new Date(time), clock = at.toLocaleTimeString("en-GB", { hour: "2-digit", minute: "2-digit", second: seconds ? "2-digit" : undefined, hourCycle: "h23" });
  return at.toDateString() === new Date().toDateString() ? clock : at.toLocaleDateString(undefined, { month: "short", day: "numeric" }) + ", " + clock;
}
// The network card's maker stands in for a missing maker, muted and marked, since it may not
// be the maker of the device itself.
function makerModelHTML(d) {
  const vendor = !d.maker && d.vendor, sources = ndiSourcesText(d);
  const model = sources ? `<span class="muted">${esc(sources)}</span>` : esc(d.model);
  const shown = [vendor ? `<span class="muted">${esc(d.vendor)}</span>` : esc(d.maker), model].filter(Boolean).join(" · ");
  if (!shown) return '<span class="muted">Unknown</span>';
  return vendor ? shown + "<small>Network card maker</small>" : shown;
}
// For a missing model, NDI sources: "Camera 1" of "STUDIO-PC (Camera 1)".
function ndiSourcesText(d) {
  const names = [...new Set((d.model ? [] : d.services || []).filter(s => s.type === "_ndi._tcp")
    .map(s => ((/^.+? \((.+)\)$/s.exec(text(s.name)) || [])[1] || "").trim()).filter(Boolean))].sort(naturalCompare);
  return names.length ? "NDI: " + names.slice(0, 3).join(", ") + (names.length > 3 ? ", …" : "") : "";
}
