#!/usr/bin/python3
"""Stand-in for the account's sync service, on 127.0.0.1 (standard library only).

Usage: sync_service.py PORT [--tls CERT KEY] [--token TOKEN=USER]...

Speaks the sync wire format (push, pull, bootstrap, stale, meta, team access,
area bootstrap) with the deterministic merge model described in README.md,
keeps a journal of every request, and plays scripted faults. Everything under
/_control/ drives the service from tests and needs no headers.
"""
import copy
import json
import ssl
import sys
import threading
import time
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, unquote, urlsplit

KNOWN_TYPES = {"workspaces", "collections", "requests", "environments", "variable_scopes", "schema_nodes",
               "extension_documents", "vault_records"}

LOCK = threading.RLock()


def fresh_config():
    return {
        "page_size": 100,              # changes per pull page
        "skew_threshold_ms": 60000,    # |client_now_ms - server now| above this is reported and corrected
        "clock_offset_ms": 0,          # the service's clock = wall clock + offset
        "atomic_supported": True,      # False: "atomic" is ignored and atomic_rejected is never sent
        "read_only_scopes": [],        # scope keys whose pushes are refused with error "read_only"
        "passkey_records": None,       # vault pulls carry this member when not None
        "vault_epoch": 1,              # key epoch of the stale list
    }


STATE = {}


def reset_state():
    with LOCK:
        STATE.clear()
        STATE.update({
            "config": fresh_config(),
            "tokens": {},         # token -> user id
            "revoked": set(),     # client ids answered 401 device_revoked
            "scopes": {},         # scope key -> {"head": int, "entities": {(type, id): entity}}
            "teams": {},          # team id -> {"members": {user: role}, "areas": {area: [users]}, "access_rev": n}
            "workspaces": {},     # server workspace id -> {"uid": text, "name": text}
            "journal": [],
            "faults": [],
        })


reset_state()


def now_ms():
    return int(time.time() * 1000) + STATE["config"]["clock_offset_ms"]


def scope(key):
    s = STATE["scopes"].get(key)
    if s is None:
        s = {"head": 0, "entities": {}}
        STATE["scopes"][key] = s
    return s


def change_of(entity, with_area):
    c = {"entity_type": entity["entity_type"], "entity_id": entity["entity_id"], "data": entity["data"],
         "deleted": entity["deleted"], "version": entity["version"], "server_seq": entity["server_seq"],
         "updated_at": entity["updated_at"]}
    if with_area and entity["entity_type"] == "extension_documents":
        c["access_area_id"] = entity.get("access_area_id")
    return c


def apply_set_unset(data, fields):
    data = dict(data) if isinstance(data, dict) else {}
    if isinstance(fields, dict):
        for k, v in (fields.get("set") or {}).items():
            data[k] = v
        for k in fields.get("unset") or []:
            data.pop(k, None)
    return data


def merge_op(sc, op, key, skew):
    """Decides one op against the scope's copy (changed in place); answers its result."""
    etype, eid, kind = op.get("entity_type"), op.get("entity_id"), op.get("op")
    result = {"entity_id": eid}
    if etype not in KNOWN_TYPES or not isinstance(eid, str) or kind not in ("upsert", "delete"):
        result.update(status="error", error="unknown entity type or op")
        return result
    if key in STATE["config"]["read_only_scopes"]:
        result.update(status="error", error="read_only")
        return result
    updated_at = op.get("updated_at") if isinstance(op.get("updated_at"), int) else 0
    if skew is not None:
        updated_at -= skew
    base = op.get("base_version")
    fields = op.get("fields")
    ent = sc["entities"].get((etype, eid))
    merged = {}
    if ent is None:
        ent = {"entity_type": etype, "entity_id": eid, "data": None, "deleted": False, "version": 0,
               "server_seq": 0, "updated_at": 0, "field_times": {}}
        fresh = True
    else:
        fresh = False
    conflict = not fresh and base != ent["version"]
    if kind == "delete":
        ent["deleted"] = True
        ent["data"] = None
        ent["field_times"] = {}
    else:
        if ent["deleted"] and conflict and updated_at < ent["updated_at"]:
            result.update(status="error", error="deleted")
            return result
        data = ent["data"] if isinstance(ent["data"], dict) and not ent["deleted"] else {}
        incoming = (fields or {}).get("set") or {} if isinstance(fields, dict) else {}
        new = dict(data)
        times = ent["field_times"] if not ent["deleted"] else {}
        for k, v in incoming.items():
            if conflict and times.get(k, 0) > updated_at and k in data:
                if data[k] != v:
                    merged[k] = data[k]
                continue
            new[k] = v
            times[k] = updated_at
        for k in (fields.get("unset") or []) if isinstance(fields, dict) else []:
            if conflict and times.get(k, 0) > updated_at:
                continue
            new.pop(k, None)
            times.pop(k, None)
        ent["data"] = new
        ent["field_times"] = times
        ent["deleted"] = False
    sc["head"] += 1
    ent["version"] += 1
    ent["server_seq"] = sc["head"]
    ent["updated_at"] = max(ent["updated_at"], updated_at) if conflict else updated_at
    sc["entities"][(etype, eid)] = ent
    result.update(status="ok", version=ent["version"], server_seq=ent["server_seq"])
    if merged:
        result["merged_fields"] = merged
    if skew is not None:
        result["clock_skew_ms"] = skew
    return result


