#!/usr/bin/env python3
"""Checks that every '#include "folder/..."' line follows the layers of the
program: a folder includes only headers of the folders below it.

    foundation <- crypto <- backupset <- engine <- console <- gui
    devices: foundation only; transfer: anything but console and gui;
    tests: anything.

Usage: layering_check.py <source root>. Prints every wrong include as
"file:line: folder may not include other/Header.h" and exits with 1 when there
is one, so a wrong arrow fails the build's tests the day it is written.
"""
import os
import re
import sys

BELOW_ENGINE = {"foundation", "crypto", "backupset", "engine"}
ALLOWED = {
    "foundation": {"foundation"},
    "crypto": {"foundation", "crypto"},
    "backupset": {"foundation", "crypto", "backupset"},
    "engine": BELOW_ENGINE,
    "devices": {"foundation", "devices"},
    "transfer": BELOW_ENGINE | {"devices", "transfer"},
    "console": BELOW_ENGINE | {"devices", "transfer", "console"},
}
FOLDERS = set(ALLOWED) | {"gui", "tests"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/([^"]*)"')
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".c", ".inc")


def check(root):
    problems = []
    for folder in sorted(ALLOWED):
        top = os.path.join(root, folder)
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m and m.group(1) in FOLDERS and m.group(1) not in ALLOWED[folder]:
                            problems.append("%s:%d: %s may not include %s/%s" % (
                                os.path.relpath(path, root), number, folder, m.group(1), m.group(2)))
    return problems


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    problems = check(sys.argv[1])
    for p in problems:
        print(p)
    if problems:
        print("%d include(s) against the layers" % len(problems))
        return 1
    print("every include follows the layers")
    return 0


if __name__ == "__main__":
    sys.exit(main())
