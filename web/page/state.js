/* ---------- the one state object, the poll and the library ---------- */
const ui = {
  token: "",
  // The last state answer; the library and its folder.
  answer: { devices: [], scan: {}, computer: {}, site: null, clocks: null, streams: [], watch: null },
  lib: { manuals: [], notes: {} },
  folder: "",
  // The table's filter (a kind or a word of the site line) and sort; what the table and the computer were drawn from.
  filter: "All", sortKey: "ip", sortDir: 1, lastKey: "", lastComputer: "", streamsHTML: "",
  // The dialog shows the device at openIP, or the missing one of key openGone, or nothing.
  openIP: null, openGone: null,
  chosenFile: null, // for the attach form
  pendingNotes: new Map(), // address -> { timer, text } of a notes save not yet sent
  downOnBackdrop: false, // a click that starts inside the dialog and ends outside does not close it
  namingSite: false, pressing: false, nameEndsAfterPress: false, // the site's name and the press under way
  closed: false, timers: [], // after Quit; the poll's and the ping's timers
  // The watch as the page follows it: the site's events and their stream, the alerts, the open device's answers.
  watching: { session: "", events: [], ids: new Set(), last: new Map(), lastId: 0, loaded: false, fetching: false, again: false,
    stream: null, live: false, retry: 0, burst: [], burstTimer: 0, alerts: false, audio: null, history: { key: "", answers: [], at: 0 } },
};
// Its events, which main.js hands to the views: "answer", "down" (a poll failed) and "library".
const changes = new EventTarget();

async function poll() {
  let next;
  try {
    const answer = await api("/api/state");
    next = { devices: answer.devices || [], scan: answer.scan || {}, computer: answer.computer || {}, site: answer.site || null,
      clocks: answer.clocks || null, streams: answer.streams || [], watch: answer.watch || null };
  } catch (e) {
    if (!ui.closed) changes.dispatchEvent(new Event("down"));
    return;
  }
  if (ui.closed) return;
  ui.answer = next;
  changes.dispatchEvent(new Event("answer"));
}
async function loadLib() {
  const answer = await api("/api/library");
  const l = answer.library || {};
  ui.lib = { manuals: l.manuals || [], notes: l.notes || {} };
  ui.folder = text(answer.folder);
  changes.dispatchEvent(new Event("library"));
}

/* what the state tells of a device */
function kindsOf(d) { return d.kinds && d.kinds.length ? d.kinds : ["Other"]; }
function keyOf(d) { return d.mac || d.ip; }
function isSelf(d) { return (ui.answer.computer.interfaces || []).some(i => i.ip === d.ip); }
function deviceAt(ip) { return ui.answer.devices.find(d => d.ip === ip) || { ip, kinds: [], via: [] }; }
// Only what a discovery method or a knock heard on this visit is found; a row that only the neighbour table
// lists is not confirmed. Its last time heard is the memory's, if it has one.
const heardAt = d => d.heard || d.lastHeard;
function isOffline(d) { return !!d.presence && d.presence.state === "offline"; }
function manualsFor(d) {
  const key = keyOf(d);
  return ui.lib.manuals.filter(m => m.scope === "device"
    ? m.device === key || m.device === d.ip
    : !!m.model && same(m.model, d.model) && (!m.maker || !d.maker || same(m.maker, d.maker)));
}
// Notes filed under the address before the MAC was known still count.
function noteFor(d) {
  const pending = ui.pendingNotes.get(d.ip);
  return pending ? pending.text : text(ui.lib.notes[keyOf(d)] || ui.lib.notes[d.ip]);
}
const missingList = () => (ui.answer.site && ui.answer.site.missing) || [];
const uncheckedList = () => (ui.answer.site && ui.answer.site.unchecked) || [];
const changed = kind => ui.answer.devices.filter(d => d.change === kind).length;