class Refusal(Exception):
    def __init__(self, status, body):
        super().__init__(status)
        self.status = status
        self.body = body


def user_of(headers):
    auth = headers.get("Authorization", "")
    token = auth[len("Bearer "):] if auth.startswith("Bearer ") else None
    user = STATE["tokens"].get(token) if token else None
    if headers.get("X-Client-Id") in STATE["revoked"]:
        raise Refusal(401, {"error": "device_revoked"})
    if user is None:
        raise Refusal(401, {"error": "unauthorized"})
    return user


def team_role(team_id, user):
    team = STATE["teams"].get(team_id)
    if team is None or user not in team["members"]:
        raise Refusal(403, {"error": "not_a_member"})
    return team, team["members"][user]


def visible_areas(team, user):
    return sorted(int(a) for a, users in team["areas"].items() if user in users)


def route(method, parts):
    """Maps a path to (route name, scope kind, id, rest)."""
    if len(parts) >= 3 and parts[0] == "sync" and parts[1] in ("personal", "vault") and len(parts) == 3:
        return parts[2], parts[1], None, None
    if len(parts) == 4 and parts[:2] == ["sync", "team"]:
        return parts[3], "team", parts[2], None
    if len(parts) == 6 and parts[:2] == ["sync", "team"] and parts[3] == "areas" and parts[5] == "bootstrap":
        return "area_bootstrap", "team", parts[2], parts[4]
    if len(parts) == 4 and parts[0] == "workspaces" and parts[2] == "sync":
        return parts[3], "workspace", parts[1], None
    if len(parts) == 3 and parts[0] == "teams" and parts[2] == "access":
        return "access", "team", parts[1], None
    return None, None, None, None


