"""Writes into an existing bare git repository a commit on refs/heads/main
whose one file lies LEVELS folders deep, each folder named "d", as one pack
indexed by git index-pack: git's own fast-import recurses per level and cannot
make the deepest, and loose objects take long to write and remove.

usage: deep_git_tree.py <bare repository> <levels> <file name> <file content path>
"""
import hashlib
import os
import subprocess
import sys
import zlib

TYPES = {b"commit": 1, b"tree": 2, b"blob": 3}
packed = []


def write(_objects, kind, body):
    oid = hashlib.sha1(b"%s %d\0" % (kind, len(body)) + body).hexdigest()
    size = len(body)
    head = bytearray([TYPES[kind] << 4 | size & 15])
    size >>= 4
    while size:
        head[-1] |= 0x80
        head.append(size & 0x7F)
        size >>= 7
    packed.append(bytes(head) + zlib.compress(body, 1))
    return oid


def main():
    repo, levels, name, content = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode(), sys.argv[4]
    objects = os.path.join(repo, "objects")
    with open(content, "rb") as f:
        oid = write(objects, b"blob", f.read())
    mode = b"100644"
    entry = name
    for _ in range(levels + 1):
        oid = write(objects, b"tree", mode + b" " + entry + b"\0" + bytes.fromhex(oid))
        mode, entry = b"40000", b"d"
    commit = b"tree %s\nauthor t <t@e> 0 +0000\ncommitter t <t@e> 0 +0000\n\none\n" % oid.encode()
    oid = write(objects, b"commit", commit)
    pack = b"PACK" + (2).to_bytes(4, "big") + len(packed).to_bytes(4, "big") + b"".join(packed)
    pack += hashlib.sha1(pack).digest()
    folder = os.path.join(objects, "pack")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "pack-deep.pack")
    with open(path, "wb") as f:
        f.write(pack)
    subprocess.run(["git", "index-pack", path], check=True, stdout=subprocess.DEVNULL)
    os.makedirs(os.path.join(repo, "refs", "heads"), exist_ok=True)
    with open(os.path.join(repo, "refs", "heads", "main"), "w") as f:
        f.write(oid + "\n")
    with open(os.path.join(repo, "HEAD"), "w") as f:
        f.write("ref: refs/heads/main\n")


main()
