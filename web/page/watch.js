/* ---------- the watch: the scan bar's line and the title, the events and alerts, the dialog's part ---------- */
const EVENT_WORD = { ...PRESENCE_WORD, new: "New device", moved: "Moved", paused: "Watch paused: this computer lost the network", resumed: "Watch resumed" };
const DAY = 86400000, EVENTS_SHOWN = 100;
const plural = (n, one) => n + " " + one + (n === 1 ? "" : "s");

// "Watching · 23 online · 1 late · 1 asleep · 1 offline", the parts after "online" only when there are some;
// with the scan bar's mode.
function watchLine(w) {
  if (w.paused) return ["Watching paused: this computer lost the network", w.offline ? "watch-bad" : "watch-warn"];
  const parts = ["late", "asleep", "offline"].filter(k => w[k]).map(k => w[k] + " " + k);
  return [["Watching", w.online + " online", ...parts].join(" · "), w.offline ? "watch-bad" : w.late ? "watch-warn" : "watch"];
}
// Each answer: the buttons, the title, the events.
function drawWatch() {
  const w = ui.answer.watch, alerts = $("alerts");
  $("watch").setAttribute("aria-pressed", !!w);
  alerts.hidden = !w;
  alerts.setAttribute("aria-pressed", ui.watching.alerts);
  const title = document.title.replace(/^\(\d+ offline\) /, "");
  document.title = w && w.offline ? `(${w.offline} offline) ${title}` : title;
  follow(w);
  drawEvents();
}
function toggleWatch() { post("/api/watch?on=" + (ui.answer.watch ? 0 : 1)).then(poll, e => toast(e.message)); }

/* the events: all of them when the watch starts, then each round from the stream, or from the polls while it is down */
function follow(w) {
  const s = ui.watching;
  if (!w) return stopFollowing();
  if (s.session !== w.since) { // a watch of its own, perhaps of another site
    stopFollowing();
    Object.assign(s, { session: w.since, events: [], ids: new Set(), last: new Map(), lastId: 0, loaded: false });
  }
  if (!s.loaded || !s.live) fetchEvents();
  if (!s.stream && !s.retry) openStream();
}
function stopFollowing() {
  const s = ui.watching;
  if (s.stream) s.stream.close();
  clearTimeout(s.retry);
  Object.assign(s, { stream: null, retry: 0, live: false, session: "" });
}
// The browser opens a lost stream again by itself; one that an error answer closed, the page does, 5 s later.
function openStream() {
  const s = ui.watching, stream = new EventSource("/api/events/stream?t=" + encodeURIComponent(ui.token));
  s.stream = stream;
  stream.onopen = () => {
    s.live = true;
    fetchEvents(); // what came before it opened
  };
  // The events of one round arrive together, and make one notification.
  stream.onmessage = e => {
    try { s.burst.push(JSON.parse(e.data)); } catch (err) { return; }
    if (!s.burstTimer) s.burstTimer = setTimeout(() => { s.burstTimer = 0; takeEvents(s.burst.splice(0), true); }, 200);
  };
  stream.onerror = () => {
    s.live = false;
    if (stream.readyState !== EventSource.CLOSED || s.stream !== stream) return;
    s.stream = null;
    s.retry = setTimeout(() => { s.retry = 0; if (ui.answer.watch) openStream(); }, 5000);
  };
}
// Every event after the last one held, 500 an answer; after the first load, what one call brings is one
// round. A call asked for while one is out follows it.
async function fetchEvents() {
  const s = ui.watching, session = s.session;
  if (s.fetching) return void (s.again = true);
  s.fetching = true;
  try {
    do {
      s.again = false;
      for (let more = true; more && s.session === session;) {
        const { events = [] } = await api("/api/events?after=" + s.lastId);
        if (s.session === session) takeEvents(events, s.loaded);
        more = events.length >= 500;
      }
      if (s.session === session) s.loaded = true;
    } while (s.again && s.session === session);
  } catch (e) {}
  s.fetching = false;
}
function takeEvents(events, round) {
  const s = ui.watching, fresh = events.filter(e => !s.ids.has(e.id));
  if (!fresh.length) return;
  const before = new Map(s.last);
  for (const e of fresh.sort((a, b) => a.id - b.id)) {
    s.ids.add(e.id);
    s.lastId = Math.max(s.lastId, e.id);
    if (e.key) s.last.set(e.key, e);
  }
  s.events = s.events.concat(fresh).sort((a, b) => a.id - b.id);
  if (round && s.alerts) alertRound(fresh, before);
  drawEvents();
  drawTimeline();
}