def serve(method, path, query, headers, body):
    """One sync call; answers (status, JSON body)."""
    parts = [unquote(p) for p in path.strip("/").split("/")] if path.strip("/") else []
    name, kind, sid, extra = route(method, parts)
    expected_method = "POST" if name == "push" else "GET"
    if name not in ("push", "pull", "bootstrap", "stale", "meta", "access", "area_bootstrap"):
        raise Refusal(404, {"error": "no such route"})
    if method != expected_method:
        raise Refusal(405, {"error": "method not allowed"})
    for h in ("Authorization", "X-Client-Id", "Accept"):
        if not headers.get(h):
            raise Refusal(400, {"error": "missing_header", "header": h})
    if "application/json" not in headers.get("Accept", ""):
        raise Refusal(400, {"error": "bad_header", "header": "Accept"})
    if kind == "vault" and headers.get("X-Quorvy-Vault-Format") != "2":
        raise Refusal(400, {"error": "missing_header", "header": "X-Quorvy-Vault-Format"})
    user = user_of(headers)
    role = "member"
    team = None
    if kind == "personal":
        key = "personal:" + user
    elif kind == "vault":
        key = "vault:" + user
    elif kind == "team":
        team, role = team_role(sid, user)
        key = "team:" + sid
    else:
        key = "workspace:" + sid
        STATE["workspaces"].setdefault(sid, {"uid": "uid-" + sid, "name": ""})
    sc = scope(key)
    if name in ("stale", "meta") and kind != "vault":
        raise Refusal(404, {"error": "no such route"})
    if name == "bootstrap" and kind != "workspace":
        raise Refusal(404, {"error": "no such route"})

    if name == "push":
        if not headers.get("Content-Type", "").startswith("application/json"):
            raise Refusal(400, {"error": "bad_content_type"})
        try:
            req = json.loads(body.decode("utf-8"))
        except Exception:
            raise Refusal(400, {"error": "bad_json"})
        if not isinstance(req, dict) or not isinstance(req.get("ops"), list) or not isinstance(
                req.get("client_id"), str):
            raise Refusal(400, {"error": "bad_request"})
        if req["client_id"] != headers.get("X-Client-Id"):
            raise Refusal(400, {"error": "client_id_mismatch"})
        atomic = req.get("atomic") is True and STATE["config"]["atomic_supported"]
        read_only = role == "viewer"
        return 200, push(key, sc, req["ops"], atomic, read_only)
    if name == "pull":
        since_text = query.get("since")
        try:
            since = int(since_text)
        except (TypeError, ValueError):
            raise Refusal(400, {"error": "bad_since"})
        return 200, pull(kind, sc, since, team, user)
    if name == "bootstrap":
        ws = STATE["workspaces"][sid]
        out = {"workspace": {"id": ws["uid"], "name": ws["name"]}, "max_seq": sc["head"]}
        fams = ["collections", "requests", "environments", "variable_scopes", "schema_nodes",
                "extension_documents"]
        for f in fams:
            out[f] = [change_of(e, False) for e in sorted(sc["entities"].values(), key=lambda e: e["server_seq"])
                      if e["entity_type"] == f and not e["deleted"]]
        for e in sc["entities"].values():
            if e["entity_type"] == "workspaces" and isinstance(e["data"], dict) and isinstance(
                    e["data"].get("name"), str):
                out["workspace"]["name"] = e["data"]["name"]
        return 200, out
    if name == "stale":
        limit = int(query.get("limit", "100"))
        epoch = STATE["config"]["vault_epoch"]
        rows = []
        for e in sorted(sc["entities"].values(), key=lambda e: e["server_seq"]):
            d = e["data"] if isinstance(e["data"], dict) else {}
            if e["entity_type"] == "vault_records" and not e["deleted"] and e["entity_id"] != "__meta__" and \
                    isinstance(d.get("key_epoch"), int) and d["key_epoch"] < epoch:
                row = {"uid": e["entity_id"], "payload": d.get("payload"), "version": e["version"],
                       "key_epoch": d["key_epoch"]}
                if isinstance(d.get("vault_id"), str):
                    row["vault_id"] = d["vault_id"]
                rows.append(row)
        return 200, {"epoch": epoch, "rows": rows[:limit]}
    if name == "meta":
        e = sc["entities"].get(("vault_records", "__meta__"))
        if e is None or e["deleted"]:
            return 200, {"found": False}
        d = e["data"] if isinstance(e["data"], dict) else {}
        return 200, {"found": True, "vault_id": d.get("vault_id", ""), "payload": d.get("payload", ""),
                     "version": e["version"], "server_seq": e["server_seq"]}
    if name == "access":
        return 200, {"access_rev": team["access_rev"], "areas": [{"id": a} for a in visible_areas(team, user)]}
    if name == "area_bootstrap":
        try:
            area = int(extra)
            after = int(query.get("after", "0"))
            limit = int(query.get("limit", "1000"))
        except ValueError:
            raise Refusal(400, {"error": "bad_query"})
        if area not in visible_areas(team, user):
            raise Refusal(404, {"error": "no_such_area"})
        rows = [e for e in sorted(sc["entities"].values(), key=lambda e: e["server_seq"])
                if e["entity_type"] == "extension_documents" and e.get("access_area_id") == area
                and e["server_seq"] > after]
        page = rows[:limit]
        out = {"extension_documents": [change_of(e, True) for e in page]}
        if len(rows) > limit:
            out["next"] = page[-1]["server_seq"]
        return 200, out
    raise Refusal(404, {"error": "no such route"})


def push(key, sc, ops, atomic, read_only):
    skew = None
    results = []
    if read_only:
        results = [{"entity_id": op.get("entity_id"), "status": "error", "error": "read_only"} for op in ops]
        out = {"results": results, "max_seq": sc["head"]}
        if atomic:
            out["atomic_rejected"] = True
        return out
    if atomic:
        trial = copy.deepcopy(sc)
        for op in ops:
            results.append(merge_op(trial, op, key, op_skew(op)))
        if all(r["status"] == "ok" for r in results):
            sc.clear()
            sc.update(trial)
            return {"results": results, "max_seq": sc["head"], "atomic_rejected": False}
        refused = [{"entity_id": r["entity_id"], "status": "error",
                    "error": r.get("error") if r["status"] != "ok" else "atomic_batch_rejected"} for r in results]
        return {"results": refused, "max_seq": sc["head"], "atomic_rejected": True}
    for op in ops:
        skew = op_skew(op)
        results.append(merge_op(sc, op, key, skew))
    return {"results": results, "max_seq": sc["head"]}


