// Device records as the state answer writes them: members in the program's order,
// "kinds" and "via" null when empty, other empty members left out. A device was heard when it
// was seen, unless `heard` is null: then only the neighbour table lists it.
export function device(ip, f = {}) {
  const d = { ip, name: f.name ?? '' };
  if (f.nameFrom) d.nameFrom = f.nameFrom;
  if (f.host) d.host = f.host;
  d.kinds = f.kinds ?? null;
  for (const k of ['maker', 'model', 'services', 'links', 'ports', 'mac', 'vendor']) if (f[k] !== undefined) d[k] = f[k];
  d.via = f.via ?? null;
  d.seen = '2026-12-15T05:00:01.123+01:00';
  if (f.heard !== null) d.heard = f.heard ?? d.seen;
  for (const k of ['firstSeen', 'lastHeard', 'change', 'was', 'remembered', 'otherSubnet', 'firmware', 'serial', 'hardware', 'modelId', 'workgroup', 'facts', 'presence']) {
    if (f[k] !== undefined) d[k] = f[k];
  }
  return d;
}

// A show network as a user might see it, for screenshots and the benchmark. Every MAC brings the
// maker of its network card as the registry names it; the last two devices name no maker of their
// own, so the page shows that one instead.
export function showNetwork() {
  const web = ip => [{ label: 'Web page', url: `http://${ip}/` }];
  return [
    device('192.168.1.1', { name: 'Core switch', kinds: ['Network'], maker: 'Netgear', model: 'M4250-26G4F', links: web('192.168.1.1'), ports: [80, 443], mac: '3c:37:86:10:22:01', vendor: 'NETGEAR', via: ['UPnP', 'Port scan'] }),
    device('192.168.1.10', { name: 'FOH console', host: 'foh-console', kinds: ['Dante', 'AV'], maker: 'Yamaha', model: 'CL5', mac: '00:1d:c1:0a:44:10', vendor: 'Audinate Pty L', via: ['Bonjour'] }),
    device('192.168.1.11', { name: 'Stage box A', kinds: ['Dante'], maker: 'Yamaha', model: 'Rio3224-D2', mac: '00:1d:c1:0a:44:11', vendor: 'Audinate Pty L', via: ['Bonjour'] }),
    device('192.168.1.12', { name: 'Stage box B', kinds: ['Dante'], maker: 'Yamaha', model: 'Rio3224-D2', mac: '00:1d:c1:0a:44:12', vendor: 'Audinate Pty L', via: ['Bonjour'] }),
    device('192.168.1.20', { name: 'Studio PC', host: 'studio-pc', kinds: ['NDI', 'Computer'], maker: 'Dell', model: 'Precision 3660', services: [{ type: '_ndi._tcp', name: 'STUDIO-PC (Cam 1)', port: 5961 }], ports: [5961], mac: '00:1b:2c:3d:4e:5f', vendor: 'ATRON electronic GmbH', via: ['Bonjour'] }),
    device('192.168.1.23', { name: 'Laptop', host: 'av-laptop', kinds: ['Computer'], via: ['Bonjour'] }),
    device('192.168.1.31', { name: 'PTZ camera left', kinds: ['Camera', 'NDI'], maker: 'BirdDog', model: 'P200', links: web('192.168.1.31'), ports: [80, 554], mac: 'd4:6a:91:00:31:aa', vendor: 'SnapAV', via: ['ONVIF', 'Bonjour', 'Port scan'] }),
    device('192.168.1.32', { name: 'PTZ camera right', kinds: ['Camera', 'NDI'], maker: 'BirdDog', model: 'P200', links: web('192.168.1.32'), ports: [80, 554], mac: 'd4:6a:91:00:32:ab', vendor: 'SnapAV', via: ['ONVIF', 'Bonjour', 'Port scan'] }),
    device('192.168.1.40', { name: 'Projector house', kinds: ['AV'], maker: 'Epson', model: 'EB-L1755U', links: web('192.168.1.40'), ports: [80, 4352], mac: '64:eb:8c:12:40:01', vendor: 'Seiko Epson Corporation', via: ['UPnP', 'Port scan'] }),
    device('192.168.1.41', { name: 'Playback', host: 'playback-mac', kinds: ['Media'], maker: 'Apple', model: 'Mac mini', via: ['Bonjour', 'UPnP'] }),
    device('192.168.1.50', { name: 'Office printer', kinds: ['Printer'], maker: 'Brother', model: 'HL-L8360CDW', links: web('192.168.1.50'), ports: [80, 443, 631], via: ['Bonjour'] }),
    device('192.168.1.77', { mac: 'a8:5e:45:77:01:02', vendor: 'ASUSTek COMPUTER INC.' }),
    device('192.168.1.88', { name: 'Lighting node', kinds: ['AV'], links: web('192.168.1.88'), ports: [80], mac: 'dc:a6:32:88:01:02', vendor: 'Raspberry Pi Trading Ltd', via: ['Port scan'] }),
  ];
}

