"""Turns the IEEE registry listings into the vendor table compiled into the program.

    vendor_table.py OUT.cpp LISTING.csv...

Each listing is one of the CSV files of Debian's ieee-data package (MA-L,
MA-M, MA-S, IAB): a header line, then "Registry,Assignment,Organization
Name,Organization Address". The length of the assignment in hex digits gives
the block size: 6 digits for 24 bits, 7 for 28, 9 for 36.

The output is plain C++ (integer arrays and byte arrays only), so every
compiler and target, the Windows cross build included, gets the same table.
Per block size there is one ascending list of 64-bit entries, each
(prefix << 24) | the offset of the organisation's name in one byte array of
NUL-terminated UTF-8 names, each distinct name stored once.
"""

import csv
import os
import sys

BITS_BY_DIGITS = {6: 24, 7: 28, 9: 36}
OFFSET_BITS = 24
# White space as Unicode defines it, the same set the program trims with.
UNICODE_SPACE = "\t\n\v\f\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + \
    "\u2028\u2029\u202f\u205f\u3000"


def fail(message):
    sys.exit(f"vendor_table.py: {message}")


def read_listing(path, blocks):
    """Adds the listing's blocks to blocks[bits][prefix]; an assignment that a
    listing names twice keeps its first row."""
    if not os.path.isfile(path):
        fail(f"{path} is missing: install Debian's ieee-data package (scripts/setup.sh)")
    with open(path, encoding="utf-8", newline="") as f:
        rows = csv.reader(f)
        header = next(rows, None)
        if not header or header[:3] != ["Registry", "Assignment", "Organization Name"]:
            fail(f"{path}: not an IEEE registry listing (header {header!r})")
        for line, row in enumerate(rows, start=2):
            if len(row) < 3:
                fail(f"{path}:{line}: expected at least three fields")
            assignment, name = row[1].strip(), row[2].strip(UNICODE_SPACE)
            bits = BITS_BY_DIGITS.get(len(assignment))
            try:
                prefix = int(assignment, 16)
            except ValueError:
                bits = None
            if bits is None:
                fail(f"{path}:{line}: bad assignment {assignment!r}")
            if "\0" in name:
                fail(f"{path}:{line}: NUL in the organisation's name")
            if name:
                blocks[bits].setdefault(prefix, name)


def names_array(names):
    """The names as a byte array, NUL after each; returns (C++ lines, offsets)."""
    offsets, lines, at = {}, [], 0
    for name in names:
        data = name.encode("utf-8") + b"\0"
        offsets[name] = at
        at += len(data)
        lines.append(",".join(str(b) for b in data) + ",")
    if at >= 1 << OFFSET_BITS:
        fail("the names do not fit the entry's offset field")
    return lines, offsets


def entries_array(blocks, offsets):
    entries = [(prefix << OFFSET_BITS) | offsets[name] for prefix, name in sorted(blocks.items())]
    rows = [entries[i:i + 4] for i in range(0, len(entries), 4)]
    return [",".join(f"0x{e:016x}u" for e in row) + "," for row in rows]


def render(blocks):
    names = sorted({name for table in blocks.values() for name in table.values()})
    name_lines, offsets = names_array(names)
    out = ["// Generated at build time by cmake/vendor_table.py from the IEEE registry",
           "// listings; do not edit.",
           '#include "base/vendor_table.hpp"',
           "",
           "namespace qm {",
           "namespace {",
           ""]
    for bits in sorted(blocks, reverse=True):
        out.append(f"const std::uint64_t blocks{bits}[] = {{")
        out += entries_array(blocks[bits], offsets)
        out += ["};", ""]
    out.append("const unsigned char names[] = {")
    out += name_lines
    out += ["};", "", "} // namespace", ""]
    out.append("constinit const VendorTable vendorTable{blocks36, blocks28, blocks24, "
               "names};")
    out += ["", "} // namespace qm", ""]
    return "\n".join(out)


def main(argv):
    if len(argv) < 3:
        fail("usage: vendor_table.py OUT.cpp LISTING.csv...")
    blocks = {bits: {} for bits in BITS_BY_DIGITS.values()}
    for path in argv[2:]:
        read_listing(path, blocks)
    text = render(blocks)
    tmp = argv[1] + ".tmp"
    with open(tmp, "w", encoding="ascii", newline="\n") as f:
        f.write(text)
    os.replace(tmp, argv[1])


if __name__ == "__main__":
    main(sys.argv)
