#!/usr/bin/env python3
"""An independent second device for the vault formats.

Written from the format descriptions over python3-cryptography and
python3-argon2. `check FILE` opens key blocks, wraps, re-key chains, sealed
items and settings made by the C++ build; `emit FILE` makes its own for the
C++ build to open; `run --tool PATH --dir DIR` does both directions;
`open-items FILE` opens the item sync payloads a C++ build queued;
`open-ring FILE` opens a key block with both its secrets and stored item
rows through the block's whole key ring;
`open-export FILE` opens an encrypted vault export with the password read
from standard input.
"""
import argparse
import base64
import binascii
import hashlib
import hmac
import json
import os
import subprocess
import sys
import unicodedata

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

SEP = b"\x1f"
WHITE_SPACE = set(
    [chr(c) for c in range(0x09, 0x0E)]
    + ["\x20", "\x85", "\xa0", "\u1680"]
    + [chr(c) for c in range(0x2000, 0x200B)]
    + ["\u2028", "\u2029", "\u202f", "\u205f", "\u3000"]
)


# ---- JSON: member order and number lexemes kept, duplicates refused --------

class Num:
    """A JSON number held as the text it arrived as."""

    def __init__(self, text):
        self.text = text

    def __eq__(self, other):
        return isinstance(other, Num) and other.text == self.text


def no_duplicates(pairs):
    out = {}
    for key, value in pairs:
        if key in out:
            raise ValueError("duplicate member " + key)
        out[key] = value
    return out


def read_json(text):
    return json.loads(text, object_pairs_hook=no_duplicates, parse_int=Num, parse_float=Num,
                      parse_constant=lambda c: (_ for _ in ()).throw(ValueError(c)))


def write_string(s):
    out = ['"']
    for ch in s:
        o = ord(ch)
        if ch == '"':
            out.append('\\"')
        elif ch == "\\":
            out.append("\\\\")
        elif ch in "\b\t\n\f\r":
            out.append({"\b": "\\b", "\t": "\\t", "\n": "\\n", "\f": "\\f", "\r": "\\r"}[ch])
        elif o < 0x20:
            out.append("\\u%04x" % o)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def write_json(v, canonical=False):
    if v is None:
        return "null"
    if v is True:
        return "true"
    if v is False:
        return "false"
    if isinstance(v, Num):
        return v.text
    if isinstance(v, int):
        return str(v)
    if isinstance(v, str):
        return write_string(v)
    if isinstance(v, list):
        return "[" + ",".join(write_json(e, canonical) for e in v) + "]"
    if isinstance(v, dict):
        keys = list(v.keys())
        if canonical:
            keys.sort(key=lambda k: k.encode("utf-8"))
        return "{" + ",".join(write_string(k) + ":" + write_json(v[k], canonical) for k in keys) + "}"
    raise TypeError(type(v))


def compact(v):
    return write_json(v).encode("utf-8")


def canonical(v):
    return write_json(v, True).encode("utf-8")


def num(v):
    return int(v.text) if isinstance(v, Num) else v


# ---- primitives ----------------------------------------------------------

def b64e(b):
    return base64.b64encode(b).decode("ascii")


def b64d(text):
    raw = base64.b64decode(text, validate=True)
    if b64e(raw) != text:
        raise ValueError("non-canonical base64")
    return raw


def sep_join(*parts):
    return SEP.join(p if isinstance(p, bytes) else str(p).encode("utf-8") for p in parts)


def kek(secret, salt, m, t, p):
    return hash_secret_raw(secret, salt, time_cost=t, memory_cost=m, parallelism=p, hash_len=32,
                           type=Type.ID, version=19)


def key_check(vault_id, key):
    return b64e(hashlib.sha256(sep_join("quorvy-vault-dek-check:v1", vault_id, key)).digest())


def wrap_aad(version, vault_id, slot, epoch):
    if version <= 1:
        return sep_join("quorvy-vault-kek-wrap:v1", vault_id, slot)
    return sep_join("quorvy-vault-kek-wrap:v2", vault_id, slot, epoch)