/* alerts: a round gives one notification for the devices it took offline and one for those it brought back */
// A device counts by its last event of the round; one whose going offline was muted raises nothing on its return.
function alertRound(events, before) {
  const gone = [], back = [];
  for (const [key, e] of new Map(events.filter(e => e.key).map(e => [e.key, e]))) {
    const was = before.get(key);
    if (e.muted) continue;
    if (e.kind === "offline") gone.push(e.name || e.ip);
    if (e.kind === "online" && was && was.kind === "offline" && !was.muted) back.push(e.name || e.ip);
  }
  if (gone.length) alertOf(`${plural(gone.length, "device")} offline: ${gone.join(", ")}`, [880, 587]);
  if (back.length) alertOf("Back online: " + back.join(", "), [587, 880]);
}
function alertOf(message, tones) {
  const site = ui.answer.site;
  try { if (Notification.permission === "granted") new Notification(message, { body: "Quillmap" + (site ? " · " + site.name : "") }); } catch (e) {}
  const audio = ui.watching.audio;
  if (!audio) return;
  // Two short tones, falling for offline and rising for back online.
  const t = audio.currentTime, tone = audio.createOscillator(), gain = audio.createGain();
  tones.forEach((f, i) => tone.frequency.setValueAtTime(f, t + i * 0.16));
  gain.gain.setValueAtTime(0.15, t);
  gain.gain.exponentialRampToValueAtTime(0.001, t + 0.4);
  tone.connect(gain).connect(audio.destination);
  tone.start(t);
  tone.stop(t + 0.4);
}
// In the click itself, as browsers ask: the permission to notify, and the sound.
function toggleAlerts() {
  const s = ui.watching;
  s.alerts = !s.alerts;
  try { localStorage.setItem("quillmap-alerts", s.alerts ? "on" : ""); } catch (e) {}
  $("alerts").setAttribute("aria-pressed", s.alerts);
  if (!s.alerts) return;
  allowSound();
  const blocked = "Notifications are blocked for this page: alerts only sound.";
  if (!window.Notification) toast(blocked);
  else Notification.requestPermission().then(p => { if (p !== "granted") toast(blocked); });
}
function allowSound() {
  const s = ui.watching;
  try {
    s.audio ||= new AudioContext();
    s.audio.resume();
  } catch (e) {}
}
// Alerts turned on before a reload stay on; the sound waits for the first press on the page.
function restoreAlerts() {
  try { ui.watching.alerts = localStorage.getItem("quillmap-alerts") === "on"; } catch (e) {}
  if (ui.watching.alerts) for (const type of ["pointerdown", "keydown"]) document.addEventListener(type, allowSound, { once: true, capture: true });
}

/* the Events list below the devices, newest first: while watching, once there are events */
function eventHTML(e) {
  const who = e.key ? ` <b>${esc(e.name || e.ip)}</b> <span class="mono">${esc(e.ip)}</span>` : "";
  return `<li><time datetime="${esc(e.time)}">${esc(clockText(e.time, true))}</time>${who} <span class="p-${esc(e.kind)}">${EVENT_WORD[e.kind] || esc(e.kind)}</span>` +
    (e.muted ? ' <span class="tag">Muted</span>' : "") + "</li>";
}
function drawEvents() {
  const s = ui.watching, box = $("events"), n = s.events.length, drawn = s.lastId + " " + n;
  box.hidden = !ui.answer.watch || !n;
  if (box.hidden || box.dataset.drawn === drawn) return;
  box.dataset.drawn = drawn;
  $("events-csv").href = "/api/events.csv?t=" + encodeURIComponent(ui.token);
  $("event-list").innerHTML = s.events.slice(-EVENTS_SHOWN).reverse().map(eventHTML).join("");
  $("events-more").textContent = n > EVENTS_SHOWN ? `The newest ${EVENTS_SHOWN} of ${n}; the CSV holds every one.` : "";
}

/* the dialog: the device's marks and mute, its last 24 hours and its round trips */
function dialogWatchHTML(p) {
  const mute = p.mutedUntil ? `<span>Muted until ${esc(clockText(p.mutedUntil))}</span><button type="button" class="small" data-mute="0">End mute</button>`
    : [["15", "15 min"], ["60", "1 hour"], ["240", "4 hours"]].map(([m, w]) => `<button type="button" class="small" data-mute="${m}">${w}</button>`).join("");
  const box = (flag, label) => `<label><input type="checkbox" data-flag="${flag}"${p[flag] ? " checked" : ""}> ${label}</label>`;
  return `<h3>Watch</h3><p><span class="p-${p.state}">${PRESENCE_WORD[p.state]}</span> since ${esc(clockText(p.since))}` +
    (p.rtt != null ? ` · last answer in ${esc(p.rtt)} ms` : "") + "</p>" +
    `<div class="row">${box("watched", "Watch this device")}${box("sleeps", "May sleep")}</div>` +
    `<div class="row" role="group" aria-label="Mute">Mute ${mute}</div><div id="timeline"></div><div id="rtt"></div>`;
}
// Polls keep the keyboard on the control it was on.
function drawDialogWatch() {
  const box = $("dlg-watch"), at = document.activeElement;
  if (!box) return;
  const p = deviceAt(ui.openIP).presence, focused = box.contains(at) && (at.dataset.flag ? `[data-flag="${at.dataset.flag}"]` : "[data-mute]");
  box.innerHTML = p && ui.answer.watch ? dialogWatchHTML(p) : "";
  if (!box.innerHTML) return void (focused && $("dlg").focus());
  loadHistory();
  drawTimeline();
  drawRoundTrips();
  if (focused) box.querySelector(focused).focus({ preventScroll: true });
}
// The checkboxes and mute buttons post their route for the open device, then show what the state says.
async function watchPost(route, query) {
  try { await post(`${route}?key=${encodeURIComponent(keyOf(deviceAt(ui.openIP)))}&${query}`); } catch (e) { toast(e.message); }
  await poll();
  drawDialogWatch();
}
function flagChanged(e) {
  const flag = e.target.dataset.flag;
  if (flag) watchPost("/api/watch/device", `${flag}=${e.target.checked ? 1 : 0}`);
}
function muteClicked(e) {
  const minutes = e.target.dataset.mute;
  if (minutes) watchPost("/api/watch/mute", "minutes=" + minutes);
}

