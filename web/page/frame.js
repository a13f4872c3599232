/* ---------- the frame: theme, tabs, scan bar and quit ---------- */
const NOT_RUNNING = "The Quillmap app is not running. Open it again from your Applications or Start menu.";

// Before the first paint, so that a stored theme never flashes the other one.
function applyStoredTheme() {
  try { const t = localStorage.getItem("tarrowin-theme"); if (t === "light" || t === "dark") document.documentElement.dataset.theme = t; } catch (e) {}
}
function toggleTheme() {
  const root = document.documentElement;
  const now = root.dataset.theme || (matchMedia("(prefers-color-scheme: light)").matches ? "light" : "dark");
  root.dataset.theme = now === "light" ? "dark" : "light";
  try { localStorage.setItem("tarrowin-theme", root.dataset.theme); } catch (e) {}
}

function showTab(name) {
  for (const tab of document.querySelectorAll('[role="tab"]')) {
    const on = tab.dataset.arg === name;
    tab.setAttribute("aria-selected", on);
    tab.tabIndex = on ? 0 : -1;
    $(tab.getAttribute("aria-controls")).hidden = !on;
  }
}
function moveTab(e) {
  const tabs = [...document.querySelectorAll('[role="tab"]')];
  const step = { ArrowRight: 1, ArrowLeft: -1 }[e.key];
  if (!step) return;
  const next = tabs[(tabs.indexOf(document.activeElement) + step + tabs.length) % tabs.length];
  showTab(next.dataset.arg);
  next.focus();
}

// The scan bar and the devices' count follow the scan record; while watching, its line is the watch's
// `line`, [text, mode].
function drawScanBar(line) {
  const { running, phase, done = 0, total = 0, finished, stopped } = ui.answer.scan;
  const focused = document.activeElement;
  $("scan").disabled = $("deep").disabled = !!running;
  $("stop").hidden = !running;
  // A button that is disabled or hidden loses the keyboard focus: hand it to the one that takes its place.
  if (running && (focused === $("scan") || focused === $("deep"))) $("stop").focus();
  if (!running && focused === $("stop")) $("scan").focus();
  $("progress").hidden = !(running && total);
  if (running && total) $("fill").style.width = (100 * done / total).toFixed(1) + "%";
  if (line) setStatus(...line);
  else if (running) setStatus((phase || "Scanning") + "…" + (total ? " " + Math.round(100 * done / total) + "%" : ""), "running");
  else if (finished) setStatus(endedText(foundText(), stopped) + " · last scan " + new Date(finished).toLocaleTimeString(), "idle");
  else setStatus("", "idle");
  $("count-devices").textContent = ui.answer.devices.length || "";
}
// What the last scan found, in lower case: "found 14 devices".
// "found 13 devices · 2 not confirmed": those a method or a knock heard on this visit, then the rest.
function foundText() {
  const devices = ui.answer.devices, n = devices.filter(d => d.heard).length, unsure = devices.length - n;
  return "found " + n + (n === 1 ? " device" : " devices") + (unsure ? " · " + unsure + " not confirmed" : "");
}
// After Stop the line begins with "Stopped": "Stopped · found 14 devices", else "Found 14 devices".
function endedText(found, stopped) { return stopped ? "Stopped · " + found : found[0].toUpperCase() + found.slice(1); }
function setStatus(message, mode) {
  const status = $("status");
  if (status.textContent !== message) status.textContent = message;
  $("scanbar").dataset.mode = mode;
}
const showDown = () => setStatus(NOT_RUNNING, "down");
function command(path) { post(path).then(poll, () => {}); }

async function quit() {
  try { await post("/api/quit"); } catch (e) { return; }
  ui.closed = true;
  ui.timers.forEach(clearInterval);
  document.body.innerHTML = '<main class="closed"><h1>Quillmap closed</h1><p class="muted">You can close this tab.</p></main>';
}