def normalize_phrase(text):
    pieces, cur = [], []
    for ch in text:
        if ch in WHITE_SPACE:
            if cur:
                pieces.append("".join(cur))
                cur = []
        else:
            cur.append(ch)
    if cur:
        pieces.append("".join(cur))
    # Each character on its own: no final-sigma context.
    return " ".join("".join(c.lower() for c in piece) for piece in pieces)


def normalize_for(norm, secret):
    if norm == "nfc":
        return unicodedata.normalize("NFC", secret)
    if norm == "words":
        return normalize_phrase(secret)
    raise ValueError("unsupported normalization " + norm)


def open_wrap(vault_id, slot, block, secret):
    w = block["wraps"][slot]
    assert w["alg"] == "argon2id"
    m, t, p = num(w["mCostKib"]), num(w["tCost"]), num(w["pCost"])
    assert 8 <= m <= 262144 and 1 <= t <= 24 and 1 <= p <= 16
    k = kek(normalize_for(w["norm"], secret).encode("utf-8"), b64d(w["salt"]), m, t, p)
    aad = wrap_aad(num(block["v"]), vault_id, slot, num(block["epoch"]))
    key = AESGCM(k).decrypt(b64d(w["nonce"]), b64d(w["ct"]), aad)
    assert len(key) == 32
    assert hmac.compare_digest(key_check(vault_id, key), block["keyCheck"]), "key check"
    return key


def seal_wrap(version, epoch, vault_id, slot, secret, key, now, m=8, t=1, p=1):
    norm = "words" if slot == "recovery" else "nfc"
    salt, nonce = os.urandom(16), os.urandom(12)
    k = kek(normalize_for(norm, secret).encode("utf-8"), salt, m, t, p)
    ct = AESGCM(k).encrypt(nonce, key, wrap_aad(version, vault_id, slot, epoch))
    return {"alg": "argon2id", "mCostKib": m, "tCost": t, "pCost": p, "norm": norm, "salt": b64e(salt),
            "nonce": b64e(nonce), "ct": b64e(ct), "createdAt": now}


def prev_aad(vault_id, f, t):
    return sep_join("quorvy-vault-prev:v1", vault_id, f, t)


def proof_of(key, vault_id, f, t, kc):
    return b64e(hmac.new(key, sep_join("quorvy-rekey:v1", vault_id, f, t, kc), hashlib.sha256).digest())


def effective_epoch(block):
    return 1 if num(block["v"]) < 2 else num(block["epoch"])


def key_ring(vault_id, block, current):
    assert key_check(vault_id, current) == block["keyCheck"]
    ring = [(effective_epoch(block), current)]
    prev = block.get("prev", [])
    links = block.get("rekeyProof", [])
    while True:
        last_epoch, last_key = ring[-1]
        entry = next((e for e in prev if num(e["to"]) == last_epoch), None)
        if entry is None:
            return ring
        f, t = num(entry["from"]), num(entry["to"])
        old = AESGCM(last_key).decrypt(b64d(entry["nonce"]), b64d(entry["ct"]), prev_aad(vault_id, f, t))
        assert len(old) == 32 and f < t
        link = next(l for l in links if num(l["from"]) == f and num(l["epoch"]) == t)
        assert link["keyCheck"] == key_check(vault_id, last_key)
        assert hmac.compare_digest(link["proof"], proof_of(old, vault_id, f, t, link["keyCheck"])), "proof"
        ring.append((f, old))


def rekey(vault_id, block, old_key, pass_, recovery, now):
    new_key = os.urandom(32)
    old_epoch = effective_epoch(block)
    new_epoch = max(num(block["epoch"]), 1) + 1
    kc = key_check(vault_id, new_key)
    nonce = os.urandom(12)
    sealed_old = AESGCM(new_key).encrypt(nonce, old_key, prev_aad(vault_id, old_epoch, new_epoch))
    out = {"v": 2, "keyCheck": kc, "epoch": new_epoch, "updatedAt": now,
           "wraps": {"pass": seal_wrap(2, new_epoch, vault_id, "pass", pass_, new_key, now),
                     "recovery": seal_wrap(2, new_epoch, vault_id, "recovery", recovery, new_key, now)},
           "rekeyProof": list(block.get("rekeyProof", [])) + [
               {"from": old_epoch, "epoch": new_epoch, "keyCheck": kc,
                "proof": proof_of(old_key, vault_id, old_epoch, new_epoch, kc)}],
           "prev": list(block.get("prev", [])) + [
               {"from": old_epoch, "to": new_epoch, "nonce": b64e(nonce), "ct": b64e(sealed_old), "at": now}]}
    for k, v in block.items():
        if k not in out:
            out[k] = v
    return out, new_key