def op_skew(op):
    client_now = op.get("client_now_ms")
    if not isinstance(client_now, int):
        return None
    skew = client_now - now_ms()
    return skew if abs(skew) > STATE["config"]["skew_threshold_ms"] else None


def pull(kind, sc, since, team, user):
    rows = [e for e in sorted(sc["entities"].values(), key=lambda e: e["server_seq"]) if e["server_seq"] > since]
    size = STATE["config"]["page_size"]
    page = rows[:size]
    changes = []
    visible = visible_areas(team, user) if team is not None else []
    for e in page:
        c = change_of(e, kind == "team")
        area = e.get("access_area_id")
        if kind == "team" and e["entity_type"] == "extension_documents" and area is not None and \
                area not in visible:
            c = {"entity_type": e["entity_type"], "entity_id": e["entity_id"], "data": None, "deleted": True,
                 "version": e["version"], "server_seq": e["server_seq"], "updated_at": e["updated_at"],
                 "access_area_id": area, "access_lost": True}
        changes.append(c)
    out = {"changes": changes, "max_seq": sc["head"], "has_more": len(rows) > size}
    if kind == "vault" and STATE["config"]["passkey_records"] is not None:
        out["passkey_records"] = STATE["config"]["passkey_records"]
    if kind == "team":
        out["access_rev"] = team["access_rev"]
    return out


# ---- control routes ----

def control(method, path, query, body):
    doc = json.loads(body.decode("utf-8")) if body else {}
    name = path[len("/_control/"):]
    if name == "reset":
        reset_state()
        return {}
    if name == "journal":
        if method == "DELETE":
            STATE["journal"].clear()
            return {}
        return {"journal": STATE["journal"]}
    if name == "config":
        STATE["config"].update(doc)
        return STATE["config"]
    if name == "token":
        STATE["tokens"][doc["token"]] = doc["user_id"]
        return {}
    if name == "revoke":
        STATE["revoked"].add(doc["client_id"])
        return {}
    if name == "faults":
        if method == "DELETE":
            STATE["faults"].clear()
        else:
            for f in doc.get("faults", []):
                f.setdefault("times", 1)
                STATE["faults"].append(f)
        return {"faults": STATE["faults"]}
    if name == "team":
        t = STATE["teams"].setdefault(doc["team_id"], {"members": {}, "areas": {}, "access_rev": 1})
        for k in ("members", "areas", "access_rev"):
            if k in doc:
                t[k] = doc[k]
        return t
    if name == "workspace":
        STATE["workspaces"][doc["id"]] = {"uid": doc.get("uid", "uid-" + doc["id"]), "name": doc.get("name", "")}
        return STATE["workspaces"][doc["id"]]
    if name == "assign":
        # Puts an extension record into an access area (or none) as a new change.
        sc = scope(doc["scope"])
        e = sc["entities"][(doc.get("entity_type", "extension_documents"), doc["entity_id"])]
        e["access_area_id"] = doc.get("area")
        sc["head"] += 1
        e["server_seq"] = sc["head"]
        e["version"] += 1
        return change_of(e, True)
    if name == "inject":
        # Stores one change as given (any entity type) with the next order number.
        sc = scope(doc["scope"])
        c = doc["change"]
        sc["head"] += 1
        e = {"entity_type": c.get("entity_type"), "entity_id": c.get("entity_id"), "data": c.get("data"),
             "deleted": bool(c.get("deleted", False)), "version": c.get("version", 1),
             "server_seq": c.get("server_seq", sc["head"]), "updated_at": c.get("updated_at", 0),
             "field_times": {}, "access_area_id": c.get("access_area_id")}
        sc["head"] = max(sc["head"], e["server_seq"]) if isinstance(e["server_seq"], int) else sc["head"]
        sc["entities"][(e["entity_type"], e["entity_id"])] = e
        return change_of(e, True)
    if name == "state":
        sc = scope(query["scope"])
        return {"head": sc["head"], "entities": [change_of(e, True) for e in
                                                 sorted(sc["entities"].values(), key=lambda e: e["server_seq"])]}
    raise Refusal(404, {"error": "no such control route"})


