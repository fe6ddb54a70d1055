#!/usr/bin/env python3
"""Differential check of the credential scrub against Python's re running the
same patterns: seeded random texts built from credential-shaped fragments go
through the program (mcp_scrub_file) and through scrub_stages.py; every text
must come out byte for byte the same, and scrubbing the result again must
change nothing.  Usage: scrub_parity.py SCRUB_FILE_TOOL SCRUB_STAGES_PY"""
import importlib.util
import os
import random
import subprocess
import sys
import tempfile

FRAGMENTS = [
    b"://", b"@", b":", b"/", b"?", b"#", b" ", b"  ", b"\n", b"\t", b"\x0b", b"=", b" = ", b";", b",", b"&", b"(", b")",
    b'"', b"'", b"<", b">", b".", b"-", b"_", b"password", b"PassWd", b"pwd", b"secret", b"token", b"api_key", b"api-key",
    b"apikey", b"access_token", b"refresh-token", b"client_secret", b"auth_token", b"private_key", b"my_token",
    b"Bearer ", b"basic\t", b"Token ", b"sk-ant-", b"sk-", b"ghp_", b"gho_", b"xoxb-", b"xoxp-", b"AKIA", b"AIza", b"eyJ",
    b"postgres://", b"mysql://u:", b"https://", b"-----BEGIN RSA PRIVATE KEY-----", b"-----BEGIN PRIVATE KEY-----",
    b"-----END RSA PRIVATE KEY-----", b"-----END PRIVATE KEY-----", b"data-enc", b"DATA-ENC-KEY", b"-key", b"data-encrypted",
    b"<img ", b"<REDACTED>", b"<REDACTED", b"<REDACTED PRIVATE KEY>", b"\xc3\xa9", b"\xff", b"\xe2\x80\x94",
]
WORD = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"


def text(rng):
    parts = []
    for _ in range(rng.randint(1, 28)):
        if rng.random() < 0.35:
            parts.append(bytes(rng.choice(WORD) for _ in range(rng.choice((1, 3, 7, 8, 10, 15, 16, 17, 35, 36, 40)))))
        else:
            parts.append(rng.choice(FRAGMENTS))
    return b"".join(parts)


def main():
    tool, stages_path = sys.argv[1], sys.argv[2]
    found = importlib.util.spec_from_file_location("scrub_stages", stages_path)
    stages = importlib.util.module_from_spec(found)
    found.loader.exec_module(stages)

    rng = random.Random(20261217)
    texts = [text(rng) for _ in range(4000)]
    with tempfile.TemporaryDirectory() as work:
        src, dst = os.path.join(work, "in"), os.path.join(work, "out")
        with open(src, "wb") as f:
            f.write(b"\0".join(texts))
        subprocess.run([tool, src, dst], check=True)
        with open(dst, "rb") as f:
            got = f.read().split(b"\0")
    failed = 0
    for original, program in zip(texts, got):
        expected = stages.scrub_all(original)
        if program != expected or stages.scrub_all(program) != program:
            failed += 1
            if failed <= 5:
                print(f"FAIL {original!r}\n  program {program!r}\n  python  {expected!r}")
    if len(got) != len(texts):
        print(f"FAIL the program gave {len(got)} texts for {len(texts)}")
        failed += 1
    print(f"{len(texts) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
