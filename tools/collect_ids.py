#!/usr/bin/env python3
"""Lists the message-text ids and error codes that the code declares.

Scans the C++ sources (tests excluded) for
  constexpr TextId NAME = 0x...;      -> "T <id> NAME <file>"
  constexpr ErrorCode NAME = 0x...;   -> "E <code> NAME <file>"
  ERR_Raise...(0x...                  -> "E <code> - <file>"
so that a test can check every one of them against the shipped text files
without a second list kept by hand. Usage: collect_ids.py OUT ROOT DIR...
"""
import os
import re
import sys

DECL = re.compile(r"constexpr\s+(TextId|ErrorCode)\s+([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(0x[0-9A-Fa-f]+)\s*;")
MULTI = re.compile(r"constexpr\s+(TextId|ErrorCode)\s+((?:[A-Za-z_][A-Za-z0-9_]*\s*=\s*0x[0-9A-Fa-f]+\s*,\s*)+"
                   r"[A-Za-z_][A-Za-z0-9_]*\s*=\s*0x[0-9A-Fa-f]+)\s*;")
PAIR = re.compile(r"([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(0x[0-9A-Fa-f]+)")
RAISE = re.compile(r"\bERR_Raise[A-Za-z]*\(\s*(0x[0-9A-Fa-f]+)")


def scan(path, rel, out):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for m in MULTI.finditer(text):
        kind = "T" if m.group(1) == "TextId" else "E"
        for name, value in PAIR.findall(m.group(2)):
            out.add((kind, int(value, 16), name, rel))
    for m in DECL.finditer(text):
        kind = "T" if m.group(1) == "TextId" else "E"
        out.add((kind, int(m.group(3), 16), m.group(2), rel))
    for m in RAISE.finditer(text):
        out.add(("E", int(m.group(1), 16), "-", rel))


def main():
    out_path, root, dirs = sys.argv[1], sys.argv[2], sys.argv[3:]
    found = set()
    for d in dirs:
        for base, subdirs, files in os.walk(os.path.join(root, d)):
            subdirs[:] = sorted(s for s in subdirs if s not in ("tests", "fuzz", "bench"))
            for name in sorted(files):
                if name.endswith((".cpp", ".h")):
                    path = os.path.join(base, name)
                    scan(path, os.path.relpath(path, root), found)
    lines = sorted("%s 0x%X %s %s" % (k, v, n, f) for k, v, n, f in found)
    text = "\n".join(lines) + "\n"
    old = None
    if os.path.exists(out_path):
        with open(out_path) as f:
            old = f.read()
    if old != text:  # leave the file's time alone when nothing changed
        os.makedirs(os.path.dirname(out_path), exist_ok=True)
        with open(out_path, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
