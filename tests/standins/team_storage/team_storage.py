#!/usr/bin/python3
"""Stand-in for the team storage service, on 127.0.0.1 (standard library only).

Usage: team_storage.py PORT DATA_DIR [--tls CERT KEY] [--token TOKEN=USER]...

Speaks the team storage file API (uploads, part addresses, completion, abort,
download access, the change feed, folders, node updates, trash and share
links) and serves its own pre-signed part and download addresses. It never
decrypts: objects are stored and served as the client sent them. Everything
under /_control/ drives the service from tests and needs no headers. See
README.md for the routes, the control API and the scripted faults.
"""
import base64
import hashlib
import hmac
import json
import os
import secrets
import shutil
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

LOCK = threading.RLock()
# Requests that have begun their answer but not yet written their journal
# entry; a journal read waits for them, since the client may already hold
# the answer. Each takes its place in the journal when its answer begins, so
# the journal keeps the order the client saw.
UNJOURNALED = 0
JOURNALED = threading.Condition(LOCK)
SIGNING_KEY = secrets.token_bytes(32)
DATA = None  # the data folder (objects and upload parts)
KEY_ALG = "A256GCM-STREAM-v1"


def fresh_config():
    return {
        "url_expires_in": 3600,   # lifetime of pre-signed addresses, seconds
        "part_size": None,        # part size the service assigns (None: the one asked for)
        "initial_parts": 100,     # part addresses in the start answer
        "feed_floor": 0,          # a cursor below this answers "reset"
    }


STATE = {}


def reset_state():
    with LOCK:
        STATE.clear()
        STATE.update({
            "config": fresh_config(),
            "tokens": {},       # token -> user id
            "teams": {},        # team id -> team (see new_team)
            "uploads": {},      # upload id -> upload
            "versions": {},     # version id -> version record
            "links": {},        # public id -> {"team_id", "node_id"}
            "journal": [],
            "faults": [],
            "last_key": None,
        })
    if DATA:
        shutil.rmtree(os.path.join(DATA, "objects"), ignore_errors=True)
        shutil.rmtree(os.path.join(DATA, "uploads"), ignore_errors=True)
        os.makedirs(os.path.join(DATA, "objects"), exist_ok=True)
        os.makedirs(os.path.join(DATA, "uploads"), exist_ok=True)


def new_team(team_id):
    return {"id": team_id, "members": set(), "nodes": {}, "feed": [], "seq": 0, "access_rev": 1,
            "lost": {}}  # lost: user -> set of node ids out of that user's sight


def new_id(prefix):
    return prefix + "_" + secrets.token_hex(8)


def b64(data):
    return base64.b64encode(data).decode()


def join_parts(parts, target):
    """Writes the parts one after another into target; the first becomes it, the
    others are appended by the kernel (no copy through the service)."""
    os.replace(parts[0], target)
    with open(target, "r+b") as out:  # copy_file_range refuses a file opened to append
        at = os.path.getsize(target)
        for p in parts[1:]:
            with open(p, "rb") as part:
                left = os.fstat(part.fileno()).st_size
                offset = 0
                while left > 0:
                    n = os.copy_file_range(part.fileno(), out.fileno(), left, offset, at)
                    if n == 0:
                        raise OSError("the part %s ended early" % p)
                    offset += n
                    at += n
                    left -= n


