/* ---------- the streams that SAP announced, and their clocks ---------- */
// RFC 7273's PTP reference, "ptp=IEEE1588-2008:00-1D-C1-FF-FE-12-34-56:0": grandmaster and domain (0 unless given).
function ptpClockOf(clock) {
  const m = /^ptp=IEEE1588-20\d\d:([\da-f]{2}(?:-[\da-f]{2}){7})(?::(?:domain-nmbr=)?(\d+))?$/i.exec(text(clock));
  return m && { gm: m[1].toLowerCase(), domain: +(m[2] || 0) };
}
// "" unless the domain's heard leader is another grandmaster than the stream's.
function clockMismatch(c) {
  const d = c && ((ui.answer.clocks || {}).domains || []).find(x => x.version === 2 && x.domain === c.domain);
  return d && d.leader && d.leader.id !== c.gm ? `The leader heard in domain ${c.domain} is ${d.leader.id} (${d.leader.ip}).` : "";
}
// The sender by its row's name, with its address beneath; by its address alone when it has no name.
function streamHTML(s) {
  const c = ptpClockOf(s.clock), wrong = clockMismatch(c), name = deviceAt(s.sender).name;
  return `<tr><td><b>${esc(s.name)}</b><small>${esc(s.info)}</small></td><td><a href="#devices" data-act="sender" data-arg="${esc(s.sender)}">` +
    `${esc(name || s.sender)}</a>${name ? `<small class="mono">${esc(s.sender)}</small>` : ""}</td><td class="mono">${esc(s.group)}:${esc(s.port)}</td>` +
    `<td>${esc(s.format)}</td><td>${c ? `PTP domain ${c.domain}<small class="mono">${c.gm}</small>` : esc(s.clock)}` +
    (wrong ? `<small><span class="tag mark t-other">Clock mismatch</span> ${esc(wrong)}</small>` : "") + "</td></tr>";
}
// Above the streams: two leaders of one domain, or why no clock was heard.
function clocksHTML(clocks) {
  if (clocks && !clocks.listening) return `<p class="muted">Clocks not heard: ${esc(clocks.reason)}.</p>`;
  return ((clocks || {}).domains || []).filter(d => d.warning).map(d => findingHTML({ level: "warn", text: d.warning })).join("");
}
function drawStreams() {
  const { streams, clocks } = ui.answer;
  const html = clocksHTML(clocks) + '<div class="card"><table class="streams"><thead><tr><th scope="col">Name</th><th scope="col">Sender</th>' +
    '<th scope="col">Group</th><th scope="col">Format</th><th scope="col">Clock</th></tr></thead><tbody>' +
    (streams.map(streamHTML).join("") || '<tr class="empty"><td colspan="5">The last scan heard no stream announced (SAP).</td></tr>') + "</tbody></table></div>";
  $("count-streams").textContent = streams.length || "";
  if (html !== ui.streamsHTML) $("streams").innerHTML = ui.streamsHTML = html;
}