def item_aad(vault_id, item_id):
    return sep_join(vault_id, item_id)


def meta_aad(vault_id, item_id):
    return sep_join(vault_id, item_id, "meta")


def settings_aad(vault_id, kdf):
    return sep_join(vault_id, "__meta__", "settings", canonical(kdf))


def seal(key, aad, value):
    nonce = os.urandom(12)
    return b64e(nonce), b64e(AESGCM(key).encrypt(nonce, compact(value), aad))


def unseal(key, aad, nonce, ct):
    n = b64d(nonce)
    assert len(n) == 12
    return read_json(AESGCM(key).decrypt(n, b64d(ct), aad).decode("utf-8"))


def pad_to_block(obj):
    g = len(compact(obj)) + 9
    obj["pad"] = " " * ((256 - g % 256) % 256)
    return obj


def record_id(login_id, credential_id):
    d = bytearray(hashlib.sha256(b"quorvy-passkey-record:v1\x00" + login_id.encode() + b"\x00"
                                 + credential_id.encode()).digest()[:16])
    d[6] = (d[6] & 0x0F) | 0x80
    d[8] = (d[8] & 0x3F) | 0x80
    h = d.hex()
    return f"{h[:8]}-{h[8:12]}-{h[12:16]}-{h[16:20]}-{h[20:]}"


