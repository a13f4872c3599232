/* ---------- troubleshoot: the connection check, this computer and the guides ---------- */
const STATE_WORD = { open: "Open", closed: "Closed (device answered)" };
function findingHTML(f) {
  const word = { ok: "OK", warn: "Check" }[f.level] || "Problem";
  const level = ["ok", "warn"].includes(f.level) ? f.level : "bad";
  return `<div class="finding lv-${level}"><small>${word}</small><b>${esc(f.text)}</b>${f.fix ? `<p>${esc(f.fix)}</p>` : ""}</div>`;
}
function portHTML(p) {
  const word = STATE_WORD[p.state] || "No answer";
  const time = word === "No answer" ? "" : " · " + esc(p.ms) + " ms";
  return `<li><span class="mono">${esc(p.port)}</span><span>${esc(p.label)}</span><span class="${p.state === "open" ? "open" : "muted"}">${word}${time}</span></li>`;
}
function guideLine(d) {
  const ids = [...new Set(kindsOf(d).map(k => GUIDE_FOR[k]).filter(Boolean))];
  if (!ids.length) return "";
  const links = ids.map(id => `<a href="#guide-${id}" data-act="guide" data-arg="${id}">${GUIDES.find(g => g.id === id).title}</a>`);
  return `<p>More for this kind of device: ${links.join(", ")}.</p>`;
}
// `d`: the device record, when the address is a known device's; `belowManuals`: the view stands under
// the device's manual list (the dialog), which its last line points at.
async function runCheck(ip, area, d, belowManuals = false) {
  area.innerHTML = `<p class="muted">Checking ${esc(ip)}…</p>`;
  let r;
  try { r = await post("/api/check?ip=" + encodeURIComponent(ip)); } catch (e) {
    area.innerHTML = `<p class="muted">${esc(e.message)}</p>`;
    return;
  }
  area.innerHTML = (r.findings || []).map(findingHTML).join("") + `<ul class="ports">${(r.ports || []).map(portHTML).join("")}</ul>` +
    (d ? guideLine(d) : "") +
    (belowManuals && manualsFor(d).length ? '<p class="muted">The attached manual above usually has the default address and reset steps.</p>' : "");
}
function checkAddress(e) {
  e.preventDefault();
  const ip = $("addr").value.trim();
  if (!/^\d{1,3}(\.\d{1,3}){3}$/.test(ip)) {
    $("addr-result").innerHTML = '<p class="muted">Type an address like 192.168.1.50.</p>';
    return;
  }
  runCheck(ip, $("addr-result"), ui.answer.devices.find(d => d.ip === ip) || null);
}

/* this computer and the guides */
function showComputer(computer) {
  const key = JSON.stringify(computer);
  if (key === ui.lastComputer) return;
  ui.lastComputer = key;
  const line = i => `<li><span class="mono">${esc(i.name)}</span>${esc(i.ip)} <span class="muted">(${esc(i.subnet)})</span>` +
    (i.vpn ? ' <span class="tag">VPN?</span>' : "") + (i.linkLocal ? ' <span class="tag">Self-assigned</span>' : "") + "</li>";
  $("computer").innerHTML = (computer.findings || []).map(findingHTML).join("") +
    `<ul class="ifaces">${(computer.interfaces || []).map(line).join("")}</ul>`;
}

