"""The maker of a network card, named from the hardware address that the
neighbour table shows, for lab hosts whose veth addresses carry registered
prefixes of each block size."""

import unittest

from labkit.lab import Lab, Program, skip_unless_root

NET = "10.78.5"

# host name, last address byte, eth0 address as set, vendor expected
HOSTS = [
    ("dante", 10, "00:1D:C1:0A:0B:0C", "Audinate Pty L"),                # 24-bit block
    ("camera", 11, "b8:a4:4f:01:02:03", "Axis Communications AB"),      # 24-bit block
    ("mam", 12, "74:1a:e0:ef:ff:fe", "ITS Partner (O.B.S) S.L."),       # 28-bit block, near its end
    ("mas", 13, "70:b3:d5:00:20:00", "Gogo BA"),                         # 36-bit block, its first address
    ("iab", 14, "00:50:c2:00:30:01", "Microsoft"),                       # 36-bit IAB block
    ("local", 15, None, None),                                           # the kernel's random local address
]


@skip_unless_root
class VendorInLab(unittest.TestCase):
    def test_vendor_from_neighbour_table(self):
        with Lab() as lab:
            pc = lab.host("pc", f"{NET}.2/24")
            hosts = {name: lab.host(name, f"{NET}.{last}/24", mac=mac) for name, last, mac, _ in HOSTS}
            # One refused connection each puts the hosts into pc's neighbour
            # table, which the scan at start-up reads when it ends.
            for h in hosts.values():
                with self.assertRaises(ConnectionRefusedError):
                    pc.connect(h.ip, 9)
            prog = Program(pc)
            devices = {d["ip"]: d for d in prog.wait_scan_end()["devices"]}

            for name, last, mac, vendor in HOSTS:
                with self.subTest(host=name):
                    dev = devices[f"{NET}.{last}"]
                    self.assertEqual(dev["mac"], hosts[name].mac)
                    if mac:
                        self.assertEqual(dev["mac"], mac.lower())
                    if vendor is None:
                        self.assertNotIn("vendor", dev)
                        continue
                    self.assertEqual(dev["vendor"], vendor)
                    keys = list(dev)
                    self.assertEqual(keys[keys.index("mac") + 1], "vendor")
                    # Nothing else about the device changes: no maker, kind or method.
                    self.assertEqual((dev["name"], dev["kinds"], dev["via"]), ("", None, None))
                    self.assertNotIn("maker", dev)


if __name__ == "__main__":
    unittest.main()
