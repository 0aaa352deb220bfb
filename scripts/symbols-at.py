#!/usr/bin/env python3
# The symbols of an executable that hold the given addresses (one hexadecimal address a line), each
# once, in the order given, leaving out those named in KNOWN ("-" for none). Functions that glibc
# picks by processor features bring all their variants along, so that a code order made from these
# names suits every processor, not only the one it was made on.
# Usage: scripts/symbols-at.py EXECUTABLE ADDRESSES KNOWN
import bisect, re, subprocess, sys
binary, addresses, known_file = sys.argv[1:]
symbols = []
for line in subprocess.run(["nm", "-S", "--defined-only", binary], capture_output=True, text=True).stdout.splitlines():
    fields = line.split()
    if len(fields) == 4 and int(fields[1], 16):
        symbols.append((int(fields[0], 16), int(fields[1], 16), fields[3]))
symbols.sort()
starts = [s[0] for s in symbols]
variant = re.compile(r"^(__[a-z0-9]+_)(sse2|ssse3|sse4|avx|evex|erms)")
known = set(open(known_file).read().split()) if known_file != "-" else set()
for line in open(addresses):
    address = int(line, 16)
    i = bisect.bisect_right(starts, address) - 1
    if i < 0 or address >= symbols[i][0] + symbols[i][1]:
        continue
    names = [symbols[i][2]]
    match = variant.match(names[0])
    if match:
        names += sorted(s[2] for s in symbols if s[2].startswith(match.group(1)))
    for name in names:
        if name not in known:
            known.add(name)
            print(name)
