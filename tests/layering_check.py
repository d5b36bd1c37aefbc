#!/usr/bin/env python3
"""Checks that every '#include "folder/..."' line follows the layers of the
program: a folder includes only headers of the folders below it.

    foundation <- crypto <- backupset <- engine <- transfer <- console <- gui
    foundation <- devices <- transfer
    devices: foundation only; tests: anything.

Inside transfer/ the sub-folders have layers of their own:

    transfer/net       sockets, the TCP server, the line protocols, the FTP
                       client and the tape protocol: foundation and crypto
                       only (no set, no storage, no engine, no device; the
                       FTP client takes plain values from its storage);
    transfer/mail      the mail storage and its SMTP client: below the
                       engine and transfer/net;
    transfer/storages  the tape, network tape and FTP storages: below the
                       engine, devices and transfer/net (not transfer/mail);
    transfer           (its own files: the start-up that registers them all)
                       any of transfer/.

A file follows the rule of the deepest folder that has one. An include is
allowed when its folder, or a folder above it, is in that rule.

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
    "transfer/net": {"foundation", "crypto", "transfer/net"},
    "transfer/mail": BELOW_ENGINE | {"transfer/net", "transfer/mail"},
    "transfer/storages": BELOW_ENGINE | {"devices", "transfer/net", "transfer/storages"},
    "console": BELOW_ENGINE | {"devices", "transfer", "console"},
}
FOLDERS = {name.split("/")[0] for name in ALLOWED} | {"gui", "tests"}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([A-Za-z0-9_]+)/([^"]*)"')
SOURCES = (".h", ".hpp", ".cpp", ".cc", ".c", ".inc")


def rule_of(folder):
    """The rule's folder for a file's folder (relative, '/'-separated): the
    deepest one that has a rule."""
    while folder not in ALLOWED:
        folder = folder.rsplit("/", 1)[0]
    return folder


def is_allowed(allowed, top, rest):
    # "transfer/net/FTPClient.h" is allowed by "transfer/net" and by "transfer".
    parts = [top] + rest.split("/")[:-1]
    return any("/".join(parts[:n]) in allowed for n in range(1, len(parts) + 1))


def check(root):
    problems = []
    for top_folder in sorted(name for name in ALLOWED if "/" not in name):
        top = os.path.join(root, top_folder)
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            folder = rule_of(os.path.relpath(dirpath, root).replace(os.sep, "/"))
            for name in sorted(filenames):
                if not name.endswith(SOURCES):
                    continue
                path = os.path.join(dirpath, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if m and m.group(1) in FOLDERS and not is_allowed(ALLOWED[folder], m.group(1), m.group(2)):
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
