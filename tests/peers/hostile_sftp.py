#!/usr/bin/env python3
# OpenSSH's sftp-server behind a proxy that misbehaves past the handshake,
# run by sshd as its sftp subsystem (sshd.sh with SFTP_SUBSYSTEM):
#   16k      answers every read with at most 16 KiB, as the protocol allows
#   half     answers every read with half of what it asked for
#   endless  answers every folder read with 1000 more entries, never the end
#   drip     answers every folder read with one more entry after 50 ms, never the end
#   silent   never answers a folder read
#   steady   answers folder reads with 100 entries each 20 ms, 40,000 in all, then the end
#   dots     answers every folder read with 1000 more "." entries, never the end
#   stray    answers every file or folder read with status answers to requests never made, without end
#   stray-write  the same for every write
#   silent-write never answers a write
#   stray-over   refuses to create "*.quorvy-partial" files, so saves write over
#                in place, and answers every write as stray-write does
#   stray-meta   the same as stray for every stat, lstat, setstat, rename and extension
#   stray-close  the same for every close
#   silent-close never answers a close
#   big-close    answers the first close with a packet that announces 1 GiB, sent without end
#   bigversion  announces a VERSION of 1 GiB and sends it without end
#   bigversion-stall  announces a VERSION of 1 GiB, sends 64 KiB of it, then nothing
#   slow-version announces a VERSION of 128 KiB, sends 64 KiB of it, then nothing
#   stall-read   answers the first 32 reads of a file, then no read and no close
#   version-N    announces protocol version N in its VERSION, the rest as OpenSSH sent it
# Usage: hostile_sftp.py <mode> [--run=<tag>]
# The tag names the test run that started it, so a check after the run can
# find what is left. The proxy and its sftp-server end with the session that
# ran them, or with the proxy's first failure, whatever the client did.
import ctypes
import os
import signal
import struct
import subprocess
import sys
import threading
import time

VERSION, OPEN, CLOSE, READ, WRITE, READDIR, STATUS, DATA, NAME = 2, 3, 4, 5, 6, 12, 101, 103, 104
META = (7, 9, 17, 18, 200)  # lstat, setstat, stat, rename, extended
mode = sys.argv[1] if len(sys.argv) > 1 else "16k"
PR_SET_PDEATHSIG = 1
parent = os.getppid()
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
if os.getppid() != parent:  # the session ended before the signal was set
    os._exit(0)
reads = 0
asked = {}  # READ id -> length asked
lock = threading.Lock()
out_lock = threading.Lock()
dst = os.fdopen(1, "wb", buffering=0)
listed = 0


def answer(body):
    with out_lock:
        dst.write(struct.pack(">I", len(body)) + body)


def endless_names(rid, count):
    global listed
    body = bytearray(struct.pack(">BII", NAME, rid, count))
    for _ in range(count):
        name = b"entry-%09d" % listed
        listed += 1
        body += struct.pack(">I", len(name)) + name + struct.pack(">I", len(name)) + name + struct.pack(">I", 0)
    answer(bytes(body))


def names(rid, count, name_of):
    body = bytearray(struct.pack(">BII", NAME, rid, count))
    for _ in range(count):
        name = name_of()
        body += struct.pack(">I", len(name)) + name + struct.pack(">I", len(name)) + name + struct.pack(">I", 0)
    answer(bytes(body))


def stray_flood():
    text = b"never asked"
    for n in range(1 << 62):
        answer(struct.pack(">BIII", STATUS, 0x7F000000 + n % 0x1000000, 0, len(text)) + text + struct.pack(">I", 0))


def packets(stream):
    while True:
        head = stream.read(4)
        if len(head) < 4:
            return
        (length,) = struct.unpack(">I", head)
        body = stream.read(length)
        if len(body) < length:
            return
        yield body


def ending(run):
    # A thread that ends, by the client's end of input or by a failed write
    # to a client that left, ends the proxy and so its sftp-server.
    def wrapped(*args):
        try:
            run(*args)
        finally:
            os._exit(0)

    return wrapped


