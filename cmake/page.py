"""Assembles the page from its sources into the one document that the program serves.

    page.py SOURCE_DIR OUT.html

SOURCE_DIR holds page.html, the markup, with two markers on lines of their own:
"<!-- style: FILE... -->" and "<!-- script: FILE... -->". Each becomes one inline
element holding the named files of SOURCE_DIR in the order named: the style sheet,
and one classic script in strict mode. The page's policy lets no inline module
import another file, so the script files share one scope; each only defines, and
the last one, main.js, runs the page.

Every *.css and *.js file of SOURCE_DIR must be named exactly once: a file left
out would be missing from the page without a word.
"""

import os
import re
import sys

MARKER = re.compile(r"^<!-- (style|script): ([^>]*) -->\n", re.MULTILINE)
OPENING = {"style": "<style>\n", "script": '<script>\n"use strict";\n'}
KINDS = {"style": ".css", "script": ".js"}


def fail(message):
    sys.exit(f"page.py: {message}")


def element(source_dir, kind, names):
    """The inline element of one marker, from its files' texts."""
    parts = []
    for name in names:
        if not name.endswith(KINDS[kind]):
            fail(f"{name}: a {kind} holds only {KINDS[kind]} files")
        with open(os.path.join(source_dir, name), encoding="utf-8") as f:
            part = f.read()
        if f"</{kind}" in part.lower():
            fail(f"{name} holds </{kind}, which would end the page's {kind} early")
        parts.append(part if part.endswith("\n") else part + "\n")
    return OPENING[kind] + "".join(parts) + f"</{kind}>\n"


def assemble(source_dir):
    with open(os.path.join(source_dir, "page.html"), encoding="utf-8") as f:
        markup = f.read()
    markers = MARKER.findall(markup)
    if sorted(kind for kind, _ in markers) != ["script", "style"]:
        fail("page.html needs one style marker and one script marker, each on a line of its own")
    named = [name for _, names in markers for name in names.split()]
    sources = {n for n in os.listdir(source_dir) if n.endswith(tuple(KINDS.values()))}
    for problem, names in (("name no", sources - set(named)), ("name files the folder lacks:", set(named) - sources),
                           ("name twice", {n for n in named if named.count(n) > 1})):
        if names:
            fail(f"page.html's markers {problem} {', '.join(sorted(names))}")
    return MARKER.sub(lambda m: element(source_dir, m[1], m[2].split()), markup)


def main():
    if len(sys.argv) != 3:
        fail("usage: page.py SOURCE_DIR OUT.html")
    page = assemble(sys.argv[1])
    out = sys.argv[2]
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out + ".new", "w", encoding="utf-8") as f:
        f.write(page)
    os.replace(out + ".new", out)


if __name__ == "__main__":
    main()
