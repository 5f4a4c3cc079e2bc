#!/usr/bin/env python3
"""Writes the Debian package's copyright file (machine-readable format 1.0) on standard output.

    make_copyright.py UI_FOLDER

The program's own files come first. The page embedded in the program bundles a few npm
packages (its fonts and libraries, see ui/package.json); their copyright lines and licence
texts are read from the packages installed in UI_FOLDER/node_modules, so the file always
describes the versions that were built in.
"""

import json
import re
import sys
from pathlib import Path

# The npm packages whose code or fonts end up in the built page (ui/dist), with the licence
# file of each. markdown-it brings its own dependencies along.
BUNDLED = [
    ("preact", "LICENSE"),
    ("markdown-it", "LICENSE"),
    ("entities", "LICENSE"),
    ("linkify-it", "LICENSE"),
    ("mdurl", "LICENSE"),
    ("uc.micro", "LICENSE.txt"),
    ("punycode.js", "LICENSE-MIT.txt"),
    ("@fontsource/poppins", "LICENSE"),
]

# npm's names for the licences, and Debian's.
DEBIAN_NAME = {"MIT": "Expat", "BSD-2-Clause": "BSD-2-clause", "OFL-1.1": "OFL-1.1"}

HEADER = """\
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: Corvia Wiki AI
Upstream-Contact: Corvia <wikiai@corvia.it>

Files: *
Copyright: 2026 Corvia
License: LicenseRef-proprietary
 All rights reserved. No licence to copy, modify or redistribute Corvia Wiki AI
 has been granted yet: it may be installed and used as distributed.
"""


def formatted(text):
    """A licence text as a field's continuation lines: one space in front, "." for a blank line."""
    lines = text.strip("\n").splitlines()
    return "\n".join(" " + line.rstrip() if line.strip() else " ." for line in lines)


def copyright_lines(text):
    found = []
    for line in text.splitlines():
        line = line.strip()
        # "Copyright (c) 2015 …", "Copyright Joyent, Inc. …"; not the OFL's "Copyright Holder(s)".
        if line.startswith("Copyright ") and "Holder" not in line:
            holder = re.sub(r"^Copyright\s*(\(c\)\s*)?", "", line).strip()
            holder = re.sub(r"\s*All rights reserved\.?$", "", holder)
            # The font's file names precede each of its (identical) lines: kept once.
            holder = re.sub(r"\s*Poppins-\S+\.ttf:.*$", "", holder)
            if holder and holder not in found:
                found.append(holder)
    return found


def licence_body(text):
    """The text after the copyright lines (and "All rights reserved."), which is the licence."""
    lines = text.strip("\n").splitlines()
    start = 0
    while start < len(lines) and (
        not lines[start].strip()
        or re.match(r"^(The MIT License|Copyright|All rights reserved)", lines[start].strip(), re.IGNORECASE)
    ):
        start += 1
    return "\n".join(lines[start:])


def main():
    modules = Path(sys.argv[1]) / "node_modules"
    out = [HEADER]
    licences = {}
    for name, licence_file in BUNDLED:
        package = json.loads((modules / name / "package.json").read_text())
        text = (modules / name / licence_file).read_text()
        licence = DEBIAN_NAME[package["license"]]
        holders = copyright_lines(text)
        out.append(f"Files: ui/node_modules/{name}/*")
        out.append("Copyright: " + "\n ".join(holders))
        out.append(f"License: {licence}")
        out.append(f"Comment: {name} {package['version']}, built into the page the program embeds.\n")
        licences.setdefault(licence, licence_body(text))
    for licence, body in licences.items():
        out.append(f"License: {licence}\n{formatted(body)}\n")
    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main()
