#!/usr/bin/env python3
# Checks the link line of a program in the build's build.ninja: none of the forbidden libraries
# (window system, audio engine and the audio libraries behind it) may appear on it.
import re
import sys

build_ninja, program, forbidden = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
text = open(build_ninja, encoding="utf-8").read()
m = re.search(r"^build [^\n]*\b" + re.escape(program) + r": CXX_EXECUTABLE_LINKER[^\n]*\n((?:  [^\n]*\n)*)",
              text, re.M)
if not m:
    sys.exit("no link step for " + program)
line = next((l for l in m.group(1).splitlines() if l.strip().startswith("LINK_LIBRARIES")), "")
found = [f for f in forbidden if f in line]
print(line.strip())
if found:
    sys.exit("forbidden on the link line: " + ", ".join(found))