def sign(path, exp):
    return hmac.new(SIGNING_KEY, ("%s|%d" % (path, exp)).encode(), hashlib.sha256).hexdigest()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("team_storage: " + (fmt % args) + "\n")

    # ---- plumbing ----

    def base(self):
        scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
        return "%s://127.0.0.1:%d" % (scheme, self.server.server_address[1])

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send_json(self, status, value, headers=None):
        body = json.dumps(value).encode()
        self.send_bytes(status, body, "application/json", headers)

    def answering(self):
        global UNJOURNALED
        if self.journals and not self.unjournaled:
            with LOCK:
                UNJOURNALED += 1
                self.slot = {}
                STATE["journal"].append(self.slot)
            self.unjournaled = True

    def journaled(self):
        global UNJOURNALED
        if self.unjournaled:
            with LOCK:
                # A place no entry filled (an answer that is not journaled).
                if not self.slot:
                    STATE["journal"][:] = [e for e in STATE["journal"] if e is not self.slot]
                self.slot = None
                UNJOURNALED -= 1
                JOURNALED.notify_all()
            self.unjournaled = False

    def send_bytes(self, status, body, content_type="application/json", headers=None):
        self.answering()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)
        self.answered = status

    def drop(self):
        self.answering()
        self.close_connection = True
        self.answered = "dropped"
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def take_fault(self, route):
        with LOCK:
            for f in STATE["faults"]:
                m = f.get("match", {})
                if m.get("route") not in (None, route):
                    continue
                if m.get("method") not in (None, self.command):
                    continue
                if "part" in m and m["part"] != self.route_part:
                    continue
                f["times"] = f.get("times", 1) - 1
                if f["times"] <= 0:
                    STATE["faults"].remove(f)
                return f
        return None

    def journal(self, route, body_json=None, fault=None):
        entry = {"method": self.command, "path": self.path, "route": route,
                 "headers": {k: v for k, v in self.headers.items()}, "body": body_json,
                 "status": getattr(self, "answered", None), "fault": fault is not None}
        with LOCK:
            if self.slot is not None:
                self.slot.update(entry)
            else:
                STATE["journal"].append(entry)
        self.journaled()

    def play_replacing(self, fault):
        """Plays a fault that replaces the answer; True when it did."""
        if fault is None:
            return False
        if fault.get("drop"):
            self.drop()
            return True
        if "status" in fault:
            if "body" in fault:
                self.send_bytes(fault["status"], fault["body"].encode(), fault.get("content_type", "text/plain"),
                                fault.get("headers"))
            else:
                self.send_json(fault["status"], fault.get("json", {"error": "scripted"}), fault.get("headers"))
            return True
        if "json" in fault:
            self.send_json(200, fault["json"])
            return True
        if "body" in fault:
            self.send_bytes(200, fault["body"].encode(), fault.get("content_type", "application/json"))
            return True
        return False

    # ---- dispatch ----

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_PATCH(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def dispatch(self):
        self.answered = None
        self.route_part = None
        url = urlsplit(self.path)
        parts = [p for p in url.path.split("/") if p]
        query = dict(parse_qsl(url.query))
        self.journals = parts[:1] != ["_control"]
        self.unjournaled = False
        self.slot = None
        try:
            if parts[:1] == ["_control"]:
                return self.control(parts[1:], query)
            if parts[:1] == ["_storage"]:
                return self.storage(parts[1:], query)
            if len(parts) == 3 and parts[0] == "d" and parts[2] == "download" and self.command == "POST":
                return self.api("link", None, parts, query)
            if len(parts) >= 3 and parts[0] == "teams" and parts[2] == "storage":
                return self.api(None, parts[1], parts[3:], query)
            self.read_body()
            self.send_json(404, {"error": "no_route"})
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        finally:
            self.journaled()

    # ---- API ----

    def api_route(self, rest):
        m = self.command
        if rest == ["uploads"] and m == "POST":
            return "start"
        if len(rest) == 3 and rest[0] == "uploads" and rest[2] == "parts" and m == "POST":
            return "parts"
        if len(rest) == 3 and rest[0] == "uploads" and rest[2] == "complete" and m == "POST":
            return "complete"
        if len(rest) == 2 and rest[0] == "uploads" and m == "DELETE":
            return "abort"
        if rest == ["access"] and m == "POST":
            return "access"
        if rest == ["changes"] and m == "GET":
            return "changes"
        if rest == ["folders"] and m == "POST":
            return "folders"
        if len(rest) == 2 and rest[0] == "nodes" and m == "PATCH":
            return "update_node"
        if len(rest) == 2 and rest[0] == "nodes" and m == "DELETE":
            return "trash"
        return None

    def api(self, route, team_id, rest, query):
        raw = self.read_body()
        body = None
        if raw:
            try:
                body = json.loads(raw)
            except ValueError:
                body = None
        if route is None:
            route = self.api_route(rest)
        if route is None:
            self.send_json(404, {"error": "no_route"})
            return self.journal("unknown", body)
        fault = self.take_fault(route)
        if fault and fault.get("delay_ms"):
            time.sleep(fault["delay_ms"] / 1000.0)
        for header in ("Authorization", "X-Client-Id", "Accept"):
            if not self.headers.get(header):
                self.send_json(400, {"error": "missing_header", "header": header})
                return self.journal(route, body, fault)
        token = self.headers["Authorization"].removeprefix("Bearer ")
        with LOCK:
            user = STATE["tokens"].get(token)
        if user is None:
            self.send_json(401, {"error": "unauthorized"})
            return self.journal(route, body, fault)
        if fault and not fault.get("apply") and self.play_replacing(fault):
            return self.journal(route, body, fault)
        with LOCK:
            if route == "link":
                status, answer = self.link(user, rest[1])
            else:
                team = STATE["teams"].get(team_id)
                if team is None:
                    status, answer = 404, {"error": "team_not_found"}
                elif user not in team["members"]:
                    status, answer = 403, {"error": "not_a_member"}
                else:
                    handler = getattr(self, "api_" + route)
                    status, answer = handler(team, user, rest, query, body if isinstance(body, dict) else {})
            if route == "start" and status == 200:
                if fault and fault.get("reuse_key") and STATE["last_key"]:
                    answer["file_key"] = STATE["last_key"]
                    STATE["uploads"][answer["upload_id"]]["key"] = STATE["last_key"]
                STATE["last_key"] = answer["file_key"]
        if fault and fault.get("apply") and self.play_replacing(fault):
            return self.journal(route, body, fault)
        if status == 204:
            self.send_bytes(204, b"")
        else:
            self.send_json(status, answer)
        self.journal(route, body, fault)

    def signed(self, path):
        exp = int(time.time()) + int(STATE["config"]["url_expires_in"])
        return "%s%s?exp=%d&sig=%s" % (self.base(), path, exp, sign(path, exp))

    def visible(self, team, user, node):
        return node["id"] not in team["lost"].get(user, set())

    def permission(self, node, user):
        return node.get("permissions", {}).get(user, "edit")

    def wire_node(self, team, node, user):
        out = {"id": node["id"], "parent_id": node["parent_id"], "kind": node["kind"], "name": node["name"],
               "permission": self.permission(node, user)}
        v = STATE["versions"].get(node.get("current_version"))
        if v is not None:
            out["current_version"] = {"id": v["id"], "size": v["size"]}
        return out

    def feed(self, team, node_id):
        team["seq"] += 1
        team["feed"].append({"seq": team["seq"], "node_id": node_id})

    def name_taken(self, team, parent_id, name, but=None):
        return any(n["parent_id"] == parent_id and n["name"] == name and not n["deleted"] and n["id"] != but
                   for n in team["nodes"].values())

    def api_start(self, team, user, rest, query, body):
        for k in ("size", "plain_size", "chunk_size", "part_size"):
            if not isinstance(body.get(k), int) or body[k] < 0:
                return 400, {"error": "bad_request", "field": k}
        if body.get("key_alg") != KEY_ALG:
            return 400, {"error": "unsupported_key_alg"}
        if "node_id" in body:
            node = team["nodes"].get(body["node_id"])
            if node is None or node["deleted"] or node["kind"] != "file" or not self.visible(team, user, node):
                return 404, {"error": "not_found"}
            if self.permission(node, user) == "view":
                return 403, {"error": "read_only"}
            node_id, target = node["id"], {"node_id": node["id"], "base_version": body.get("base_version")}
        else:
            parent = body.get("parent_id")
            if parent is not None and parent not in team["nodes"]:
                return 404, {"error": "not_found"}
            if not isinstance(body.get("name"), str) or not body["name"]:
                return 400, {"error": "bad_request", "field": "name"}
            node_id, target = new_id("n"), {"parent_id": parent, "name": body["name"]}
        part_size = STATE["config"]["part_size"] or body["part_size"]
        if part_size <= 0:
            return 400, {"error": "bad_request", "field": "part_size"}
        part_count = max(-(-body["size"] // part_size), 1)
        upload_id, version_id = new_id("u"), new_id("v")
        key = secrets.token_bytes(32)
        STATE["uploads"][upload_id] = {
            "id": upload_id, "team_id": team["id"], "user": user, "node_id": node_id, "version_id": version_id,
            "target": target, "size": body["size"], "plain_size": body["plain_size"],
            "chunk_size": body["chunk_size"], "part_size": part_size, "part_count": part_count, "key": b64(key)}
        os.makedirs(os.path.join(DATA, "uploads", upload_id), exist_ok=True)
        first = range(1, min(part_count, STATE["config"]["initial_parts"]) + 1)
        return 200, {"upload_id": upload_id, "node_id": node_id, "version_id": version_id, "file_key": b64(key),
                     "key_alg": KEY_ALG, "part_size": part_size, "part_count": part_count,
                     "parts": [self.part_url(upload_id, n) for n in first],
                     "url_expires_in": STATE["config"]["url_expires_in"]}

    def part_url(self, upload_id, n):
        return {"part_number": n, "url": self.signed("/_storage/parts/%s/%d" % (upload_id, n))}

    def upload_of(self, team, user, upload_id):
        up = STATE["uploads"].get(upload_id)
        if up is None or up["team_id"] != team["id"] or up["user"] != user:
            return None
        return up

    def api_parts(self, team, user, rest, query, body):
        up = self.upload_of(team, user, rest[1])
        if up is None:
            return 404, {"error": "not_found"}
        nums = body.get("part_numbers")
        if not isinstance(nums, list) or not all(isinstance(n, int) for n in nums):
            return 400, {"error": "bad_request"}
        return 200, {"parts": [self.part_url(up["id"], n) for n in nums if 1 <= n <= up["part_count"]],
                     "url_expires_in": STATE["config"]["url_expires_in"]}

    def api_complete(self, team, user, rest, query, body):
        up = self.upload_of(team, user, rest[1])
        if up is None:
            return 404, {"error": "not_found"}
        folder = os.path.join(DATA, "uploads", up["id"])
        sizes = []
        for n in range(1, up["part_count"] + 1):
            p = os.path.join(folder, str(n))
            if not os.path.exists(p):
                return 400, {"error": "missing_parts"}
            sizes.append(os.path.getsize(p))
        if sum(sizes) != up["size"]:
            return 400, {"error": "size_mismatch"}
        copy = "name" in body
        target = up["target"]
        if copy:
            parent = body.get("parent_id")
            if parent is not None and parent not in team["nodes"]:
                return 404, {"error": "not_found"}
            if self.name_taken(team, parent, body["name"]):
                return 409, {"error": "name_taken"}
            node = {"id": new_id("n"), "parent_id": parent, "name": body["name"], "kind": "file",
                    "deleted": False, "current_version": None}
            team["nodes"][node["id"]] = node
        elif "node_id" in target:
            node = team["nodes"].get(target["node_id"])
            if node is None or node["deleted"]:
                return 404, {"error": "not_found"}
            if node["current_version"] != target["base_version"]:
                return 409, {"error": "conflict", "current_version_id": node["current_version"]}
        else:
            if self.name_taken(team, target["parent_id"], target["name"]):
                return 409, {"error": "name_taken"}
            node = {"id": up["node_id"], "parent_id": target["parent_id"], "name": target["name"], "kind": "file",
                    "deleted": False, "current_version": None}
            team["nodes"][node["id"]] = node
        join_parts([os.path.join(folder, str(n)) for n in range(1, up["part_count"] + 1)],
                   os.path.join(DATA, "objects", up["version_id"]))
        shutil.rmtree(folder, ignore_errors=True)
        STATE["versions"][up["version_id"]] = {
            "id": up["version_id"], "node_id": node["id"], "team_id": team["id"], "size": up["plain_size"],
            "cipher_size": up["size"], "chunk_size": up["chunk_size"], "file_key": up["key"], "key_alg": KEY_ALG,
            "content_mac": body.get("content_mac"),
            "aad": {"team_id": team["id"], "node_id": up["node_id"], "version_id": up["version_id"]}}
        node["current_version"] = up["version_id"]
        del STATE["uploads"][up["id"]]
        self.feed(team, node["id"])
        return 200, self.wire_node(team, node, user)

    def api_abort(self, team, user, rest, query, body):
        up = self.upload_of(team, user, rest[1])
        if up is None:
            return 404, {"error": "not_found"}
        shutil.rmtree(os.path.join(DATA, "uploads", up["id"]), ignore_errors=True)
        del STATE["uploads"][up["id"]]
        return 204, None

    def access_item(self, v):
        return {"version_id": v["id"], "node_id": v["node_id"],
                "url": self.signed("/_storage/objects/%s" % v["id"]), "file_key": v["file_key"],
                "size": v["size"], "cipher_size": v["cipher_size"], "chunk_size": v["chunk_size"],
                "key_alg": v["key_alg"], "content_mac": v["content_mac"], "aad": v["aad"]}

    def api_access(self, team, user, rest, query, body):
        ids = body.get("version_ids")
        if not isinstance(ids, list):
            return 400, {"error": "bad_request"}
        items, missing = [], []
        for vid in ids:
            v = STATE["versions"].get(vid)
            node = team["nodes"].get(v["node_id"]) if v else None
            if v is None or v["team_id"] != team["id"] or node is None or node["deleted"] \
                    or not self.visible(team, user, node):
                missing.append(vid)
            else:
                items.append(self.access_item(v))
        return 200, {"items": items, "missing": missing, "url_expires_in": STATE["config"]["url_expires_in"]}

    def api_changes(self, team, user, rest, query, body):
        try:
            since = int(query.get("since", "0"))
            limit = int(query.get("limit", "500"))
        except ValueError:
            return 400, {"error": "bad_query"}
        page = {"access_rev": team["access_rev"]}
        if since > team["seq"] or (since > 0 and since < STATE["config"]["feed_floor"]):
            page.update(changes=[], max_seq=team["seq"], has_more=False, reset=True)
            return 200, page
        # The latest entry of each node wins, in feed order.
        latest = {}
        for e in team["feed"]:
            if e["seq"] > since:
                latest[e["node_id"]] = e
        entries = sorted(latest.values(), key=lambda e: e["seq"])
        chosen = entries[:max(limit, 1)]
        changes = []
        lost = team["lost"].get(user, set())
        for e in chosen:
            node = team["nodes"].get(e["node_id"])
            if node["id"] in lost:
                changes.append({"id": node["id"], "deleted": True, "access_lost": True, "seq": e["seq"]})
            elif node["deleted"]:
                changes.append({"id": node["id"], "deleted": True, "seq": e["seq"]})
            else:
                w = self.wire_node(team, node, user)
                w["seq"] = e["seq"]
                changes.append(w)
        page["changes"] = changes
        page["max_seq"] = chosen[-1]["seq"] if chosen and len(entries) > len(chosen) else team["seq"]
        page["has_more"] = len(entries) > len(chosen)
        return 200, page

    def api_folders(self, team, user, rest, query, body):
        parent, name = body.get("parent_id"), body.get("name")
        if parent is not None and (parent not in team["nodes"] or team["nodes"][parent]["kind"] != "folder"):
            return 404, {"error": "not_found"}
        if not isinstance(name, str) or not name:
            return 400, {"error": "bad_request", "field": "name"}
        if self.name_taken(team, parent, name):
            return 409, {"error": "name_taken"}
        node = {"id": new_id("f"), "parent_id": parent, "name": name, "kind": "folder", "deleted": False,
                "current_version": None}
        team["nodes"][node["id"]] = node
        self.feed(team, node["id"])
        return 200, self.wire_node(team, node, user)

    def api_update_node(self, team, user, rest, query, body):
        node = team["nodes"].get(rest[1])
        if node is None or node["deleted"] or not self.visible(team, user, node):
            return 404, {"error": "not_found"}
        parent = body.get("parent_id", node["parent_id"])
        name = body.get("name", node["name"])
        if parent is not None and parent not in team["nodes"]:
            return 404, {"error": "not_found"}
        if self.name_taken(team, parent, name, but=node["id"]):
            return 409, {"error": "name_taken"}
        node["parent_id"], node["name"] = parent, name
        self.feed(team, node["id"])
        return 200, self.wire_node(team, node, user)

    def api_trash(self, team, user, rest, query, body):
        node = team["nodes"].get(rest[1])
        if node is None or node["deleted"] or not self.visible(team, user, node):
            return 404, {"error": "not_found"}
        # A folder goes to the trash with everything below it, each node
        # reported deleted in the feed.
        doomed, todo = [], [node["id"]]
        while todo:
            nid = todo.pop()
            doomed.append(nid)
            todo.extend(n["id"] for n in team["nodes"].values() if n["parent_id"] == nid and not n["deleted"])
        for nid in doomed:
            team["nodes"][nid]["deleted"] = True
            self.feed(team, nid)
        return 200, {}

    def link(self, user, public_id):
        link = STATE["links"].get(public_id)
        if link is None:
            return 404, {"error": "not_found"}
        team = STATE["teams"][link["team_id"]]
        node = team["nodes"].get(link["node_id"])
        v = STATE["versions"].get(node["current_version"]) if node else None
        if v is None or node["deleted"]:
            return 404, {"error": "not_found"}
        out = {"team_id": team["id"], "name": node["name"]}
        out.update(self.access_item(v))
        return 200, out

    # ---- pre-signed storage addresses ----

    def storage(self, parts, query):
        path = "/_storage/" + "/".join(parts)
        route = "part_put" if parts[:1] == ["parts"] else "object_get"
        if route == "part_put" and len(parts) == 3:
            self.route_part = int(parts[2]) if parts[2].isdigit() else None
        fault = self.take_fault(route)
        spool = None
        if self.command == "PUT":
            # Parts go to a file as they arrive, through one reused buffer, so
            # that a large PUT costs no memory and little of the service's time.
            spool = os.path.join(DATA, "uploads", "incoming-" + secrets.token_hex(8))
            left = int(self.headers.get("Content-Length") or 0)
            buffer = memoryview(bytearray(1 << 20))
            with open(spool, "wb", buffering=0) as f:
                while left > 0:
                    n = self.rfile.readinto(buffer[:min(left, len(buffer))])
                    if not n:
                        break
                    f.write(buffer[:n])
                    left -= n
        try:
            self.stored(route, parts, query, fault, path, spool)
        finally:
            if spool and os.path.exists(spool):
                os.unlink(spool)

    def stored(self, route, parts, query, fault, path, spool):
        if fault and fault.get("delay_ms"):
            time.sleep(fault["delay_ms"] / 1000.0)
        try:
            exp = int(query.get("exp", "0"))
        except ValueError:
            exp = 0
        if not hmac.compare_digest(sign(path, exp), query.get("sig", "")) or time.time() > exp \
                or (fault and fault.get("expire")):
            self.send_bytes(403, b"<Error>AccessDenied</Error>", "application/xml")
            return self.journal(route, None, fault)
        if self.headers.get("Authorization"):
            self.send_bytes(400, b"<Error>TokenSentToStorage</Error>", "application/xml")
            return self.journal(route, None, fault)
        if fault and self.play_replacing(fault):
            return self.journal(route, None, fault)
        if route == "part_put" and self.command == "PUT" and len(parts) == 3:
            with LOCK:
                up = STATE["uploads"].get(parts[1])
            if up is None or self.route_part is None or not 1 <= self.route_part <= up["part_count"]:
                self.send_bytes(404, b"<Error>NoSuchUpload</Error>", "application/xml")
            else:
                os.replace(spool, os.path.join(DATA, "uploads", up["id"], str(self.route_part)))
                # An opaque tag of the stored part; the client never reads it.
                self.send_bytes(200, b"", "text/plain", {"ETag": '"%s"' % secrets.token_hex(16)})
            return self.journal(route, None, fault)
        if route == "object_get" and self.command == "GET" and len(parts) == 2:
            obj = os.path.join(DATA, "objects", parts[1])
            if not os.path.exists(obj):
                self.send_bytes(404, b"<Error>NoSuchKey</Error>", "application/xml")
                return self.journal(route, None, fault)
            self.serve_object(obj, fault or {})
            return self.journal(route, None, fault)
        self.send_bytes(405, b"", "text/plain")
        self.journal(route, None, fault)

    def serve_object(self, obj, fault):
        total = os.path.getsize(obj)
        start = 0
        rng = self.headers.get("Range")
        if rng and rng.startswith("bytes=") and rng.endswith("-") and rng[6:-1].isdigit() \
                and not fault.get("ignore_range"):
            start = min(int(rng[6:-1]), total)
        length = total - start
        extra = fault.get("extra", 0)
        short = min(fault.get("short", 0), length)
        self.answering()
        if start > 0 or "content_range" in fault:
            self.send_response(206)
            self.send_header("Content-Range", fault.get("content_range",
                                                        "bytes %d-%d/%d" % (start, total - 1, total)))
        else:
            self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(length + extra - short))
        self.end_headers()
        self.answered = 206 if start > 0 else 200
        cut = fault.get("cut_after")
        flip = fault.get("flip")
        sent = 0
        if not fault:
            # The object as it is: the kernel copies it to the socket (a TLS socket sends it in blocks).
            with open(obj, "rb") as f:
                if length > 0:
                    self.connection.sendfile(f, start, length)
            return
        with open(obj, "rb") as f:
            f.seek(start)
            left = length - short
            while left > 0:
                block = bytearray(f.read(min(1 << 20, left)))
                if not block:
                    break
                if flip is not None and start + sent <= flip < start + sent + len(block):
                    block[flip - start - sent] ^= 0x01
                if cut is not None and sent + len(block) >= cut:
                    self.wfile.write(block[:cut - sent])
                    self.wfile.flush()
                    return self.drop()
                self.wfile.write(block)
                sent += len(block)
                left -= len(block)
        if extra:
            self.wfile.write(secrets.token_bytes(extra))

    # ---- control ----

    def control(self, parts, query):
        raw = self.read_body()
        body = json.loads(raw) if raw else {}
        name = "/".join(parts)
        with LOCK:
            if name == "reset":
                reset_state()
                return self.send_json(200, {})
            if name == "token":
                STATE["tokens"][body["token"]] = body["user_id"]
                return self.send_json(200, {})
            if name == "config":
                STATE["config"].update(body)
                return self.send_json(200, STATE["config"])
            if name == "team":
                team = STATE["teams"].setdefault(body["team_id"], new_team(body["team_id"]))
                if "members" in body:
                    team["members"] = set(body["members"])
                if "access_rev" in body:
                    team["access_rev"] = body["access_rev"]
                return self.send_json(200, {})
            if name == "faults":
                if self.command == "GET":
                    return self.send_json(200, {"faults": STATE["faults"]})
                if self.command == "DELETE":
                    STATE["faults"].clear()
                else:
                    STATE["faults"].extend(body.get("faults", []))
                return self.send_json(200, {})
            if name == "journal":
                if self.command == "DELETE":
                    STATE["journal"].clear()
                    return self.send_json(200, {})
                JOURNALED.wait_for(lambda: UNJOURNALED == 0, timeout=10)
                return self.send_json(200, {"journal": STATE["journal"]})
            if name == "link":
                public_id = new_id("l")
                STATE["links"][public_id] = {"team_id": body["team_id"], "node_id": body["node_id"]}
                return self.send_json(200, {"public_id": public_id})
            if name == "version":
                v = STATE["versions"].get(query.get("id"))
                if v is None:
                    return self.send_json(404, {"error": "not_found"})
                out = dict(v)
                out["object_path"] = os.path.join(DATA, "objects", v["id"])
                return self.send_json(200, out)
            if name == "node":
                return self.control_node(body)
            if name == "put_version":
                return self.control_put_version(body)
            if name == "uploads":
                return self.send_json(200, {"uploads": sorted(STATE["uploads"])})
        self.send_json(404, {"error": "no_control_route"})

    def control_node(self, body):
        """Acts on a node as another member or as the service: delete, rename,
        move, set a user's permission, take it out of a user's sight."""
        team = STATE["teams"][body["team_id"]]
        node = team["nodes"].get(body["node_id"])
        if node is None:
            return self.send_json(404, {"error": "not_found"})
        if body.get("deleted"):
            node["deleted"] = True
        if "name" in body:
            node["name"] = body["name"]
        if "parent_id" in body:
            node["parent_id"] = body["parent_id"]
        if "permission" in body:
            node.setdefault("permissions", {})[body["user_id"]] = body["permission"]
        if body.get("access_lost_for"):
            team["lost"].setdefault(body["access_lost_for"], set()).add(node["id"])
            team["access_rev"] += 1
        self.feed(team, node["id"])
        return self.send_json(200, {"seq": team["seq"]})

    def control_put_version(self, body):
        """Stores a version made by another member: the encrypted object (a file
        path in the data folder or base64) with its key and MAC, on a new file
        (parent_id, name) or on an existing node (node_id)."""
        team = STATE["teams"][body["team_id"]]
        if body.get("node_id"):
            node = team["nodes"][body["node_id"]]
        else:
            node = {"id": body.get("new_node_id") or new_id("n"), "parent_id": body.get("parent_id"),
                    "name": body["name"], "kind": "file", "deleted": False, "current_version": None}
            team["nodes"][node["id"]] = node
        vid = body.get("version_id") or new_id("v")
        obj = os.path.join(DATA, "objects", vid)
        if "object_b64" in body:
            with open(obj, "wb") as f:
                f.write(base64.b64decode(body["object_b64"]))
        else:
            shutil.copyfile(body["object_path"], obj)
        STATE["versions"][vid] = {
            "id": vid, "node_id": node["id"], "team_id": team["id"], "size": body["size"],
            "cipher_size": os.path.getsize(obj), "chunk_size": body["chunk_size"], "file_key": body["file_key"],
            "key_alg": body.get("key_alg", KEY_ALG), "content_mac": body.get("content_mac"),
            "aad": body.get("aad", {"team_id": team["id"], "node_id": node["id"], "version_id": vid})}
        if body.get("aad") is False:
            del STATE["versions"][vid]["aad"]
            STATE["versions"][vid]["aad"] = None
        node["current_version"] = vid
        self.feed(team, node["id"])
        return self.send_json(200, {"node_id": node["id"], "version_id": vid})


def main():
    global DATA
    args = sys.argv[1:]
    port, DATA = int(args[0]), args[1]
    tls = None
    tokens = []
    i = 2
    while i < len(args):
        if args[i] == "--tls":
            tls = (args[i + 1], args[i + 2])
            i += 3
        elif args[i] == "--token":
            tokens.append(args[i + 1].split("=", 1))
            i += 2
        else:
            raise SystemExit("unknown argument " + args[i])
    reset_state()
    for token, user in tokens:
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