// The open device's states over the last 24 hours from its events: online from the watch's start until
// an event says otherwise; before that what earlier events tell, and before the first nothing.
function periodsOf(key, now) {
  const start = now - DAY, out = [];
  const marks = ui.watching.events.filter(e => e.key === key && PRESENCE_WORD[e.kind]).map(e => [Date.parse(e.time), e.kind]);
  marks.push([Date.parse(ui.answer.watch.since), "online"]);
  let from = start, state = "none";
  for (const [t, kind] of marks.sort((a, b) => a[0] - b[0])) {
    if (t > now) break;
    if (t > start && kind !== state) {
      out.push([from, t, state]);
      from = t;
    }
    state = kind;
  }
  return out.concat([[from, now, state]]);
}
const lengthText = ms => { const m = Math.round(ms / 60000); return m < 60 ? m + " min" : Math.floor(m / 60) + " h" + (m % 60 ? " " + m % 60 + " min" : ""); };
// A bar of 1,440 minutes, its text the same periods as a list and the times offline in a caption.
function drawTimeline() {
  const box = $("timeline");
  if (!box || !ui.answer.watch) return;
  const now = Date.now(), periods = periodsOf(keyOf(deviceAt(ui.openIP)), now), x = t => (t - now + DAY) / 60000;
  const bars = periods.map(([a, b, s]) => `<rect class="tl-${s}" x="${x(a).toFixed(1)}" width="${(x(b) - x(a)).toFixed(1)}" height="16"/>`).join("");
  const known = periods.filter(p => p[2] !== "none"), down = periods.filter(p => p[2] === "offline");
  const told = known.map(([a, b, s], i) => `<li>${PRESENCE_WORD[s]} ${i === known.length - 1 ? "since " + esc(clockText(a))
    : `from ${esc(clockText(a))} for ${lengthText(b - a)}`}</li>`).join("");
  box.innerHTML = `<figure class="chart"><svg viewBox="0 0 1440 16" preserveAspectRatio="none" aria-hidden="true">${bars}</svg>` +
    '<div class="axis muted" aria-hidden="true"><span>24 hours ago</span><span>now</span></div><figcaption>Last 24 hours: ' +
    (down.length ? `offline ${plural(down.length, "time")}, ${lengthText(down.reduce((n, p) => n + p[1] - p[0], 0))} in all.` : "never offline.") +
    `</figcaption><ol class="sr">${told}</ol></figure>`;
}
// The round trips of the device's last timed answers, oldest first, one bar each.
function drawRoundTrips() {
  const box = $("rtt"), rtts = ui.watching.history.answers.map(a => a.rtt), n = rtts.length;
  if (!box) return;
  if (!n) return void (box.innerHTML = '<p class="muted">No timed answers yet.</p>');
  const top = Math.max(1, ...rtts), sorted = [...rtts].sort((a, b) => a - b), h = r => 32 * r / top;
  box.innerHTML = `<figure class="chart"><svg viewBox="0 0 ${n} 32" preserveAspectRatio="none" aria-hidden="true">` +
    rtts.map((r, i) => `<rect x="${i}" y="${(32 - h(r)).toFixed(1)}" width="0.8" height="${h(r).toFixed(1)}"/>`).join("") +
    `</svg><figcaption>Round trip of the last ${plural(n, "answer")}: ${sorted[0]} to ${sorted[n - 1]} ms, median ${sorted[n >> 1]} ms.</figcaption></figure>`;
}
// At most every 10 s while the dialog is open.
async function loadHistory() {
  const h = ui.watching.history, key = keyOf(deviceAt(ui.openIP));
  if (h.key === key && Date.now() - h.at < 10000) return;
  Object.assign(h, { key, at: Date.now() }, h.key === key ? {} : { answers: [] });
  try {
    const { answers = [] } = await api("/api/watch/history?key=" + encodeURIComponent(key));
    if (h.key !== key) return;
    h.answers = answers;
    drawRoundTrips();
  } catch (e) {}
}