def take_fault(method, route_name):
    for f in STATE["faults"]:
        m = f.get("match", {})
        if m.get("route") not in (None, route_name) or m.get("method") not in (None, method):
            continue
        f["times"] -= 1
        if f["times"] <= 0:
            STATE["faults"].remove(f)
        return f
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("sync_service: " + (fmt % args) + "\n")

    def handle_any(self):
        split = urlsplit(self.path)
        query = dict(parse_qsl(split.query, keep_blank_values=True))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if split.path.startswith("/_control/"):
            with LOCK:
                try:
                    self.answer(200, json.dumps(control(self.command, split.path, query, body)).encode())
                except Refusal as r:
                    self.answer(r.status, json.dumps(r.body).encode())
            return
        parts = [unquote(p) for p in split.path.strip("/").split("/")]
        route_name = route(self.command, parts)[0] or "unknown"
        with LOCK:
            try:
                parsed_body = json.loads(body.decode("utf-8")) if body else None
            except Exception:
                parsed_body = body.decode("latin-1")
            entry = {"at": int(time.time() * 1000), "method": self.command, "path": split.path, "route": route_name,
                     "query": parse_qsl(split.query, keep_blank_values=True),
                     "headers": {k: v for k, v in self.headers.items()}, "body": parsed_body}
            STATE["journal"].append(entry)
            fault = take_fault(self.command, route_name)
            replaces = fault is not None and any(k in fault for k in ("status", "drop", "body", "invalid_json",
                                                                       "json", "truncate"))
            status, doc = 200, None
            if not replaces or fault.get("apply", False):
                try:
                    status, doc = serve(self.command, split.path, query, self.headers, body)
                except Refusal as r:
                    status, doc = r.status, r.body
            entry["status"] = fault.get("status", status) if fault else status
            entry["fault"] = fault is not None
            if fault is not None:
                entry["fault_kind"] = {k: v for k, v in fault.items() if k not in ("match", "times")}
            if doc is not None:
                entry["answer"] = copy.deepcopy(doc)
        self.play(fault, status, doc)

    def play(self, fault, status, doc):
        out_headers = {}
        if fault:
            if fault.get("delay_ms"):
                time.sleep(fault["delay_ms"] / 1000.0)
            if fault.get("drop"):
                self.close_connection = True
                try:
                    self.connection.shutdown(2)
                except OSError:
                    pass
                return
            if "results_limit" in fault and isinstance(doc, dict) and "results" in doc:
                doc = dict(doc, results=doc["results"][:fault["results_limit"]])
            if "status" in fault:
                status = fault["status"]
                doc = fault.get("json", {"error": "scripted"})
            elif "json" in fault:
                doc = fault["json"]
            out_headers = fault.get("headers", {})
            missing = 64 if fault.get("truncate") else 0
            if "body" in fault:
                raw = fault["body"].encode("latin-1" if fault.get("body_latin1") else "utf-8")
                self.answer(status, raw, out_headers, fault.get("content_type",
                                                                                            "text/plain"), missing)
                return
            if fault.get("invalid_json"):
                self.answer(status, b"{\"results\": [", out_headers, missing=missing)
                return
            self.answer(status, json.dumps(doc).encode("utf-8"), out_headers, missing=missing)
            return
        self.answer(status, json.dumps(doc).encode("utf-8"), out_headers)

    def answer(self, status, payload, headers=None, content_type="application/json", missing=0):
        """Sends the answer; with `missing`, the head announces that many more
        bytes than are sent and the connection closes after the payload."""
        try:
            self.send_response(status, HTTPStatus(status).phrase if status in HTTPStatus._value2member_map_ else "")
        except ValueError:
            self.send_response(status, "")
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(payload) + missing))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(payload)
        if missing:
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass

    do_GET = handle_any
    do_POST = handle_any
    do_PUT = handle_any
    do_DELETE = handle_any


def main():
    args = sys.argv[1:]
    port = int(args.pop(0))
    tls = None
    while args:
        a = args.pop(0)
        if a == "--tls":
            tls = (args.pop(0), args.pop(0))
        elif a == "--token":
            token, user = args.pop(0).split("=", 1)
            STATE["tokens"][token] = user
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    if tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(tls[0], tls[1])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
