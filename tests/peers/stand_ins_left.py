#!/usr/bin/env python3
# Fails when a stand-in tagged with this run (its command line holds
# "--run=<tag>") is still alive once the tests that start them have ended,
# and ends what it finds so that a failing run leaves nothing behind either.
# A stand-in gets a few seconds to go, as its session closes after its client.
# Usage: stand_ins_left.py <build folder> <script name>...
# The tag is the build folder, each byte but [A-Za-z0-9/._-] as "_".
import os
import re
import signal
import sys
import time

tag = re.sub(rb"[^A-Za-z0-9/._-]", b"_", os.fsencode(sys.argv[1]))
names = [os.fsencode(n) for n in sys.argv[2:]]
mark = b"--run=" + tag


def left():
    found = {}
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if mark in args and any(os.path.basename(a) in names for a in args):
            found[int(pid)] = b" ".join(args).decode(errors="replace").strip()
    return found


deadline = time.monotonic() + 15
found = left()
while found and time.monotonic() < deadline:
    time.sleep(0.25)
    found = left()
for pid, line in sorted(found.items()):
    print("left running: %d %s" % (pid, line))
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass
sys.exit(1 if found else 0)