export const FINISHED = '2026-12-15T05:00:07+01:00';

// A console as Dante announces it: one service per channel ("<channel>@<device>", in the given order of
// channel numbers) with the channel's format in its TXT, beside the device's arc, cmc and dbc services.
export function danteConsole(channels) {
  const txt = n => ({ txtvers: '2', dbcp1: '0x1102', id: String(n), rate: '48000', pcm: '3', enc: '24', en: '24', latency_ns: '1000000', fpp: '16,16' });
  return device('10.0.0.16', {
    name: 'FOH-Console', host: 'foh-console', kinds: ['Dante'], maker: 'Audinate', model: 'DAI2', via: ['Bonjour'],
    services: channels.map(n => ({ type: '_netaudio-chan._udp', name: `${n}@FOH-Console`, port: 4455, txt: txt(n) })).concat([
      { type: '_netaudio-arc._udp', name: 'FOH-Console', port: 4440, txt: { arcp_vers: '2.7.41', mf: 'Audinate', model: 'DAI2' } },
      { type: '_netaudio-cmc._udp', name: 'FOH-Console', port: 8800 },
      { type: '_netaudio-dbc._udp', name: 'FOH-Console', port: 4455 },
    ]),
  });
}

// A minidlna media server as its UPnP answers and description list it, with a serial number.
export function mediaServer() {
  const d = device('10.0.0.30', {
    name: 'Lab Media', kinds: ['Media'], maker: 'Justin Maggard', model: 'Windows Media Connect compatible (MiniDLNA) 1.3.0',
    via: ['UPnP'], links: [{ label: 'Web page', url: 'http://10.0.0.30:8200/' }],
    services: ['urn:schemas-upnp-org:service:ContentDirectory:1', 'uuid:4d696e69-444c-164e-9d41-32b82ec6bede', 'upnp:rootdevice',
      'urn:schemas-upnp-org:device:MediaServer:1'].map(name => ({ type: 'upnp', name, txt: { server: 'Debian/12 UPnP/1.0 MiniDLNA/1.3.0' } })),
  });
  d.serial = 'LAB-0042'; // written after "seen"
  return d;
}

// A later visit to a site as the program tells it once only heard devices count: the amp that was
// unplugged still lingers in the neighbour table (not confirmed, last heard on the last visit) and is
// missing; the projector moved and its old address lingers too; a stage box answers knocks but no
// longer announces itself, and keeps its remembered name; four lighting nodes that only a deep scan
// ever found wait for one.
export const LAST_VISIT = '2026-12-01T18:30:00+01:00';
export function siteProof() {
  const devices = [
    device('192.168.1.10', { name: 'FOH console', kinds: ['Dante'], mac: '00:1d:c1:0a:44:10', via: ['Bonjour'], firstSeen: '2026-11-02T09:15:00+01:00' }),
    device('192.168.1.12', { name: 'Stage box B', nameFrom: 'site memory', kinds: ['Dante'], maker: 'Yamaha', model: 'Rio3224-D2', mac: '00:1d:c1:0a:44:12',
      via: ['Port scan'], firstSeen: '2026-11-02T09:15:00+01:00', remembered: { announced: '2026-12-01T18:29:58.25+01:00', by: ['Bonjour'] } }),
    device('192.168.1.14', { mac: '64:eb:8c:12:40:01', heard: null, firstSeen: '2026-11-02T09:15:00+01:00' }),
    device('192.168.1.15', { mac: '00:1d:c1:0a:44:15', heard: null, firstSeen: '2026-11-02T09:15:00+01:00', lastHeard: '2026-12-01T18:29:40+01:00' }),
    device('192.168.1.40', { name: 'Projector', kinds: ['AV'], mac: '64:eb:8c:12:40:01', via: ['UPnP'], firstSeen: '2026-11-02T09:15:00+01:00', change: 'moved', was: '192.168.1.14' }),
  ];
  const gone = (ip, name, mac) => ({ ip, mac, name, kinds: null, maker: '', model: '', lastSeen: '2026-12-01T18:29:40+01:00' });
  const site = { name: 'Main hall', lastVisit: LAST_VISIT, missing: [{ ...gone('192.168.1.15', 'Amp rack', '00:1d:c1:0a:44:15'), kinds: ['Dante'] }],
    unchecked: [60, 61, 62, 63].map(n => gone(`192.168.1.${n}`, n === 63 ? '' : `Lighting node ${n - 59}`, `dc:a6:32:88:01:${n}`)) };
  return { devices, scan: { finished: FINISHED }, site };
}