const GUIDES = [
  { id: "none", title: "Nothing found, or devices are missing", steps: [
    "<b>Join the devices' network.</b> Plug into the same switch, or join the same Wi-Fi. Guest networks and most venue Wi-Fi use client isolation, which hides every other device from you.",
    "<b>On a Mac, allow local network access:</b> System Settings › Privacy &amp; Security › Local Network, then turn on Quillmap and your browser. Without it the scan hears nothing.",
    "<b>On Windows, allow Quillmap through the firewall on Private networks</b> when Windows asks, and set the network profile to <b>Private</b> (Settings › Network &amp; internet › your connection). On a Public network Windows drops the devices' replies.",
    "<b>Disconnect any VPN.</b> VPN clients take over the routes and swallow multicast, so announcements never reach this computer. Scan again afterwards.",
    "<b>Try Deep scan.</b> Many devices never announce themselves: older cameras, projectors, switches, lighting nodes. Deep scan knocks on every address of your subnet and finds anything with a web, RTSP, SSH, Telnet, NDI or printer port open.",
    "<b>Managed networks may block multicast between ports</b> (multicast filtering, IGMP snooping without a querier, separate VLANs). Ask the network's administrator, or test from a laptop plugged into the device's own switch.",
  ] },
  { id: "ndi", title: "NDI sources not showing or not playing", steps: [
    "<b>NDI discovery stays inside one subnet:</b> sources announce themselves over mDNS, which routers do not pass. Across subnets or VLANs, run an <b>NDI Discovery Server</b> and enter its address in NDI Access Manager on every sender and receiver, or add the sender's IP address under <b>Remote Sources</b>.",
    "<b>Allow the NDI applications through the firewall on both computers</b> (Private networks). NDI uses UDP 5353 for discovery, TCP 5959 for a Discovery Server, TCP 5960 for messaging, and TCP and UDP from 5961 upward for the video itself.",
    "<b>Listed but black or frozen?</b> Discovery worked but the video connection did not: check the firewall on the receiving computer first. If the sender uses multicast, switches without IGMP snooping flood it and weak ones drop it; switch the sender back to unicast.",
    "<b>Sources are named after the sending machine:</b> MACHINE (Channel). Two computers cloned from one image show the same name, so rename one of them.",
    "<b>Use wired gigabit for full-bandwidth NDI.</b> One 1080p60 stream needs about 125–150 Mbit/s; Wi-Fi and 100 Mbit ports drop frames. Use NDI HX or a low-bandwidth stream over Wi-Fi.",
  ] },
  { id: "dante", title: "Dante devices not showing in Dante Controller", steps: [
    "<b>Keep Dante Controller and every device in one subnet</b>, and use one kind of addressing: devices on self-assigned 169.254 addresses and devices on DHCP addresses cannot see each other. Give everything DHCP, or everything static, in the same range.",
    "<b>Turn off Energy Efficient Ethernet</b> (EEE, &ldquo;green Ethernet&rdquo;) on switch ports that carry Dante: it breaks clock sync and causes dropouts.",
    "<b>On managed switches, set QoS with strict priority:</b> DSCP 56 (clock) highest, DSCP 46 (audio) next. With IGMP snooping on, make sure exactly one <b>IGMP querier</b> is active in the VLAN, or multicast audio and clock stop after a few minutes.",
    "<b>Keep primary and secondary networks apart:</b> separate switches or VLANs, never joined. A secondary port plugged into the primary network causes errors and no redundancy.",
    "<b>Allow Dante Controller, Dante Virtual Soundcard and Dante Via through the firewall</b> on Private networks. Devices at different sample rates (48 vs 96 kHz) show up but cannot exchange audio: match them in Device View.",
    "<b>Pick the right network interface</b> in Dante Controller (the interface selection in its toolbar): the wired adapter on the Dante network, not Wi-Fi or a VPN.",
  ] },
  { id: "camera", title: "IP cameras and ONVIF", steps: [
    "<b>Turn ONVIF on</b> in the camera's web page (often under Network or Security) and <b>create an ONVIF user</b>: many cameras ship with ONVIF off, and the web login is not always accepted.",
    "<b>Keep the camera's clock within seconds of the computer's.</b> ONVIF sign-in uses time-stamped passwords and fails when the clocks differ. Point the camera at an NTP server, or set its time from the computer.",
    "<b>ONVIF discovery uses multicast on UDP 3702</b>, which routers, VLANs and many Wi-Fi networks drop. Deep scan finds cameras anyway by their RTSP port, 554.",
    "<b>New cameras sit on their maker's factory address</b>, for example Axis 192.168.0.90, Hikvision 192.168.1.64, Dahua 192.168.1.108. Add a temporary second address in that range to the computer's wired adapter (such as 192.168.1.200, mask 255.255.255.0), set the camera's real address, then remove it.",
    "<b>Stream addresses differ by maker and model</b> (rtsp://address:554/ and a model-specific path). Attach the camera's manual to its model here so the right one is at hand.",
  ] },
  { id: "lighting", title: "Lighting: no Art-Net or sACN device found", steps: [
    "<b>Art-Net nodes often keep the default networks 2.x.x.x or 10.x.x.x</b> (mask 255.0.0.0). Give the computer's wired adapter a second address there, such as 2.0.0.200 or 10.0.0.200 with mask 255.0.0.0, scan again, then remove it.",
    "<b>Nodes answer the scan's ArtPoll by broadcast, some to this computer alone</b>, on UDP port 6454. Allow Quillmap through the firewall on Private networks, or the replies are dropped.",
    "<b>A lighting console or visualiser on this computer may hold port 6454.</b> If it holds the port alone, Quillmap cannot poll: close it for the scan. If both share the port, broadcast replies reach both, but a reply sent to this computer alone reaches only one of them.",
    "<b>sACN sources announce their universes every 10 seconds</b> to the multicast group 239.255.250.214, so a normal scan can miss one: use Deep scan. A switch with IGMP snooping and no querier stops that multicast after a few minutes: turn on one IGMP querier in the VLAN.",
  ] },
  { id: "general", title: "A device stopped responding", steps: [
    "<b>Check the link light, the cable and the switch port.</b> A link that comes up at 10 or 100 Mbit/s on gigabit equipment hints at a damaged cable or connector.",
    "<b>Scan again.</b> If the device turns up at a new address, DHCP moved it: reserve its address in the DHCP server by its MAC address, or give it a static address outside the DHCP pool.",
    "<b>A different MAC at the same address</b> means two devices share it. Give one of them another address or a DHCP reservation.",
    "<b>Power-cycle the device, then the switch it hangs off</b>, and note in the device's notes what fixed it.",
    "<b>Reset it as a last resort.</b> The manual has the reset steps and the default address the device comes back on.",
  ] },
];
const GUIDE_FOR = { NDI: "ndi", Dante: "dante", Camera: "camera", Lighting: "lighting" };
function drawGuides() {
  $("guides").innerHTML = GUIDES.map((g, i) => `<details class="guide" id="guide-${g.id}"${i ? "" : " open"}><summary>${g.title}</summary>` +
    `<ol>${g.steps.map(step => `<li>${step}</li>`).join("")}</ol></details>`).join("");
}
// Opens a guide, its tab shown, and closes the dialog that linked to it.
function showGuide(id) {
  const dlg = $("dlg");
  if (dlg.open) dlg.close();
  const guide = $("guide-" + id);
  guide.open = true;
  guide.scrollIntoView({ block: "start" });
  guide.querySelector("summary").focus({ preventScroll: true });
}
