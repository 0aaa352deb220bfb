#!/usr/bin/env python3
"""Picks a small seed corpus from a libFuzzer merge control file: greedily the input that adds
the most coverage edges not yet covered for its size, until no input adds any or LIMIT inputs are taken.

    pick_seeds.py CONTROL_FILE OUT_DIR [LIMIT]

libFuzzer's own merge keeps every input that adds a feature (edge hit counts included), which
is hundreds of files; a committed seed corpus should be a few dozen small ones."""
import shutil
import sys
from pathlib import Path


def read_control(path):
    lines = Path(path).read_text().splitlines()
    count = int(lines[0])
    files = lines[2:2 + count]
    edges = {}
    for line in lines[2 + count:]:
        parts = line.split()
        if parts and parts[0] == "COV":
            edges[int(parts[1])] = set(parts[2:])
    return files, edges


def main():
    control, out = sys.argv[1], Path(sys.argv[2])
    limit = int(sys.argv[3]) if len(sys.argv) > 3 else 40
    files, edges = read_control(control)
    sizes = {i: Path(files[i]).stat().st_size for i in edges}
    every = set().union(*edges.values()) if edges else set()
    covered, taken = set(), []
    while len(taken) < limit:
        # Most new edges per byte (plus a fixed cost per file), so that small inputs win.
        best = max(edges, key=lambda i: len(edges[i] - covered) / (sizes[i] + 512), default=None)
        if best is None or not edges[best] - covered:
            break
        covered |= edges.pop(best)
        taken.append(files[best])
    out.mkdir(parents=True, exist_ok=True)
    for name in taken:
        shutil.copy(name, out / Path(name).name)
    print(f"{len(taken)} inputs cover {len(covered)} of {len(every)} edges")


if __name__ == "__main__":
    main()
