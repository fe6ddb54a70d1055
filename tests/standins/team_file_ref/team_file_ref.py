#!/usr/bin/python3
"""Independent reference of the encrypted team-file stream ("QRVF"), written
from the format's description with python3-cryptography, to check that our
streams open elsewhere and that streams made elsewhere open in ours.

Usage:
  team_file_ref.py encrypt KEY_B64 TEAM NODE VERSION IN OUT [--chunk C] [--no-length]
  team_file_ref.py decrypt KEY_B64 TEAM NODE VERSION IN OUT
Both print one JSON line: {"mac": base64, "plain": bytes, "stream": bytes}.
A decryption failure prints {"error": text} and exits with 1.
"""
import base64
import hashlib
import hmac
import json
import os
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import AESGCM

SALT = b"quorvy/teamfiles/hk1"
STREAM_INFO = b"qrvf stream key v1"
MAC_INFO = b"qrvf mac v1"
HEADER_LABEL = b"quorvy-team-file-header-v01\x00"
TAG = 16
HEADER = 25
assert len(SALT) == 20 and len(STREAM_INFO) == 18 and len(MAC_INFO) == 11 and len(HEADER_LABEL) == 28


def hkdf(key):
    prk = hmac.new(SALT, key, hashlib.sha256).digest()
    expand = lambda info: hmac.new(prk, info + b"\x01", hashlib.sha256).digest()
    return expand(STREAM_INFO), expand(MAC_INFO)


def context(team, node, version):
    out = b""
    for part in (team, node, version):
        b = part.encode()
        out += struct.pack(">I", len(b)) + b
    return out


def digest(header, ctx):
    return hashlib.sha256(HEADER_LABEL + header + struct.pack(">Q", len(ctx)) + ctx).digest()


def nonce(prefix, i, last):
    return prefix + struct.pack(">I", i) + (b"\x01" if last else b"\x00")


class Refused(Exception):
    pass


def encrypt(key, ctx, data, chunk, with_length):
    stream_key, mac_key = hkdf(key)
    prefix = os.urandom(7)
    header = b"QRVF" + bytes([1, 1 if with_length else 0]) + struct.pack(">I", chunk) + prefix + \
        struct.pack(">Q", len(data) if with_length else 0)
    aad = digest(header, ctx)
    aead = AESGCM(stream_key)
    pieces = [data[i:i + chunk] for i in range(0, len(data), chunk)] or [b""]
    out = [header]
    for i, piece in enumerate(pieces):
        out.append(aead.encrypt(nonce(prefix, i, i == len(pieces) - 1), piece, aad))
    return b"".join(out), hmac.new(mac_key, data, hashlib.sha256).digest()


def decrypt(key, ctx, stream):
    stream_key, mac_key = hkdf(key)
    if len(stream) < HEADER:
        raise Refused("truncated")
    header = stream[:HEADER]
    if header[:4] != b"QRVF" or header[4] != 1 or header[5] > 1:
        raise Refused("bad header")
    chunk = struct.unpack(">I", header[6:10])[0]
    prefix = header[10:17]
    length = struct.unpack(">Q", header[17:25])[0]
    if not 64 <= chunk <= 16777216 or (header[5] == 0 and length != 0):
        raise Refused("bad header")
    aad = digest(header, ctx)
    aead = AESGCM(stream_key)
    body = stream[HEADER:]
    full = chunk + TAG
    count = max(-(-len(body) // full), 1)
    plain = []
    for i in range(count):
        piece = body[i * full:(i + 1) * full]
        last = i == count - 1
        if len(piece) < TAG or (not last and len(piece) != full):
            raise Refused("truncated")
        try:
            plain.append(aead.decrypt(nonce(prefix, i, last), piece, aad))
        except Exception:
            raise Refused("chunk %d failed authentication" % i)
        if last and i > 0 and len(piece) == TAG:
            raise Refused("empty final chunk after data")
    data = b"".join(plain)
    if header[5] == 1 and len(data) != length:
        raise Refused("length mismatch")
    return data, hmac.new(mac_key, data, hashlib.sha256).digest()


def main():
    mode, key_b64, team, node, version, src, dst = sys.argv[1:8]
    rest = sys.argv[8:]
    key = base64.b64decode(key_b64, validate=True)
    ctx = context(team, node, version)
    with open(src, "rb") as f:
        data = f.read()
    if mode == "encrypt":
        chunk = int(rest[rest.index("--chunk") + 1]) if "--chunk" in rest else 1048576
        stream, mac = encrypt(key, ctx, data, chunk, "--no-length" not in rest)
        with open(dst, "wb") as f:
            f.write(stream)
        print(json.dumps({"mac": base64.b64encode(mac).decode(), "plain": len(data), "stream": len(stream)}))
        return 0
    try:
        plain, mac = decrypt(key, ctx, data)
    except Refused as e:
        print(json.dumps({"error": str(e)}))
        return 1
    with open(dst, "wb") as f:
        f.write(plain)
    print(json.dumps({"mac": base64.b64encode(mac).decode(), "plain": len(plain), "stream": len(data)}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
