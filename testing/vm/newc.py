#!/usr/bin/env python3
"""Writes a folder as a newc cpio archive (the initramfs format), every entry owned by root.

Usage: newc.py ARCHIVE DIR. The machine may have no cpio; the format is a header of hex fields
per entry, the name and the data, each padded to four bytes.
"""
import os
import stat
import sys


def header(inode, mode, size, links, name):
    fields = [inode, mode, 0, 0, links, 0, size, 0, 0, 0, 0, len(name) + 1, 0]
    return b"070701" + b"".join(b"%08X" % field for field in fields)


def padded(data):
    return data + b"\0" * (-len(data) % 4)


def entries(root):
    yield "."
    for parent, folders, files in os.walk(root):
        folders.sort()
        for name in sorted(folders) + sorted(files):
            yield os.path.relpath(os.path.join(parent, name), root)


def main():
    archive, root = sys.argv[1], sys.argv[2]
    with open(archive, "wb") as out:
        for inode, relative in enumerate(entries(root), start=1):
            path = os.path.join(root, relative)
            info = os.lstat(path)
            if stat.S_ISLNK(info.st_mode):
                data = os.readlink(path).encode()
            elif stat.S_ISREG(info.st_mode):
                with open(path, "rb") as source:
                    data = source.read()
            else:
                data = b""
            links = 2 if stat.S_ISDIR(info.st_mode) else 1
            name = relative.encode()
            out.write(padded(header(inode, info.st_mode, len(data), links, name) + name + b"\0"))
            out.write(padded(data))
        trailer = b"TRAILER!!!"
        out.write(padded(header(0, 0, 0, 1, trailer) + trailer + b"\0"))


if __name__ == "__main__":
    main()