@ending
def to_server(server):
    global reads
    src = os.fdopen(0, "rb", buffering=1 << 16)
    for body in packets(src):
        rid = struct.unpack(">I", body[1:5])[0] if len(body) >= 5 else 0
        if mode == "stall-read" and (body[0] == CLOSE or (body[0] == READ and reads >= 32)):
            continue
        if body[0] == READ:
            reads += 1
        if (body[0] == READDIR and mode == "silent") or (body[0] == WRITE and mode == "silent-write"):
            continue
        if body[0] == READDIR and mode == "steady":
            global listed
            if listed >= 40000:
                answer(struct.pack(">BIII", STATUS, rid, 1, 0) + struct.pack(">I", 0))
                continue
            time.sleep(0.02)
            endless_names(rid, 100)
            continue
        if body[0] == READDIR and mode == "dots":
            names(rid, 1000, lambda: b".")
            continue
        if body[0] == CLOSE and mode == "silent-close":
            continue
        if body[0] == CLOSE and mode == "big-close":
            with out_lock:
                dst.write(struct.pack(">IBI", 1 << 30, STATUS, rid))
                while True:
                    dst.write(b"s" * 65536)
        if body[0] == OPEN and mode == "stray-over":
            (plen,) = struct.unpack(">I", body[5:9])
            if body[9 : 9 + plen].endswith(b".quorvy-partial"):
                answer(struct.pack(">BIII", STATUS, rid, 3, 0) + struct.pack(">I", 0))
                continue
        if (
            (body[0] in (READ, READDIR) and mode == "stray")
            or (body[0] == WRITE and mode in ("stray-write", "stray-over"))
            or (body[0] in META and mode == "stray-meta")
            or (body[0] == CLOSE and mode == "stray-close")
        ):
            stray_flood()
            return
        if body[0] == READDIR and mode in ("endless", "drip"):
            if mode == "drip":
                time.sleep(0.05)
            endless_names(struct.unpack(">I", body[1:5])[0], 1000 if mode == "endless" else 1)
            continue
        if body[0] == READ:
            (rid,) = struct.unpack(">I", body[1:5])
            (hlen,) = struct.unpack(">I", body[5:9])
            (length,) = struct.unpack(">I", body[9 + hlen + 8 : 13 + hlen + 8])
            with lock:
                asked[rid] = length
        server.write(struct.pack(">I", len(body)) + body)
        server.flush()
    server.close()


@ending
def to_client(server_out):
    if mode == "bigversion":
        with out_lock:
            dst.write(struct.pack(">IBI", 1 << 30, VERSION, 3))
            while True:
                dst.write(b"v" * 65536)
    if mode in ("bigversion-stall", "slow-version"):
        with out_lock:
            dst.write(struct.pack(">IBI", 1 << 30 if mode == "bigversion-stall" else 128 << 10, VERSION, 3))
            dst.write(b"v" * 65536)
        while True:
            time.sleep(3600)
    for body in packets(server_out):
        if body[0] == VERSION and mode.startswith("version-"):
            body = body[:1] + struct.pack(">I", int(mode[8:])) + body[5:]
        if body[0] == DATA and mode in ("16k", "half"):
            (rid,) = struct.unpack(">I", body[1:5])
            (n,) = struct.unpack(">I", body[5:9])
            with lock:
                want = asked.pop(rid, n)
            keep = min(n, 16384) if mode == "16k" else min(n, max(1, want // 2))
            body = body[:5] + struct.pack(">I", keep) + body[9 : 9 + keep]
        answer(body)


server = subprocess.Popen(
    ["/usr/lib/openssh/sftp-server"],
    stdin=subprocess.PIPE,
    stdout=subprocess.PIPE,
    preexec_fn=lambda: ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGKILL),
)
threading.Thread(target=to_server, args=(server.stdin,), daemon=True).start()
to_client(server.stdout)
