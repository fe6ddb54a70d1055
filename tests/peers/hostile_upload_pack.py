#!/usr/bin/env python3
# A hostile stand-in for git-upload-pack and git-receive-pack, run by sshd as
# its ForceCommand (sshd.sh with FORCE_COMMAND). The repository's name in the
# command git asked for says how it misbehaves:
#   endless-refs   a reference list that never ends
#   dripped-refs   the reference list a byte each 20 ms, without end
#   silent         never sends anything
#   endless-pack   the list, then after the client's wants a pack of endless blobs
#   dripped-pack   the same, the blobs a byte each 20 ms
#   counted-pack   a pack that announces 4 billion objects, then endless blobs
# Any other name ends the session at once. It ends once the client is gone.
import os
import re
import select
import struct
import sys
import time
import zlib

OID = b"0123456789abcdef0123456789abcdef01234567"
command = os.environ.get("SSH_ORIGINAL_COMMAND", "")
found = re.search(r"([^/']+)\.git'?\s*$", command)
mode = found.group(1) if found else ""
push = command.startswith("git-receive-pack")
out = os.fdopen(1, "wb", buffering=0)


def pkt(line):
    return b"%04x" % (len(line) + 4) + line


def gone():
    # The client closed its side: stdin ends.
    readable, _, _ = select.select([0], [], [], 0)
    return bool(readable) and os.read(0, 65536) == b""


def send(data):
    try:
        out.write(data)
    except (BrokenPipeError, ConnectionResetError):
        sys.exit(0)


def first_ref():
    caps = b"report-status delete-refs" if push else b"agent=hostile"
    return pkt(OID + b" refs/heads/main\0" + caps + b"\n")


def read_until(marker):
    seen = b""
    while marker not in seen:
        chunk = os.read(0, 65536)
        if not chunk:
            sys.exit(0)
        seen += chunk


def stored_blob(n):
    # A blob of 64 KiB stored without compression, different each time.
    content = bytearray(b"x" * 65536)
    content[:8] = struct.pack("<Q", n)
    return b"\xb0\x80\x20" + zlib.compress(bytes(content), 0)


def pack(objects, dripped):
    send(first_ref() + b"0000")
    read_until(b"done\n")
    send(pkt(b"NAK\n") + b"PACK" + struct.pack(">II", 2, objects))
    n = 0
    while True:
        if dripped:
            blob = stored_blob(0)
            for i in range(len(blob)):
                send(blob[i:i + 1])
                time.sleep(0.02)
        else:
            send(stored_blob(n))
            n += 1


if mode == "endless-refs":
    many = b"".join(pkt(OID + b" refs/heads/b%d\n" % i) for i in range(512))
    send(first_ref())
    while True:
        send(many)
elif mode == "dripped-refs":
    start, more = first_ref(), pkt(OID + b" refs/heads/more\n")
    i = 0
    while True:
        send(start[i:i + 1] if i < len(start) else more[(i - len(start)) % len(more):][:1])
        i += 1
        time.sleep(0.02)
elif mode == "endless-pack":
    pack(1_000_000, False)
elif mode == "dripped-pack":
    pack(1_000_000, True)
elif mode == "counted-pack":
    pack(0xFFFFFFFF, False)
elif mode == "silent":
    while not gone():
        time.sleep(0.1)
