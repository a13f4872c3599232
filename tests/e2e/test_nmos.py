"""NMOS IS-04 end to end: the program in one lab host; a stand-in node (the
kit's peer server with static JSON) announced by avahi, read at its own
address once per scan across the redirects between its paths' two spellings;
a node served over HTTPS, which is not read; a registry and a query service,
which show as services of their host."""

import unittest
from collections import Counter

from labkit.lab import Lab, Program, skip_unless_root

NET = "10.77.14"
PC, NODE, SECURE, REGISTRY = f"{NET}.2", f"{NET}.20", f"{NET}.21", f"{NET}.22"
TXT = {"api_ver": "v1.2,v1.3", "api_proto": "http", "api_auth": "false", "pri": "100"}

# After the IS-04 v1.3 schemas: one PTP clock, an interface on a switch port, a device with two senders.
SELF = {"id": "3b8be755-08ff-452b-b217-c9151eb21193", "version": "1700000000:0", "label": "Stagebox 1",
        "description": "Stage left", "tags": {}, "href": f"http://{NODE}:8080/", "caps": {}, "services": [],
        "api": {"versions": ["v1.2", "v1.3"], "endpoints": [{"host": NODE, "port": 8080, "protocol": "http"}]},
        "clocks": [{"name": "clk0", "ref_type": "internal"},
                   {"name": "clk1", "ref_type": "ptp", "traceable": False, "version": "IEEE1588-2008",
                    "gmid": "00-1d-c1-ff-fe-12-34-56", "locked": True}],
        "interfaces": [{"name": "eth0", "chassis_id": "00-1d-c1-12-34-56", "port_id": "00-1d-c1-12-34-56",
                        "attached_network_device": {"chassis_id": "00-11-22-33-44-55", "port_id": "ge-0/0/12"}}]}
DEVICES = [{"id": "d1", "version": "1700000000:0", "label": "Stagebox 1", "description": "", "tags": {},
            "type": "urn:x-nmos:device:generic", "node_id": SELF["id"], "senders": ["s1", "s2"], "receivers": [],
            "controls": []}]
SENDERS = [{"id": f"s{n}", "version": "1700000000:0", "label": f"Ch {2 * n - 1}-{2 * n}", "description": "", "tags": {},
            "flow_id": None, "transport": "urn:x-nmos:transport:rtp.mcast", "device_id": "d1",
            "manifest_href": f"http://{NODE}:8080/x-nmos/connection/v1.1/single/senders/s{n}/transportfile",
            "interface_bindings": ["eth0"], "subscription": {"receiver_id": None, "active": False}} for n in (1, 2)]
NODE_PATHS = ["/x-nmos/node/v1.3/self", "/x-nmos/node/v1.3/devices", "/x-nmos/node/v1.3/devices/",
              "/x-nmos/node/v1.3/senders", "/x-nmos/node/v1.3/senders/"]


def requests(log):
    """The paths asked so far."""
    try:
        with open(log) as f:
            return sorted(f.read().split())
    except FileNotFoundError:
        return []


@skip_unless_root
class Nodes(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        pc = cls.lab.host("pc", PC + "/24")
        node = cls.lab.host("node", NODE + "/24")
        cls.node_log = node.nmos_node({"version": "v1.3", "self": SELF, "devices": DEVICES, "senders": SENDERS},
                                      slash_redirect=True)
        node.avahi("stagebox-1", [{"type": "_nmos-node._tcp", "name": "stagebox-1 node", "port": 8080, "txt": TXT}])
        secure = cls.lab.host("secure", SECURE + "/24")
        cls.secure_log = secure.nmos_node({"version": "v1.3", "self": SELF, "devices": [], "senders": []})
        secure.avahi("secure-node", [{"type": "_nmos-node._tcp", "name": "secure node", "port": 8080,
                                      "txt": {**TXT, "api_proto": "https"}}])
        cls.lab.host("registry", REGISTRY + "/24").avahi("nmos-registry", [
            {"type": "_nmos-register._tcp", "name": "Registry", "port": 8235, "txt": TXT},
            {"type": "_nmos-query._tcp", "name": "Query", "port": 8236, "txt": TXT}])
        pc.wait_mdns_quiet()
        cls.prog = Program(pc)
        cls.state = cls.prog.scan_until(lambda s: (cls.prog.device(NODE, s) or {}).get("nameFrom") == "NMOS")

    @classmethod
    def tearDownClass(cls):
        cls.prog.stop()
        cls.lab.close()

    def test_the_node_as_its_api_tells_it(self):
        d = self.prog.device(NODE, self.state)
        self.assertEqual((d["name"], d["nameFrom"], d["host"]), ("Stagebox 1", "NMOS", "stagebox-1"))
        self.assertEqual(d["kinds"], ["AV"])
        self.assertEqual(d["via"], ["Bonjour", "NMOS"])
        self.assertEqual(d["facts"], [{"label": "NMOS", "text": "1 device · 2 senders"},
                                      {"label": "PTP clock", "text": "gmid 00-1d-c1-ff-fe-12-34-56 · locked"},
                                      {"label": "Switch port", "text": "chassis 00-11-22-33-44-55 · port ge-0/0/12"}])

    def test_read_once_per_scan_across_the_redirects(self):
        before = requests(self.node_log)
        self.prog.scan_once(deep=False)
        after = requests(self.node_log)
        self.assertEqual(Counter(after) - Counter(before), Counter(NODE_PATHS))
        self.assertEqual(len(after) - len(before), len(NODE_PATHS))

    def test_a_node_over_https_is_not_read(self):
        d = self.prog.device(SECURE, self.state)
        self.assertEqual(d["facts"], [{"label": "NMOS", "text": "served over HTTPS: not read"}])
        self.assertEqual((d["name"], d["nameFrom"]), ("secure node", "Bonjour"))
        self.assertNotIn("NMOS", d["via"])
        self.assertEqual(requests(self.secure_log), [])

    def test_registry_and_query_as_services_of_their_host(self):
        d = self.prog.device(REGISTRY, self.state)
        self.assertEqual(sorted((s["type"], s["name"], s["port"]) for s in d["services"]),
                         [("_nmos-query._tcp", "Query", 8236), ("_nmos-register._tcp", "Registry", 8235)])
        self.assertEqual(d["kinds"], None)
        self.assertNotIn("facts", d)