// The show network under watch since 06:00 UTC (six hours before the pages' clock), the stage box
// offline since 11:04 after an earlier drop at 09:00, a PC late and muted, a camera asleep; the
// watch's events with a pause, and the stage box's last round trips. The console and the stage
// boxes are the watched ones.
export const WATCH_SINCE = '2026-12-15T06:00:00Z';
export function watchedShow() {
  const states = { '192.168.1.11': ['offline', '2026-12-15T11:04:00Z'], '192.168.1.20': ['late', '2026-12-15T11:59:50Z'], '192.168.1.32': ['asleep', '2026-12-15T11:40:00Z'] };
  const devices = showNetwork().map(d => {
    const [state, since] = states[d.ip] || ['online', WATCH_SINCE];
    const presence = { state, since, watched: ['192.168.1.10', '192.168.1.11', '192.168.1.12'].includes(d.ip), sleeps: state === 'asleep', rtt: 2 };
    return { ...d, presence: d.ip === '192.168.1.20' ? { ...presence, mutedUntil: '2026-12-15T13:00:00Z' } : presence };
  });
  const stage = { ip: '192.168.1.11', key: '00:1d:c1:0a:44:11', name: 'Stage box A' };
  const events = [['offline', '09:00:00', stage], ['online', '09:06:00', stage], ['paused', '10:00:00'], ['resumed', '10:01:00'],
    ['offline', '11:04:00', stage], ['late', '11:59:50', { ip: '192.168.1.20', key: '00:1b:2c:3d:4e:5f', name: 'Studio PC', muted: true }]]
    .map(([kind, at, who]) => ({ kind, time: `2026-12-15T${at}Z`, ...who }));
  const history = new Map([[stage.key, Array.from({ length: 40 }, (_, i) => ({ time: WATCH_SINCE, rtt: 1 + (i * 7) % 13 }))]]);
  return { devices, scan: { finished: FINISHED }, watch: { since: WATCH_SINCE }, events, history };
}

// A lighting rig as the program tells it: olad as an Art-Net node and an sACN source, a gateway of
// eight ports, a console that only sACN found, and a switch, whose chip comes before Lighting.
export function lightingRig() {
  const artNet = text => ({ label: 'Art-Net', text });
  return [
    device('10.0.0.1', { name: 'Core switch', kinds: ['Network'], maker: 'Netgear', via: ['UPnP'] }),
    device('10.0.0.30', { name: 'Lab OLA node', nameFrom: 'Art-Net', kinds: ['Lighting'], maker: 'Open Lighting', mac: '02:00:5e:10:77:30',
      via: ['Art-Net', 'sACN'], services: [{ type: 'sacn', name: 'vm-OLA Server' }], firmware: '0.0',
      facts: [artNet('4 ports · universes 0:0:1, 0:0:2 · #0001 [2] OLA'), { label: 'Short name', text: 'lab-ola' },
        { label: 'sACN universes', text: '1, 2, 5' }] }),
    device('10.0.0.31', { name: 'Big gateway', nameFrom: 'Art-Net', kinds: ['Lighting'], maker: 'ENTTEC Pty Ltd', via: ['Art-Net'], firmware: '1.7',
      facts: [artNet('8 ports · universes 0:1:4, 0:1:5, 0:1:6, 0:1:7, 0:1:8, 0:1:9, 0:1:10, 0:1:11 · #0001 [1] Power On'),
        { label: 'Short name', text: 'big-gw' }] }),
    device('10.0.0.40', { name: 'Lab desk', nameFrom: 'sACN', kinds: ['Lighting'], via: ['sACN'], services: [{ type: 'sacn', name: 'Lab desk' }],
      facts: [{ label: 'sACN universes', text: '3, 20, 21' }] }),
  ];
}

