#!/usr/bin/python3
"""Two devices against the stand-in sync service for many rounds of random
edits with faults and kills; after every quiet phase both devices must hold
the same rows, the service must agree, and no edit may be lost except to a
later write or a delete.

Usage: sync_two_devices.py --device PATH [--rounds N] [--seed N] [--no-kills] [--verbose]
A failing run prints its seed; run again with --seed to reproduce it (the random choices repeat; where a
kill lands depends on timing). SOAK_TRACE=ID prints every push that carried the entity ID.
"""
import argparse
import json
import os
import random
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

SCOPES = {"personal:u1": None, "team:t1": "t1"}
# Writes on two devices closer than this may land in either order.
TIE_MS = 40


class Failure(Exception):
    def __init__(self, text, entity=None):
        super().__init__(text)
        self.entity = entity  # (family, id) whose history the report prints


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Service:
    def __init__(self, source, work):
        self.port = free_port()
        self.log = open(os.path.join(work, "service.log"), "w")
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(source, "tests/standins/sync_service/sync_service.py"), str(self.port)],
            stdout=self.log, stderr=subprocess.STDOUT)
        self.base = "http://127.0.0.1:%d" % self.port
        for _ in range(200):
            try:
                self.control("GET", "journal")
                return
            except OSError:
                time.sleep(0.05)
        raise Failure("the stand-in service did not start")

    def control(self, method, route, body=None):
        data = None if method == "GET" else json.dumps(body or {}).encode()
        req = urllib.request.Request(self.base + "/_control/" + route, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        self.log.close()


class Device:
    def __init__(self, name, exe, service, work, story=None):
        self.name, self.exe, self.service = name, exe, service
        self.story = story
        self.home = os.path.join(work, name)
        os.makedirs(self.home, exist_ok=True)
        self.err = open(os.path.join(work, name + ".stderr"), "a")
        self.proc = None
        self.kills = 0
        self.cycle_s = 0.05
        self.start()

    def start(self):
        self.proc = subprocess.Popen(
            [self.exe, "--home", self.home, "--base", self.service.base, "--client", "client-" + self.name,
             "--token", "tok-" + self.name, "--timeout-ms", "1500"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, bufsize=0)
        self.buf = b""

    def post(self, step):
        self.proc.stdin.write((json.dumps(step) + "\n").encode())

    def read(self, timeout):
        """The next answer line, or None when none came within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if not ready:
                return None
            chunk = os.read(self.proc.stdout.fileno(), 65536)
            if not chunk:
                raise Failure("%s exited (%s); see %s.stderr" % (self.name, self.proc.wait(), self.name))
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return json.loads(line)

    def call(self, step, timeout=60):
        started = time.monotonic()
        self.post(step)
        answer = self.read(timeout)
        if "cycle" in step and answer is not None:
            # How long a cycle takes here, so that a kill lands inside one.
            self.cycle_s = 0.8 * self.cycle_s + 0.2 * (time.monotonic() - started)
        if answer is None:
            raise Failure("%s: no answer to %s" % (self.name, json.dumps(step)[:200]))
        return answer

    def cmd(self, name, **args):
        return self.call({"cmd": name, "args": args})

    def kill_during(self, step, after_s):
        """Sends the step and kills the process with SIGKILL `after_s` seconds later, unless it answered."""
        self.post(step)
        answer = self.read(after_s)
        if answer is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()
            self.kills += 1
            if self.story:
                self.story.kill(self.name, step)
            self.start()
        return answer

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.err.close()


def _client_device(entry):
    client = (entry.get("headers") or {}).get("X-Client-Id") or "?"
    return client[len("client-"):] if client.startswith("client-") else client


def _fault_text(entry):
    """What the device got of a faulted answer."""
    f = entry.get("fault_kind")
    if not entry.get("fault") or not isinstance(f, dict):
        return ""
    if f.get("drop"):
        return " [dropped%s]" % (" after applying" if f.get("apply") else ", not applied")
    if f.get("truncate"):
        return " [answer truncated%s]" % (" after applying" if f.get("apply") else ", not applied")
    if "status" in f:
        return " [answered %s, not applied]" % f["status"]
    if "results_limit" in f:
        return " [applied, answer kept %d result(s)]" % f["results_limit"]
    if f.get("delay_ms"):
        return " [slow %dms]" % f["delay_ms"]
    return " [fault %s]" % json.dumps(f, sort_keys=True)


def _value_text(data):
    if not isinstance(data, dict):
        return json.dumps(data)
    for member in ("text", "name"):
        if member in data:
            return repr(data[member])
    return json.dumps(data, sort_keys=True)[:80]


class Story:
    """Every step that touched an entity, from both devices and the service: local writes, pushes with what the
    service answered, pull pages that carried it, moves and kills. Printed for the entity a check fails on."""

    def __init__(self):
        self.by_entity = {}  # entity id -> [(ms, device, text)]
        self.kills = []      # (ms, device, step)

    def add(self, ms, eid, device, text):
        self.by_entity.setdefault(eid, []).append((ms, device, text))

    def kill(self, device, step):
        what = step.get("cmd") or ("cycle " + step["cycle"] if "cycle" in step else json.dumps(step)[:60])
        self.kills.append((int(time.time() * 1000), device, "killed during " + what))

    def journal(self, entries):
        for entry in entries:
            dev, at, route = _client_device(entry), entry.get("at", 0), entry.get("route")
            body, answer = entry.get("body"), entry.get("answer")
            fault = _fault_text(entry)
            if route == "push" and isinstance(body, dict):
                results = list((answer or {}).get("results") or []) if isinstance(answer, dict) else []
                atomic = " atomic" if body.get("atomic") is True else ""
                for op in body.get("ops") or []:
                    if not isinstance(op, dict):
                        continue
                    eid = op.get("entity_id")
                    res = next((r for r in results if r.get("entity_id") == eid), None)
                    if res is not None:
                        results.remove(res)
                    fields = op.get("fields") if isinstance(op.get("fields"), dict) else {}
                    got = "no answer" if res is None else \
                        ("ok v%s seq%s%s" % (res.get("version"), res.get("server_seq"),
                                             " kept " + json.dumps(res["merged_fields"], sort_keys=True)
                                             if res.get("merged_fields") else "")
                         if res.get("status") == "ok" else "refused " + str(res.get("error")))
                    self.add(at, eid, dev, "push%s %s %s base v%s at %s -> %s%s" % (
                        atomic, op.get("op"), _value_text(fields.get("set")) if op.get("op") == "upsert" else "",
                        op.get("base_version"), op.get("updated_at"), got, fault))
            elif route in ("pull", "area_bootstrap") and isinstance(answer, dict):
                since = dict(entry.get("query") or []).get("since", dict(entry.get("query") or []).get("after"))
                for c in answer.get("changes") or answer.get("extension_documents") or []:
                    self.add(at, c.get("entity_id"), dev, "%s after %s gets v%s seq%s at %s %s%s%s" % (
                        route, since, c.get("version"), c.get("server_seq"), c.get("updated_at"),
                        "deleted" if c.get("deleted") else _value_text(c.get("data")),
                        " access_lost" if c.get("access_lost") else "", fault))

    def lines(self, eid, ledger_events, limit=60):
        events = [(e[0], e[1], "writes %s %s" % (e[5], repr(e[6]) if e[6] is not None else ""))
                  for e in ledger_events]
        events += self.by_entity.get(eid, [])
        if not events:
            return []
        # A kill belongs to the story when its device touched the entity in the seconds before it.
        events += [k for k in self.kills
                   if any(d == k[1] and 0 <= k[0] - t <= 5000 for t, d, _ in events)]
        events.sort(key=lambda e: e[0])
        return ["  %d %s: %s" % (t, d, text) for t, d, text in events[-limit:]]


class Ledger:
    """Every committed edit, in commit order: (time ms, device, scope, kind, id, op, value)."""

    def __init__(self):
        self.events = []

    def add(self, device, scope, kind, eid, op, value=None, at=None):
        """`at` places an edit that is known to have landed earlier than now (nothing else ran since then)."""
        ev = (int(time.time() * 1000) if at is None else at, device, scope, kind, eid, op, value)
        i = len(self.events)
        while i > 0 and self.events[i - 1][0] > ev[0]:
            i -= 1
        self.events.insert(i, ev)


class Soak:
    def __init__(self, args, work):
        self.rng = random.Random(args.seed)
        self.args = args
        self.verbose = args.verbose
        self.service = Service(os.environ.get("QUORVY_SOURCE_DIR", "."), work)
        s = self.service
        for n in ("a", "b"):
            s.control("POST", "token", {"token": "tok-" + n, "user_id": "u1"})
        s.control("POST", "team", {"team_id": "t1", "members": {"u1": "member"}, "areas": {}, "access_rev": 1})
        self.story = Story()
        self.devices = [Device("a", args.device, s, work, self.story), Device("b", args.device, s, work, self.story)]
        self.ledger = Ledger()
        self.counter = 0
        self.faults = {}
        self.cas_refused = 0
        self.rounds_done = 0
        self.access_flips = 0
        self.moves = {}
        self.move_errors = []
        self.pushed = set()  # (entity id, name or text) that a push carried
        self.husks = set()
        self.parent = {}  # request id -> the collection it was last put into
        self.with_collection = set()  # requests that went with a collection the other device deleted  # rows brought back from a delete with only the members of a later partial write
        self.on_device = set()  # (device, record id) moved to a device and not yet back in the cloud
        self.killed_moves = {}  # (device, record id) -> when a move back to the cloud was killed
        self.graveyard = {}  # (scope, kind, id) -> last data seen, for restores

    def token(self, dev):
        self.counter += 1
        return "%s%d" % (dev.name, self.counter)

    # ---- random work ----

    def edit_workspace(self, dev, scope):
        answer = dev.cmd("workspace_db_load_snapshot", workspaceId=scope)
        if not answer["ok"]:
            raise Failure("%s load %s: %s" % (dev.name, scope, answer["error"]))
        snap = answer["value"] if isinstance(answer["value"], dict) else {}
        cols = snap.get("collections") or []
        schemas = snap.get("schemas") if isinstance(snap.get("schemas"), dict) else {}
        folders, items = schemas.get("folders") or [], schemas.get("items") or []
        snap = {"collections": cols, "schemas": {"folders": folders, "items": items}}
        rng, log = self.rng, []
        for _ in range(rng.randint(1, 4)):
            if rng.random() < 0.25:
                self.edit_schemas(dev, scope, folders, items, log)
                continue
            reqs = [(c, r) for c in cols for r in c.get("requests") or []]
            op = rng.choice(["create_col", "create_req", "rename", "rename", "move", "reorder", "delete", "restore"])
            if op == "create_col" or not cols:
                cid = "%s-c%d" % (scope[:1], self.counter + 1)
                name = self.token(dev)
                cols.insert(rng.randint(0, len(cols)), {"id": cid, "name": name, "requests": []})
                log.append(("collections", cid, "set", name))
            elif op == "create_req":
                c = rng.choice(cols)
                rid = "%s-r%d" % (scope[:1], self.counter + 1)
                name = self.token(dev)
                c.setdefault("requests", []).insert(rng.randint(0, len(c.get("requests") or [])),
                                                    {"id": rid, "name": name, "url": "/" + rid})
                self.parent[rid] = c["id"]
                log.append(("requests", rid, "set", name))
            elif op == "rename":
                if reqs and rng.random() < 0.6:
                    _, item = rng.choice(reqs)
                    kind = "requests"
                else:
                    item, kind = rng.choice(cols), "collections"
                item["name"] = self.token(dev)
                log.append((kind, item["id"], "set", item["name"]))
            elif op == "move" and reqs and len(cols) > 1:
                c, r = rng.choice(reqs)
                c["requests"].remove(r)
                to = rng.choice([x for x in cols if x is not c])
                to.setdefault("requests", []).insert(rng.randint(0, len(to["requests"])), r)
                self.parent[r["id"]] = to["id"]
            elif op == "reorder":
                lst = rng.choice([cols] + [c["requests"] for c in cols if c.get("requests")])
                if len(lst) > 1:
                    lst.insert(rng.randint(0, len(lst) - 1), lst.pop(rng.randrange(len(lst))))
            elif op == "delete":
                if reqs and rng.random() < 0.7:
                    c, r = rng.choice(reqs)
                    c["requests"].remove(r)
                    self.graveyard[(scope, "requests", r["id"])] = r
                    log.append(("requests", r["id"], "delete", None))
                elif len(cols) > 1:
                    c = cols.pop(rng.randrange(len(cols)))
                    self.graveyard[(scope, "collections", c["id"])] = dict(c, requests=[])
                    log.append(("collections", c["id"], "delete", None))
                    for r in c.get("requests") or []:
                        self.graveyard[(scope, "requests", r["id"])] = r
                        log.append(("requests", r["id"], "delete", None))
            elif op == "restore":
                present = {c["id"] for c in cols} | {r["id"] for _, r in reqs}
                gone = [k for k in self.graveyard if k[0] == scope and k[2] not in present]
                if gone:
                    key = rng.choice(sorted(gone))
                    item = dict(self.graveyard.pop(key))
                    item["name"] = self.token(dev)
                    if key[1] == "collections":
                        cols.append(item)
                    else:
                        into = rng.choice(cols)
                        into.setdefault("requests", []).append(item)
                        self.parent[item["id"]] = into["id"]
                    log.append((key[1], key[2], "set", item["name"]))
        answer = dev.cmd("workspace_db_save_snapshot", workspaceId=scope, snapshot=snap)
        if not answer["ok"]:
            raise Failure("%s save %s: %s" % (dev.name, scope, answer["error"]))
        for kind, eid, op, value in log:
            self.ledger.add(dev.name, scope, kind, eid, op, value)

    def edit_schemas(self, dev, scope, folders, items, log):
        """Schema folders and items: create, rename, move an item to another folder, reorder, delete."""
        rng = self.rng
        op = rng.choice(["folder", "item", "rename", "move", "move", "reorder", "delete"])
        if op == "folder" or not folders:
            fid = "%s-f%d" % (scope[:1], self.counter + 1)
            folders.append({"id": fid, "name": self.token(dev)})
        elif op == "item" or not items:
            sid = "%s-s%d" % (scope[:1], self.counter + 1)
            name = self.token(dev)
            items.insert(rng.randint(0, len(items)), {"id": sid, "name": name, "folderId": rng.choice(folders)["id"]})
            log.append(("schema_items", sid, "set", name))
        elif op == "rename":
            item = rng.choice(items)
            item["name"] = self.token(dev)
            log.append(("schema_items", item["id"], "set", item["name"]))
        elif op == "move":
            rng.choice(items)["folderId"] = rng.choice(folders)["id"]
        elif op == "reorder" and len(items) > 1:
            items.insert(rng.randint(0, len(items) - 1), items.pop(rng.randrange(len(items))))
        elif op == "delete":
            item = items.pop(rng.randrange(len(items)))
            log.append(("schema_items", item["id"], "delete", None))

    def edit_records(self, dev, scope):
        rng = self.rng
        listed = dev.cmd("extension_records_list_meta", workspaceId=scope, extensionId="notes")
        if not listed["ok"]:
            raise Failure("%s list %s: %s" % (dev.name, scope, listed["error"]))
        metas = listed["value"] or []
        pick = rng.random()
        if pick < 0.3 or not metas:
            rid = "%s-x%d" % (scope[:1], self.counter + 1)
            text = self.token(dev)
            rec = {"id": rid, "record_type": "note", "parent_id": None, "sort_key": "a%d" % rng.randint(0, 9),
                   "data": {"text": text}}
            a = dev.cmd("extension_records_upsert", workspaceId=scope, extensionId="notes", record=rec)
            if not a["ok"]:
                raise Failure("%s upsert: %s" % (dev.name, a["error"]))
            self.ledger.add(dev.name, "records", "extension_documents", rid, "set", text)
            return
        meta = rng.choice(metas)
        rid = meta.get("id")
        if pick < 0.4:
            self.move_record(dev, scope, rid)
            return
        if pick < 0.5:
            a = dev.cmd("extension_records_delete", workspaceId=scope, extensionId="notes", recordId=rid)
            if not a["ok"]:
                raise Failure("%s delete record: %s" % (dev.name, a["error"]))
            self.ledger.add(dev.name, "records", "extension_documents", rid, "delete")
            return
        text = self.token(dev)
        rec = {"id": rid, "record_type": "note", "parent_id": None, "sort_key": "a%d" % rng.randint(0, 9),
               "data": {"text": text}}
        if pick < 0.7:
            a = dev.cmd("extension_records_upsert", workspaceId=scope, extensionId="notes", record=rec)
            if not a["ok"]:
                raise Failure("%s upsert: %s" % (dev.name, a["error"]))
            self.ledger.add(dev.name, "records", "extension_documents", rid, "set", text)
        else:
            # Compare-and-set against the revision read a moment ago, or a stale one.
            rev = meta.get("rev") if rng.random() < 0.8 else "stale-rev"
            a = dev.cmd("extension_records_cas_upsert", workspaceId=scope, extensionId="notes", record=rec,
                        expectedRev=rev)
            if a["ok"]:
                self.ledger.add(dev.name, "records", "extension_documents", rid, "set", text)
            else:
                self.cas_refused += 1

    def move_record(self, dev, scope, rid):
        """Moves a personal record to this device and back to the cloud. (The moves between the personal and a
        team scope are local by design and leave the service's copies to their caller, so they are not soaked.)"""
        if scope != "personal:u1":
            return
        a = dev.cmd("records_move_to_device", userId="u1", extensionId="notes", rootId=rid)
        self.story.add(int(time.time() * 1000), rid, dev.name,
                       "moves to the device: " + ("ok" if a["ok"] else json.dumps(a.get("error"))[:100]))
        if not a["ok"]:
            if self.verbose:
                print("%s: move of %s to the device refused: %s" % (dev.name, rid, a["error"]))
            return
        self.moves["device"] = self.moves.get("device", 0) + 1
        # Leaving the cloud deletes the cloud's copy; the move back writes this device's copy as of then.
        self.ledger.add(dev.name, "records", "extension_documents", rid, "delete")
        self.on_device.add((dev.name, rid))
        self.to_cloud(dev, rid, kill=not self.args.no_kills and self.rng.random() < 0.3)

    def to_cloud(self, dev, rid, kill=False):
        """The move back to the personal cloud scope (an atomic push of its own); kept until it lands."""
        step = {"cmd": "records_move_to_cloud", "args": {"userId": "u1", "extensionId": "notes", "rootId": rid}}
        held = dev.call({"query": "SELECT json_extract(data, '$.text') FROM extension_documents WHERE id = ?1 AND "
                                  "workspace_id = 'device:u1'", "arg": rid}).get("value") or []
        a = dev.kill_during(step, self.rng.uniform(0.0, 2 * dev.cycle_s)) if kill else dev.call(step)
        self.story.add(int(time.time() * 1000), rid, dev.name, "moves to the cloud: " +
                       ("killed" if a is None else json.dumps(a.get("value") if a["ok"] else a.get("error"))[:100]))
        if a is None:
            self.killed_moves[(dev.name, rid)] = (int(time.time() * 1000), held)
            return
        killed = self.killed_moves.pop((dev.name, rid), None)
        if held and a["ok"] and (a.get("value") or {}).get("moved"):
            self.ledger.add(dev.name, "records", "extension_documents", rid, "set", held[0])
        elif killed and killed[1] and "not_found" in json.dumps(a.get("error")):
            # The killed move had landed: its write came before the kill.
            self.ledger.add(dev.name, "records", "extension_documents", rid, "set", killed[1][0], at=killed[0])
        if a["ok"] or "not_found" in json.dumps(a.get("error")):
            self.on_device.discard((dev.name, rid))
        else:
            self.move_errors.append("%s %s: %s" % (dev.name, rid, json.dumps(a.get("error"))[:300]))

    # ---- faults ----

    FAULTS = [
        ("500", lambda r: {"match": {"route": r}, "status": 500}),
        ("429", lambda r: {"match": {"route": r}, "status": 429, "headers": {"Retry-After": "1"}}),
        ("drop", lambda r: {"match": {"route": r}, "drop": True}),
        ("drop_applied", lambda r: {"match": {"route": "push"}, "drop": True, "apply": True}),
        ("truncate", lambda r: {"match": {"route": r}, "truncate": True, "apply": r == "push"}),
        ("partial_push", lambda r: {"match": {"route": "push"}, "results_limit": 0}),
        ("slow", lambda r: {"match": {"route": r}, "delay_ms": 2500}),
    ]

    def inject(self):
        rng = self.rng
        if rng.random() < 0.15:
            self.access_flips += 1
            self.service.control("POST", "team", {"team_id": "t1", "members": {}, "access_rev": 1 + self.access_flips})
            self.faults["access_lost"] = self.faults.get("access_lost", 0) + 1
            return True
        name, make = rng.choice(self.FAULTS)
        fault = make(rng.choice(["push", "pull"]))
        fault["times"] = rng.randint(1, 2)
        self.service.control("POST", "faults", {"faults": [fault]})
        self.faults[name] = self.faults.get(name, 0) + 1
        return False

    def cycle(self, dev, scope, kill=False):
        step = {"cycle": scope, "team": SCOPES[scope]}
        if kill:
            dev.kill_during(step, self.rng.uniform(0.0, dev.cycle_s))
            return None
        return dev.call(step)

    # ---- the round ----

    def round(self, n):
        rng = self.rng
        access_lost = False
        for _ in range(rng.randint(2, 6)):
            dev = rng.choice(self.devices)
            scope = rng.choice(list(SCOPES))
            if rng.random() < 0.65:
                self.edit_workspace(dev, scope)
            else:
                self.edit_records(dev, scope)
            if rng.random() < 0.4:
                access_lost |= self.inject()
            if not self.args.no_kills and rng.random() < 0.2:
                self.cycle(dev, rng.choice(list(SCOPES)), kill=True)
            else:
                self.cycle(dev, rng.choice(list(SCOPES)))
        if access_lost:
            self.service.control("POST", "team", {"team_id": "t1", "members": {"u1": "member"},
                                                  "access_rev": 100 + self.access_flips})
        self.quiet(n)

    def quiet(self, n):
        self.service.control("DELETE", "faults")
        for name, rid in sorted(self.on_device):
            self.to_cloud(next(d for d in self.devices if d.name == name), rid)
        if self.on_device:
            raise Failure("round %d: records stuck on a device: %s; last refusals %s" %
                          (n, sorted(self.on_device), self.move_errors[-3:]))
        for attempt in range(12):
            settled = True
            for dev in self.devices:
                for scope in SCOPES:
                    a = self.cycle(dev, scope)
                    if not a["ok"]:
                        settled = False
                        if attempt > 8:
                            raise Failure("round %d: %s %s keeps failing: %s" % (n, dev.name, scope, a["error"]))
                    elif a.get("changed"):
                        settled = False
            if settled and attempt >= 1:
                self.check(n)
                return
        raise Failure("round %d: the devices never went quiet" % n)

    # ---- the oracle ----

    def read_journal(self):
        """Collects the values every push carried (entity id, value) and empties the journal."""
        trace = os.environ.get("SOAK_TRACE")
        entries = self.service.control("GET", "journal").get("journal") or []
        self.story.journal(entries)
        for entry in entries:
            body = entry.get("body")
            if trace and trace in json.dumps(body):
                print("trace:", entry.get("headers", {}).get("X-Client-Id"), entry.get("status"),
                      entry.get("fault"), json.dumps([o for o in body.get("ops", []) if o.get("entity_id") == trace]))
            if entry.get("route") != "push" or not isinstance(body, dict):
                continue
            for op in body.get("ops") or []:
                fields = op.get("fields") if isinstance(op, dict) else None
                values = fields.get("set") if isinstance(fields, dict) else None
                if isinstance(values, dict):
                    for member in ("name", "text"):
                        if isinstance(values.get(member), str):
                            self.pushed.add((op.get("entity_id"), values[member]))
        self.service.control("DELETE", "journal")

    def check(self, n):
        self.read_journal()
        records = {}
        for scope in SCOPES:
            dumps = []
            for dev in self.devices:
                a = dev.call({"dump": scope})
                if not a["ok"]:
                    raise Failure("%s dump: %s" % (dev.name, a["error"]))
                dumps.append(self.normalised(a["value"]))
            for d, dev in zip(dumps, self.devices):
                if d["outbox"]:
                    raise Failure("round %d: %s %s: outbox rows stuck: %s" % (n, dev.name, scope, d["outbox"][:5]))
                if d["parked"] != ["0"]:
                    raise Failure("round %d: %s %s: parked rows: %s" % (n, dev.name, scope, d["parked"]))
            if dumps[0] != dumps[1]:
                for fam in dumps[0]:
                    if dumps[0][fam] != dumps[1][fam]:
                        a, b = set(dumps[0][fam]), set(dumps[1][fam])
                        first = sorted(a ^ b)[0]
                        raise Failure("round %d: %s %s differ: only a %s; only b %s" %
                                      (n, scope, fam, sorted(a - b)[:4], sorted(b - a)[:4]),
                                      (fam, first.split(" ", 1)[0]))
            self.check_service(n, scope, dumps[0])
            self.check_ledger(n, scope, self.live(dumps[0], ("collections", "requests", "schema_items")))
            records.update(self.live(dumps[0], ("extension_documents",)))
        self.check_ledger(n, "records", records)

    @staticmethod
    def normalised(dump):
        """Rows with their data members sorted: a pulled row keeps the service's member order, a row written
        here its own. A pulled extension record also carries its own id in its data, one written here not."""
        for fam, rows in dump.items():
            if fam in ("outbox", "parked"):
                continue
            out = []
            for row in rows:
                at = row.find("{")
                if at < 0:
                    out.append(row)
                    continue
                head, data = row[:at], json.loads(row[at:])
                if fam == "extension_documents" and isinstance(data, dict) and data.get("id") == head.split(" ", 1)[0]:
                    del data["id"]
                out.append(head + json.dumps(data, sort_keys=True, separators=(",", ":")))
            dump[fam] = out
        return dump

    def live(self, dump, families=("collections", "requests", "extension_documents")):
        out = {}
        for fam in families:
            for row in dump[fam]:
                eid = row.split(" ", 1)[0]
                data = json.loads(row[row.index("{"):])
                out[(fam, eid)] = data.get("text") if fam == "extension_documents" else data.get("name")
        return out

    def check_service(self, n, scope, dump):
        state = self.service.control("GET", "state?scope=" + scope)
        ents = state.get("entities") or []
        on_service = {(e["entity_type"], e["entity_id"]) for e in ents
                      if not e.get("deleted") and e["entity_type"] in ("collections", "requests", "extension_documents")}
        local = set(self.live(dump))
        if on_service != local:
            raise Failure("round %d: %s: devices and service disagree: only devices %s; only service %s" %
                          (n, scope, sorted(local - on_service)[:4], sorted(on_service - local)[:4]),
                          sorted(local ^ on_service)[0])

    def check_ledger(self, n, scope, live):
        history = {}
        for ev in self.ledger.events:
            if ev[2] == scope:
                history.setdefault((ev[3], ev[4]), []).append(ev)
        for key, evs in history.items():
            last = evs[-1]
            sets = [e for e in evs if e[5] == "set"]
            if key not in live:
                folder = ("collections", self.parent.get(key[1]))
                if key[0] == "requests" and not any(e[5] == "delete" for e in evs) and \
                        any(e[5] == "delete" for e in history.get(folder, [])):
                    # Made in a collection that the other device deleted meanwhile: it goes with it.
                    self.with_collection.add((scope, key))
                    continue
                if not any(e[5] == "delete" for e in evs):
                    raise Failure("round %d: %s %s vanished without a delete; history %s" % (n, scope, key, evs), key)
                continue
            final = live[key]
            if final is None and any(e[5] == "delete" for e in evs):
                # A delete raced by a move or reorder on the other device: the later write brings the row
                # back on the service with only the members it set. Counted and reported, not a divergence.
                self.husks.add((scope, key))
                continue
            moved = any(e[5] == "move" for e in evs)
            if last[5] == "delete" and not moved and not any(e[5] == "set" and e[1] != last[1] and abs(e[0] - last[0]) <= TIE_MS
                                               for e in evs):
                raise Failure("round %d: %s %s deleted last but live (%r); history %s" % (n, scope, key, final, evs), key)
            if sets and (key[1], final) not in self.pushed:
                raise Failure("round %d: %s %s holds %r, which no push carried" % (n, scope, key, final), key)
            # Every other value either reached the service and lost there (the journal has it) or was
            # replaced on its own device before it was pushed.
            for i, e in enumerate(evs):
                if e[5] == "set" and e[6] != final and (key[1], e[6]) not in self.pushed and \
                        not any(later[1] == e[1] for later in evs[i + 1:]):
                    raise Failure("round %d: %s %s: the write %r of %s never reached the service; history %s" %
                                  (n, scope, key, e[6], e[1], evs[-6:]), key)
            if sets and final != sets[-1][6]:
                # Lost only to a write that happened at about the same time on the other device.
                tied = [e for e in sets if abs(e[0] - sets[-1][0]) <= TIE_MS]
                if final not in [e[6] for e in tied]:
                    raise Failure("round %d: %s %s holds %r, latest write %r; history %s" %
                                  (n, scope, key, final, sets[-1][6], evs[-6:]), key)

    def run(self):
        for n in range(1, self.args.rounds + 1):
            self.round(n)
            self.rounds_done = n
            if self.verbose or n % 50 == 0:
                print("round %d ok" % n, flush=True)

    ROW_SQL = {
        "extension_documents": "SELECT workspace_id || ' v' || version || ' seq' || IFNULL(server_seq, '-') || ' at ' || "
                               "updated_at || (CASE deleted WHEN 1 THEN ' deleted ' ELSE ' ' END) || data "
                               "FROM extension_documents WHERE id = ?1",
    }

    def explain(self, entity):
        """The entity's history on both devices and the service, and where each holds it now."""
        fam, eid = entity
        try:
            self.read_journal()
        except (OSError, Failure):
            pass
        evs = [e for e in self.ledger.events if e[3] == fam and e[4] == eid]
        print("history of %s %s (ms, device: step):" % (fam, eid))
        for line in self.story.lines(eid, evs):
            print(line)
        table = fam if fam != "schema_items" else "schema_items"
        row_sql = self.ROW_SQL.get(fam, "SELECT workspace_id || ' v' || version || ' seq' || IFNULL(server_seq, '-') || "
                                        "' at ' || updated_at || (CASE deleted WHEN 1 THEN ' deleted ' ELSE ' ' END) "
                                        "|| data FROM " + table + " WHERE id = ?1")
        queries = [("row", row_sql),
                   ("outbox", "SELECT workspace_id || ' #' || seq || ' ' || op || ' base v' || IFNULL(base_version, '-') "
                              "|| ' at ' || created_at || ' ' || fields FROM outbox WHERE entity_id = ?1 ORDER BY seq"),
                   ("parked", "SELECT workspace_id || ' #' || seq || ' ' || op || ' ' || reason FROM outbox_parked "
                              "WHERE entity_id = ?1 ORDER BY seq"),
                   ("stashed", "SELECT workspace_id || ' ' || change FROM scope_takeover_stash WHERE entity_id = ?1")]
        for dev in self.devices:
            for name, sql in queries:
                try:
                    a = dev.call({"query": sql, "arg": eid}, timeout=10)
                except Failure as e:
                    print("  %s %s: %s" % (dev.name, name, e))
                    break
                if a["ok"] and a["value"]:
                    print("  now on %s, %s: %s" % (dev.name, name, "; ".join(a["value"])))
        for scope in SCOPES:
            try:
                ents = self.service.control("GET", "state?scope=" + scope).get("entities") or []
            except OSError:
                break
            for e in ents:
                if e.get("entity_id") == eid:
                    print("  now on the service, %s: v%s seq%s at %s %s" % (
                        scope, e.get("version"), e.get("server_seq"), e.get("updated_at"),
                        "deleted" if e.get("deleted") else json.dumps(e.get("data"), sort_keys=True)))

    def report(self):
        kills = sum(d.kills for d in self.devices)
        print("rounds %d, edits %d, moves %s, faults %s, kills %d, refused CAS writes %d, rows revived bare %d, "
              "requests gone with their collection %d" %
              (self.rounds_done, len(self.ledger.events), json.dumps(self.moves, sort_keys=True),
               json.dumps(self.faults, sort_keys=True), kills, self.cas_refused, len(self.husks),
               len(self.with_collection)), flush=True)

    def close(self):
        for d in self.devices:
            d.stop()
        self.service.stop()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--device", required=True)
    p.add_argument("--rounds", type=int, default=int(os.environ.get("SOAK_ROUNDS", "200")))
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--no-kills", action="store_true")
    p.add_argument("--verbose", action="store_true")
    p.add_argument("--keep", action="store_true", help="keep the devices' folders")
    args = p.parse_args()
    # A stop request still stops the devices and the service.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 31)
    print("seed %d" % args.seed, flush=True)
    work = tempfile.mkdtemp(prefix="quorvy-soak-")
    soak = None
    ok = False
    try:
        soak = Soak(args, work)
        soak.run()
        ok = True
    except Failure as e:
        print("FAILED (seed %d): %s" % (args.seed, e), flush=True)
        if soak and e.entity:
            soak.explain(e.entity)
    finally:
        if soak:
            soak.report()
            soak.close()
        if ok and not args.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("device folders kept in " + work, flush=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
