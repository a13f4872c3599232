"""Turns the ESTA manufacturer IDs that Debian's ola package lists into the
table of lighting makers compiled into the program.

    esta_table.py OUT.cpp manufacturer_pids.proto

The listing is the protobuf text form that OLA ships for the RDM parameters
of each maker: top-level "manufacturer { ... }" blocks, each with a
manufacturer_id (the 16-bit ESTA code, in decimal) and a manufacturer_name
(a quoted string) before its parameters.

The output is plain C++ (integer and byte arrays only), so every compiler and
target gets the same table: one ascending list of 32-bit entries, each
(code << 16) | the offset of the maker's name in one byte array of
NUL-terminated UTF-8 names.
"""

import os
import re
import sys

OFFSET_BITS = 16
FIELD = re.compile(r'^\s*(manufacturer_id|manufacturer_name)\s*:\s*(.*?)\s*$')
SIMPLE_ESCAPES = {'n': '\n', 't': '\t', 'r': '\r', '"': '"', "'": "'", '\\': '\\'}


def fail(message):
    sys.exit(f"esta_table.py: {message}")


def unquote(text, where):
    """The bytes of a protobuf text-format string literal."""
    if len(text) < 2 or text[0] != '"' or text[-1] != '"':
        fail(f"{where}: expected a quoted string, not {text!r}")
    body, out, i = text[1:-1], bytearray(), 0
    while i < len(body):
        c = body[i]
        if c != '\\':
            out += c.encode("utf-8")
            i += 1
        elif body[i + 1:i + 2] in SIMPLE_ESCAPES:
            out += SIMPLE_ESCAPES[body[i + 1]].encode()
            i += 2
        elif re.match(r'[0-7]{3}', body[i + 1:i + 4]):
            out.append(int(body[i + 1:i + 4], 8))
            i += 4
        else:
            fail(f"{where}: unknown escape in {text!r}")
    return bytes(out)


def read_makers(path):
    """code -> name of every top-level manufacturer block; a code listed twice
    keeps its first name."""
    if not os.path.isfile(path):
        fail(f"{path} is missing: install Debian's ola package (scripts/setup.sh)")
    makers, depth, block = {}, 0, None
    with open(path, encoding="utf-8") as f:
        for line_no, line in enumerate(f, start=1):
            where = f"{path}:{line_no}"
            stripped = line.strip()
            if depth == 0 and stripped == "manufacturer {":
                block = {}
            elif depth == 1 and block is not None and (m := FIELD.match(line)):
                key, value = m.groups()
                block[key] = int(value) if key == "manufacturer_id" else unquote(value, where)
            depth += stripped.count("{") - stripped.count("}")
            if depth < 0:
                fail(f"{where}: unbalanced braces")
            if depth == 0 and block is not None:
                code, name = block.get("manufacturer_id"), block.get("manufacturer_name", b"").strip()
                if code is None or not 0 <= code <= 0xFFFF:
                    fail(f"{where}: a manufacturer without a 16-bit manufacturer_id")
                if b"\0" in name:
                    fail(f"{where}: NUL in the manufacturer's name")
                name.decode("utf-8")  # fails on a name that is not UTF-8
                if name:
                    makers.setdefault(code, name)
                block = None
    if depth != 0:
        fail(f"{path}: unbalanced braces")
    if not makers:
        fail(f"{path}: no manufacturer blocks")
    return makers


def render(makers):
    offsets, name_lines, at = {}, [], 0
    for name in sorted(set(makers.values())):
        offsets[name] = at
        data = name + b"\0"
        at += len(data)
        name_lines.append(",".join(str(b) for b in data) + ",")
    if at >= 1 << OFFSET_BITS:
        fail("the names do not fit the entry's offset field")
    entries = [f"0x{(code << OFFSET_BITS) | offsets[name]:08x}u," for code, name in sorted(makers.items())]
    return "\n".join(
        ["// Generated at build time by cmake/esta_table.py from the ESTA manufacturer",
         "// IDs that Debian's ola package lists; do not edit.",
         '#include "base/esta_table.hpp"',
         "",
         "namespace qm {",
         "namespace {",
         "",
         "const std::uint32_t entries[] = {"] + entries +
        ["};", "", "const unsigned char names[] = {"] + name_lines +
        ["};", "", "} // namespace", "",
         "constinit const EstaTable estaTable{entries, names};",
         "", "} // namespace qm", ""])


def main(argv):
    if len(argv) != 3:
        fail("usage: esta_table.py OUT.cpp manufacturer_pids.proto")
    text = render(read_makers(argv[2]))
    tmp = argv[1] + ".tmp"
    with open(tmp, "w", encoding="ascii", newline="\n") as f:
        f.write(text)
    os.replace(tmp, argv[1])


if __name__ == "__main__":
    main(sys.argv)