// A media network as the program tells it: a grandmaster of domain 0 and two leaders of domain 44,
// a stage box that follows domain 0 and announces two streams by SAP and is an NMOS node, and a
// player whose stream names another grandmaster of domain 0; the last stream's clock is no PTP one.
export function mediaNetwork() {
  const leader = (ip, n, priority1 = 128) => ({ ip, id: `00-1d-c1-ff-fe-00-00-${n}`, priority1, priority2: 128, class: 248, accuracy: 254,
    variance: 65535, source: 160, stepsRemoved: 0 });
  const clockFact = text => ({ label: 'Clock leader', text });
  const devices = [
    device('10.0.0.5', { name: 'Grandmaster', kinds: ['AV'], mac: '00:1d:c1:00:00:05', via: ['PTP'],
      facts: [clockFact('PTPv2 · domain 0 · priority 128/128 · class 248')] }),
    device('10.0.0.9', { via: ['PTP'], facts: [clockFact('PTPv2 · domain 44 · priority 100/128 · class 248')] }),
    device('10.0.0.10', { via: ['PTP'], facts: [clockFact('PTPv2 · domain 44 · priority 128/128 · class 248')] }),
    device('10.0.0.24', { name: 'Stagebox 1', nameFrom: 'NMOS', host: 'stagebox-1', kinds: ['AV'], via: ['Bonjour', 'NMOS', 'SAP'],
      services: [{ type: 'sap', name: 'Stage L/R' }, { type: 'sap', name: 'Stage <mono>' }],
      facts: [{ label: 'NMOS', text: '1 device · 2 senders' }, { label: 'PTP clock', text: 'gmid 00-1d-c1-ff-fe-00-00-05 · locked' },
        { label: 'Switch port', text: 'chassis 00-11-22-33-44-55 · port ge-0/0/12' }, { label: 'Clock follower', text: 'PTPv2 · domain 0' }] }),
    device('10.0.0.30', { name: 'Playout', kinds: ['Media'], via: ['SAP'], services: [{ type: 'sap', name: 'Program' }] }),
    device('10.0.0.31', { kinds: ['AV'], via: ['SAP'], services: [{ type: 'sap', name: 'Talkback' }] }),
  ];
  const clocks = { listening: true, domains: [
    { version: 2, domain: 0, leader: leader('10.0.0.5', '05'), leaders: 1, followers: ['10.0.0.24'] },
    { version: 2, domain: 44, leader: leader('10.0.0.9', '09', 100), leaders: 2, followers: [],
      warning: 'Two clock leaders in domain 44: 10.0.0.9 and 10.0.0.10' },
  ] };
  const stream = (name, sender, group, clock, more = {}) => ({ name, sender, group, port: 5004, format: 'L24/48000/2', channels: 2, rate: 48000,
    ...more, ...(clock ? { clock } : {}) });
  const streams = [
    stream('Stage L/R', '10.0.0.24', '239.69.83.171', 'ptp=IEEE1588-2008:00-1D-C1-FF-FE-00-00-05:0', { ptime: '1', info: 'Left, Right' }),
    stream('Stage <mono>', '10.0.0.24', '239.69.83.172', 'ptp=IEEE1588-2008:00-1D-C1-FF-FE-00-00-10:44'),
    stream('Program', '10.0.0.30', '239.69.83.180', 'ptp=IEEE1588-2008:00-1D-C1-FF-FE-00-00-77:0'),
    stream('Talkback', '10.0.0.31', '239.69.83.181', 'localmac=00-1D-C1-00-00-31'),
  ];
  return { devices, clocks, streams };
}