def iso(s):
    import datetime
    return datetime.datetime.fromtimestamp(s, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


# ---- the two directions ----------------------------------------------------

class Checks:
    def __init__(self):
        self.passed = 0
        self.failed = 0

    def run(self, name, fn):
        try:
            fn()
            self.passed += 1
        except Exception as e:  # noqa: BLE001 - every failure is reported by name
            self.failed += 1
            print(f"FAIL: {name}: {type(e).__name__}: {e}", file=sys.stderr)


def check(path):
    with open(path, encoding="utf-8") as f:
        fx = read_json(f.read())
    vid, pass_, recovery = fx["vaultId"], fx["pass"], fx["recovery"]
    c = Checks()
    v1 = fx["v1"]["kdf"]
    dek = bytes.fromhex(fx["v1"]["dek"])
    c.run("v1 pass wrap", lambda: assertion(open_wrap(vid, "pass", v1, pass_) == dek))
    spaced = "  " + recovery.upper().replace(" ", "\t ") + "\n"
    c.run("v1 recovery wrap", lambda: assertion(open_wrap(vid, "recovery", v1, spaced) == dek))
    c.run("v1 block carries epoch", lambda: assertion(num(v1["epoch"]) == 1 and "prev" not in v1))
    c.run("v1 unknown member lexeme", lambda: assertion(compact(v1).decode().endswith('"futureMember":1.50}')))

    block = fx["rekeyed"]["kdf"]
    expected_ring = fx["rekeyed"]["ring"]

    def ring_check():
        newest = open_wrap(vid, "pass", block, pass_)
        assertion(open_wrap(vid, "recovery", block, recovery) == newest)
        ring = key_ring(vid, block, newest)
        assertion([k.hex() for _, k in ring] == expected_ring)
        assertion([e for e, _ in ring] == [3, 2, 1])
        return ring

    c.run("re-key chain", ring_check)
    try:
        ring = key_ring(vid, block, bytes.fromhex(expected_ring[0]))
    except Exception:  # reported above
        ring = []

    for item in fx["items"]:
        def open_item(item=item):
            p = read_json(item["payload"])
            for _, key in ring:
                try:
                    env = unseal(key, meta_aad(vid, item["id"]), p["mn"], p["mc"])
                    data = unseal(key, item_aad(vid, item["id"]), p["n"], p["c"])
                except Exception:
                    continue
                assertion(compact(data) == compact(item["data"]))
                assertion(compact(env) == compact(item["envelope"]) and len(compact(env)) % 256 == 0)
                assertion(num(p["v"]) == (2 if env.get("type") == "passkey" else 1))
                return
            raise AssertionError("no ring key opens it")
        c.run("item " + item["id"], open_item)

    def settings_check():
        meta = read_json(fx["meta"]["payload"])
        assertion(list(meta.keys()) == ["v", "kdf", "sn", "sc"])
        s = unseal(bytes.fromhex(expected_ring[0]), settings_aad(vid, meta["kdf"]), meta["sn"], meta["sc"])
        assertion(compact(s) == compact(fx["meta"]["settings"]) and len(compact(s)) % 256 == 0)

    c.run("settings", settings_check)
    for case in fx["canonical"]:
        c.run("canonical", lambda case=case: assertion(canonical(read_json(case["value"])).decode() == case["canonical"]))
    for login, cred, rid in fx["recordIds"]:
        c.run("record id", lambda login=login, cred=cred, rid=rid: assertion(record_id(login, cred) == rid))
    print(f"{c.passed} passed, {c.failed} failed")
    return 1 if c.failed else 0


def assertion(ok):
    if not ok:
        raise AssertionError("mismatch")


def emit(path):
    vid = "python-device-vault"
    pass_ = "e\u0301l\u00e8ve passphrase typed elsewhere"
    recovery = "abandon ability able about above absent absorb abstract absurd abuse access accident"
    now = iso(1710000000)
    k1 = os.urandom(32)
    v1 = {"v": 1, "keyCheck": key_check(vid, k1), "epoch": 1, "updatedAt": now,
          "wraps": {"recovery": seal_wrap(1, 1, vid, "recovery", recovery, k1, now),
                    "pass": seal_wrap(1, 1, vid, "pass", pass_, k1, now)},
          "fromPython": {"z": Num("2.50"), "a": [Num("1e2")]}}
    keys = [k1]
    block = v1
    for i in range(2):
        block, k = rekey(vid, block, keys[-1], pass_, recovery, iso(1710000000 + (i + 1) * 3600))
        keys.append(k)
    items = []
    for key, iid, typ, data in [(keys[-1], "py-1", "password", {"url": "https://python.example", "username": "u",
                                                                 "x": Num("1.0")}),
                                (keys[0], "py-2", "custom", {"text": "old row \u00e9"})]:
        env = pad_to_block({"type": typ, "name": iid})
        n, cc = seal(key, item_aad(vid, iid), data)
        mn, mc = seal(key, meta_aad(vid, iid), env)
        payload = compact({"v": 2 if typ == "passkey" else 1, "n": n, "c": cc, "mn": mn, "mc": mc}).decode()
        items.append({"id": iid, "payload": payload, "data": data, "envelope": env})
    settings = pad_to_block({"syncDefault": "off", "passkeyApproval": "app"})
    sn, sc = seal(keys[-1], settings_aad(vid, block), settings)
    meta_payload = compact({"v": 1, "kdf": block, "sn": sn, "sc": sc}).decode()
    canon_in = '{"b":[2,{"y":null,"x":"q"}],"a":true,"\u00e9":-0}'
    fx = {"vaultId": vid, "pass": pass_, "recovery": recovery,
          "v1": {"kdf": v1, "dek": k1.hex()},
          "rekeyed": {"kdf": block, "ring": [k.hex() for k in reversed(keys)]},
          "items": items,
          "meta": {"payload": meta_payload, "settings": settings},
          "canonical": [{"value": canon_in, "canonical": canonical(read_json(canon_in)).decode()}],
          "recordIds": [["login-\u00e9", "cred/1", record_id("login-\u00e9", "cred/1")]]}
    with open(path, "w", encoding="utf-8") as f:
        f.write(compact(fx).decode())
    return 0


def open_items(path):
    """Opens queued item payloads: {"vaultId", "key" (hex), "items": [{"id", "payload"}]}.

    Prints {id: {"v", "envelope", "padded", "data"}} with data null when the
    payload carries no body or the body does not open under the key; exits 1
    when any sealed envelope does not open.
    """
    with open(path, encoding="utf-8") as f:
        fx = read_json(f.read())
    vid, key = fx["vaultId"], bytes.fromhex(fx["key"])
    out, failed = {}, 0
    for item in fx["items"]:
        iid = item["id"]
        try:
            p = read_json(item["payload"])
            env = unseal(key, meta_aad(vid, iid), p["mn"], p["mc"])
            try:
                data = unseal(key, item_aad(vid, iid), p["n"], p["c"]) if p["n"] and p["c"] else None
            except Exception:  # noqa: BLE001 - a body sealed under another key
                data = None
            out[iid] = {"v": p["v"], "envelope": env, "padded": len(compact(env)) % 256 == 0, "data": data}
        except Exception as e:  # noqa: BLE001 - reported by id
            failed += 1
            print(f"FAIL: {iid}: {type(e).__name__}: {e}", file=sys.stderr)
    sys.stdout.write(compact(out).decode())
    return 1 if failed else 0


def open_ring(path):
    """Opens rows through a block's ring: {"vaultId", "kdf", "pass", "recovery", "rows": [{"id", "nonce", "data"}]}.

    Prints {"epochs": [...], "rows": [{"id", "epoch", "data"}]}; exits 1 when a
    secret does not open the block or a row opens under no key of the ring.
    """
    with open(path, encoding="utf-8") as f:
        fx = read_json(f.read())
    vid, block = fx["vaultId"], fx["kdf"]
    try:
        newest = open_wrap(vid, "pass", block, fx["pass"])
        assert open_wrap(vid, "recovery", block, fx["recovery"]) == newest, "recovery opens another key"
        ring = key_ring(vid, block, newest)
    except Exception as e:  # noqa: BLE001 - reported as one failure
        print(f"FAIL: block: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    out, failed = [], 0
    for row in fx["rows"]:
        for epoch, key in ring:
            try:
                data = unseal(key, item_aad(vid, row["id"]), row["nonce"], row["data"])
            except Exception:  # noqa: BLE001 - the next key may open it
                continue
            out.append({"id": row["id"], "epoch": epoch, "data": data})
            break
        else:
            failed += 1
            print(f"FAIL: {row['id']}: no ring key opens it", file=sys.stderr)
    sys.stdout.write(compact({"epochs": [e for e, _ in ring], "rows": out}).decode())
    return 1 if failed else 0


def open_export(path):
    """Prints the items document an export envelope seals; exits 1 when it does not open."""
    with open(path, encoding="utf-8") as f:
        env = read_json(f.read())
    password = sys.stdin.buffer.read()
    try:
        assert env["format"] == "quorvy-vault-export" and num(env["version"]) == 1
        kdf = env["kdf"]
        assert kdf["algo"] == "argon2id"
        salt, nonce, ct = b64d(kdf["salt"]), b64d(env["nonce"]), b64d(env["ct"])
        assert len(salt) == 16 and len(nonce) == 12
        key = kek(password, salt, num(kdf["mCostKib"]), num(kdf["tCost"]), num(kdf["pCost"]))
        doc = AESGCM(key).decrypt(nonce, ct, b"quorvy-vault-export:v1").decode("utf-8")
    except Exception as e:  # noqa: BLE001 - reported as one failure
        print(f"FAIL: {type(e).__name__}: {e}", file=sys.stderr)
        return 1
    sys.stdout.write(doc)
    return 0


def run(tool, folder):
    os.makedirs(folder, exist_ok=True)
    cpp_file, py_file = os.path.join(folder, "from_cpp.json"), os.path.join(folder, "from_python.json")
    subprocess.run([tool, "emit", cpp_file], check=True)
    rc = check(cpp_file)
    emit(py_file)
    rc |= subprocess.run([tool, "check", py_file]).returncode
    return rc


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    for name in ("check", "emit", "open-items", "open-ring", "open-export"):
        sub.add_parser(name).add_argument("file")
    r = sub.add_parser("run")
    r.add_argument("--tool", required=True)
    r.add_argument("--dir", required=True)
    args = ap.parse_args()
    if args.cmd == "check":
        sys.exit(check(args.file))
    if args.cmd == "emit":
        sys.exit(emit(args.file))
    if args.cmd == "open-items":
        sys.exit(open_items(args.file))
    if args.cmd == "open-ring":
        sys.exit(open_ring(args.file))
    if args.cmd == "open-export":
        sys.exit(open_export(args.file))
    sys.exit(run(args.tool, args.dir))


if __name__ == "__main__":
    main()
