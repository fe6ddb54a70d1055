#!/usr/bin/env python3
"""The credential scrub's five stages and the media-key removal in Python's re,
written the same way as the program's patterns (bytes, ASCII classes).

  scrub_stages.py bench CORPUS [ROUNDS]   MB/s of the five stages on CORPUS
  scrub_stages.py check CORPUS EXPECTED   exit 1 unless scrub_all(CORPUS) == EXPECTED
"""
import re
import sys
import time

WS = rb"\t\n\x0b\f\r "

PEM = re.compile(rb"-----BEGIN [A-Z ]*PRIVATE KEY-----.*?(?:-----END [A-Z ]*PRIVATE KEY-----|\Z)", re.S)
CONN = re.compile(rb"([a-z][a-z0-9+.\-]*://)([^/" + WS + rb":@]+):([^/" + WS + rb"]+)@([^/" + WS + rb"@]*)(/|\?|#|\Z)", re.I)
KV = re.compile(rb"((?:\A|[" + WS + rb";,&(])"
                rb"(?:password|passwd|pwd|secret|token|api[_-]?key|apikey|access[_-]?token|"
                rb"refresh[_-]?token|client[_-]?secret|auth[_-]?token|private[_-]?key)"
                rb"[" + WS + rb"]*[=:][" + WS + rb"]*)"
                rb"(\"[^\"]*\"|'[^']*'|[^" + WS + rb";,&)]+)", re.I)
AUTH = re.compile(rb"\b(Bearer|Basic|Token)[" + WS + rb"]+[A-Za-z0-9._~+/=\-]{8,}", re.I)
VENDOR = [re.compile(p) for p in (
    rb"\bsk-ant-[A-Za-z0-9_\-]{16,}",
    rb"\bsk-[A-Za-z0-9_\-]{16,}",
    rb"\bgh[pousr]_[A-Za-z0-9]{16,}",
    rb"\bxox[baprs]-[A-Za-z0-9\-]{10,}",
    rb"\bAKIA[A-Z0-9]{16}\b",
    rb"\bAIza[A-Za-z0-9_\-]{35}\b",
    rb"\bey[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,}",
)]
MEDIA = re.compile(rb"[" + WS + rb"]*\b(data-enc[A-Za-z0-9_\-]*)"
                   rb"(?:[" + WS + rb"]*=[" + WS + rb"]*(?:\"[^\"]*\"|'[^']*'|[^" + WS + rb"\"'>]+))?", re.I)


def kv_value(m):
    return m.group(0) if m.group(2).startswith(b"<REDACTED") else m.group(1) + b"<REDACTED>"


def one_pass(text):
    text = PEM.sub(b"<REDACTED PRIVATE KEY>", text)
    text = CONN.sub(lambda m: m.group(1) + m.group(2) + b":<REDACTED>@" + m.group(4) + m.group(5), text)
    text = KV.sub(kv_value, text)
    text = AUTH.sub(lambda m: m.group(1) + b" <REDACTED>", text)
    for pattern in VENDOR:
        text = pattern.sub(b"<REDACTED>", text)
    return text


def scrub(text):
    # As the program does: run the stages again until the text stops changing.
    out = one_pass(text)
    for _ in range(8):
        if out == text:
            break
        text, out = out, one_pass(out)
    return out


def media(m):
    return b"" if m.group(1).lower() in (b"data-enc", b"data-enc-key") else m.group(0)


def scrub_all(text):
    text = scrub(text)
    # As the program does: scrub again while removing an attribute changes the text.
    for _ in range(8):
        if b"data-enc" not in text.lower():
            break
        removed = MEDIA.sub(media, text)
        if removed == text:
            break
        text = scrub(removed)
    return text


def main():
    mode, corpus = sys.argv[1], open(sys.argv[2], "rb").read()
    if mode == "check":
        expected = open(sys.argv[3], "rb").read()
        got = scrub_all(corpus)
        if got != expected:
            at = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b), min(len(got), len(expected)))
            print(f"differs at byte {at}: python {got[at - 40:at + 40]!r} vs program {expected[at - 40:at + 40]!r}")
            return 1
        print(f"python re gives the same {len(expected)} bytes")
        return 0
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    best = float("inf")
    for _ in range(rounds):
        start = time.perf_counter()
        scrub(corpus)
        best = min(best, time.perf_counter() - start)
    print(f"python re, five stages: {len(corpus) / best / 1e6:8.1f} MB/s ({best * 1000:.1f} ms per {len(corpus)} bytes)")
    print(f"result {best * 1000:.3f} ms python re five stages")
    return 0


if __name__ == "__main__":
    sys.exit(main())
