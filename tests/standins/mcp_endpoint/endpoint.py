#!/usr/bin/env python3
"""A stand-in for Quorvy's local MCP endpoint on 127.0.0.1, for the bridge's tests.

    endpoint.py PORT TOKEN

POST /mcp is served as the desktop program's endpoint does: the Host, Origin,
path, method, Content-Type, size and bearer checks, the legacy revisions
(initialize, ping, notifications, tools) and revision 2026-07-28 (headers
checked against the body, server/discover, tools, subscriptions/listen as an
event stream). Every request to /mcp is recorded with its headers in order.

Control paths (no checks):
  POST /_script   a JSON list of scripted answers, used by the next /mcp
                  requests in order instead of the endpoint's own answer:
                  {"status": 200, "headers": [[name, value]] or {name: value}, "body": text,
                   "body_b64": bytes, "encoding": "gzip" | "br" | "deflate",
                   "chunks": [text, ...], "chunk_delay_ms": n, "head_delay_ms": n,
                   "declared_length": n (more than is sent: a cut-short body),
                   "stream": true (no length, connection closed at the end),
                   "hold_until_served": n (the chunks after the first wait until n
                   scripted answers have been written in full, 30 s at most)}
  POST /_listen   a JSON list of what a listen stream does after its
                  acknowledgement: "wait:MS", "tools", "resources", "keepalive",
                  "close" (the closing result) or "drop" (close without it)
  GET  /_requests the recorded requests: [{"headers": [[name, value]], "body": text}]
  POST /_reset    forget the records, the script and the listen plan
"""
import base64
import gzip
import json
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

try:
    import brotli
except ImportError:  # only the br cases need it
    brotli = None

PORT = int(sys.argv[1])
TOKEN = sys.argv[2]
LEGACY = ("2025-11-25", "2025-06-18", "2025-03-26")
MODERN = "2026-07-28"
PREFIX = "io.modelcontextprotocol/"

lock = threading.Lock()
served = threading.Condition(lock)
served_count = 0
records = []
script = []
DEFAULT_LISTEN = ["wait:300", "tools", "wait:300", "close"]
listen_plan = list(DEFAULT_LISTEN)

TOOLS = [
    {"name": "echo", "description": "Echoes its text.",
     "inputSchema": {"type": "object", "properties": {"text": {"type": "string"}}}},
    {"name": "documents_tree", "description": "Lists documents.",
     "inputSchema": {"type": "object", "properties": {}}},
]


def decode_header_value(raw):
    if raw is None or len(raw) < 12 or not raw.startswith("=?base64?") or not raw.endswith("?="):
        return raw
    inner = "".join(c for c in raw[9:-2] if c not in " \t\n\f\r")
    try:
        if not inner or len(inner) % 4:
            return raw
        return base64.b64decode(inner, validate=True).decode("utf-8")
    except Exception:
        return raw


def speaks_2026(msg):
    def marks(meta):
        return meta is not None and (not isinstance(meta, dict) or any(k.startswith(PREFIX) for k in meta))
    params = msg.get("params")
    if isinstance(params, dict) and "_meta" in params and marks(params["_meta"]):
        return True
    return "_meta" in msg and marks(msg["_meta"])


def expected_name(method, params):
    key = {"tools/call": "name", "prompts/get": "name", "resources/read": "uri"}.get(method)
    if key is None:
        return None
    v = params.get(key) if isinstance(params, dict) else None
    return v if isinstance(v, str) else ""


def error(id_, code, message, data=None):
    e = {"code": code, "message": message}
    if data is not None:
        e["data"] = data
    return {"jsonrpc": "2.0", "id": id_, "error": e}


def ok(id_, result):
    result = dict(result)
    result["resultType"] = "complete"
    result.setdefault("_meta", {PREFIX + "serverInfo": {"name": "Quorvy", "version": "1.1.9"}})
    return {"jsonrpc": "2.0", "id": id_, "result": result}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body go out as separate writes: without this, a delayed ACK
    # holds every answer back by 40 ms.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def answer(self, status, body=None, headers=()):
        data = b"" if body is None else json.dumps(body, separators=(",", ":")).encode()
        self.send_response(status)
        if body is not None:
            self.send_header("Content-Type", "application/json")
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/_requests":
            with lock:
                data = json.dumps(records).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
        else:
            self.answer(405)

    def do_POST(self):
        global script, listen_plan, served_count
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length <= (1 << 20) else b""
        if self.path == "/_script":
            with lock:
                script.extend(json.loads(body))
            return self.answer(204)
        if self.path == "/_listen":
            with lock:
                listen_plan = json.loads(body)
            return self.answer(204)
        if self.path == "/_reset":
            with lock:
                records.clear()
                script = []
                served_count = 0
                listen_plan = list(DEFAULT_LISTEN)
            return self.answer(204)
        with lock:
            records.append({"path": self.path,
                            "headers": [[k, v] for k, v in self.headers.items()],
                            "body": body.decode("utf-8", "replace")})
            scripted = script.pop(0) if script else None
        if scripted is not None:
            return self.scripted(scripted)
        self.serve(body, length)

    def scripted(self, s):
        time.sleep(s.get("head_delay_ms", 0) / 1000.0)
        data = base64.b64decode(s["body_b64"]) if "body_b64" in s else s.get("body", "").encode()
        enc = s.get("encoding")
        if enc == "gzip":
            data = gzip.compress(data)
        elif enc == "br":
            data = brotli.compress(data)
        elif enc == "deflate":
            data = zlib.compress(data)
        self.send_response(s.get("status", 200))
        headers = s.get("headers", [])
        for k, v in headers.items() if isinstance(headers, dict) else headers:
            self.send_header(k, v)
        if enc:
            self.send_header("Content-Encoding", enc)
        chunks = [c.encode() for c in s["chunks"]] if "chunks" in s else [data]
        if s.get("stream"):
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(s.get("declared_length", sum(len(c) for c in chunks))))
            if "declared_length" in s:
                self.close_connection = True
        self.end_headers()
        global served_count
        for i, c in enumerate(chunks):
            if i > 0 and "hold_until_served" in s:
                with served:
                    served.wait_for(lambda: served_count >= s["hold_until_served"], timeout=30)
            self.wfile.write(c)
            self.wfile.flush()
            time.sleep(s.get("chunk_delay_ms", 0) / 1000.0)
        with served:
            served_count += 1
            served.notify_all()

    def serve(self, body, length):
        host = self.headers.get("Host")
        if host is None:
            return self.answer(400, error(None, -32600, "Invalid request"))
        if host not in ("127.0.0.1:%d" % PORT, "localhost:%d" % PORT):
            return self.answer(403, error(None, -32600, "Invalid request"))
        origin = self.headers.get("Origin")
        if origin is not None and origin not in ("http://127.0.0.1:%d" % PORT, "http://localhost:%d" % PORT):
            return self.answer(403, error(None, -32600, "Invalid request"))
        if self.path.split("?")[0] != "/mcp":
            return self.answer(404)
        ctype = (self.headers.get("Content-Type") or "").split(";")[0].strip().lower()
        if ctype != "application/json":
            return self.answer(415)
        if length > (1 << 20):
            return self.answer(413)
        auth = self.headers.get("Authorization") or ""
        if not (auth.startswith("Bearer ") or auth.startswith("bearer ")) or auth[7:].strip() != TOKEN or not TOKEN:
            return self.answer(401)
        try:
            msg = json.loads(body)
        except Exception:
            return self.answer(400, error(None, -32700, "Parse error"))
        if isinstance(msg, dict) and not speaks_2026(msg):
            return self.legacy(msg)
        return self.modern(msg)

    def legacy(self, msg):
        if not isinstance(msg.get("method"), str) or msg.get("jsonrpc") != "2.0":
            return self.answer(400, error(None, -32600, "Invalid request"))
        if "id" not in msg:
            return self.answer(202)
        id_, method, params = msg["id"], msg["method"], msg.get("params") or {}
        if method == "ping":
            return self.answer(200, {"jsonrpc": "2.0", "id": id_, "result": {}})
        if method == "initialize":
            asked = params.get("protocolVersion") if isinstance(params, dict) else None
            result = {"protocolVersion": asked if asked in LEGACY else "2025-11-25",
                      "capabilities": {"tools": {"listChanged": False}, "resources": {"listChanged": False}},
                      "serverInfo": {"name": "Quorvy", "version": "1.1.9"},
                      "instructions": "Quorvy's workspace tools."}
            return self.answer(200, {"jsonrpc": "2.0", "id": id_, "result": result},
                               [("Mcp-Session-Id", "0123456789abcdef0123456789abcdef")])
        if method in ("tools/list", "tools/call", "resources/list", "resources/read"):
            return self.dispatch(id_, method, params)
        return self.answer(404, error(id_, -32601, "Method not found"))

    def modern(self, msg):
        if not isinstance(msg, dict) or msg.get("jsonrpc") != "2.0" or not isinstance(msg.get("method"), str):
            return self.answer(400, error(None, -32600, "Invalid request"))
        id_ = msg.get("id")
        method = msg["method"]
        params = msg.get("params", {})
        meta = params.get("_meta") if isinstance(params, dict) else None
        if not isinstance(meta, dict):
            if "_meta" in msg:
                return self.answer(400, error(id_, -32602, "Invalid params", {
                    "missing": PREFIX + "protocolVersion",
                    "hint": "`_meta` is a member of `params` in revision 2026-07-28, not of the JSON-RPC object"}))
            return self.answer(400, error(id_, -32602, "Invalid params", {"missing": PREFIX + "protocolVersion"}))
        version = meta.get(PREFIX + "protocolVersion")
        if not isinstance(version, str):
            return self.answer(400, error(id_, -32602, "Invalid params", {"missing": PREFIX + "protocolVersion"}))
        if PREFIX + "clientCapabilities" not in meta:
            return self.answer(400, error(id_, -32602, "Invalid params", {"missing": PREFIX + "clientCapabilities"}))
        mismatch = (decode_header_value(self.headers.get("MCP-Protocol-Version")) != version
                    or decode_header_value(self.headers.get("Mcp-Method")) != method)
        name = expected_name(method, params)
        if name is not None and decode_header_value(self.headers.get("Mcp-Name")) != name:
            mismatch = True
        if mismatch:
            return self.answer(400, error(id_, -32020, "Header does not match request body"))
        if version != MODERN:
            return self.answer(400, error(id_, -32022, "Unsupported protocol version",
                                          {"supported": [MODERN], "requested": version}))
        if "id" not in msg:
            return self.answer(400, error(None, -32601, "Method not found"))
        if method == "server/discover":
            return self.answer(200, ok(id_, {
                "supportedVersions": [MODERN],
                "capabilities": {"tools": {"listChanged": True}, "resources": {"listChanged": True}},
                "instructions": "Quorvy's workspace tools.", "ttlMs": 60000, "cacheScope": "private"}))
        if method == "subscriptions/listen":
            return self.listen(id_, params)
        return self.dispatch(id_, method, params)

    def dispatch(self, id_, method, params):
        if method == "tools/list":
            return self.answer(200, ok(id_, {"tools": TOOLS, "ttlMs": 60000, "cacheScope": "private"}))
        if method == "tools/call":
            name = params.get("name") if isinstance(params.get("name"), str) else ""
            args = params.get("arguments", {})
            if name != "echo":
                return self.answer(400, error(id_, -32602, "Unknown tool"))
            text = args.get("text", "") if isinstance(args, dict) else ""
            return self.answer(200, ok(id_, {"content": [{"type": "text", "text": text}], "isError": False}))
        return self.answer(404, error(id_, -32601, "Method not found"))

    def listen(self, id_, params):
        wanted = params.get("notifications") or {}
        tools = wanted.get("toolsListChanged") is True
        resources = wanted.get("resourcesListChanged") is True
        if not tools and not resources:
            return self.answer(400, error(id_, -32602, "Invalid params"))
        sub = {PREFIX + "subscriptionId": id_}
        honoured = {}
        if tools:
            honoured["toolsListChanged"] = True
        if resources:
            honoured["resourcesListChanged"] = True

        def event(message):
            return b"data: " + json.dumps(message, separators=(",", ":")).encode() + b"\n\n"

        self.close_connection = True
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n"
                         b"Connection: close\r\nX-Accel-Buffering: no\r\n\r\n")
        self.wfile.write(event({"jsonrpc": "2.0", "method": "notifications/subscriptions/acknowledged",
                                "params": {"_meta": sub, "notifications": honoured}}))
        self.wfile.flush()
        with lock:
            plan = list(listen_plan)
        for step in plan:
            if step.startswith("wait:"):
                time.sleep(int(step[5:]) / 1000.0)
                continue
            if step == "tools":
                self.wfile.write(event({"jsonrpc": "2.0", "method": "notifications/tools/list_changed",
                                        "params": {"_meta": sub}}))
            elif step == "resources":
                self.wfile.write(event({"jsonrpc": "2.0", "method": "notifications/resources/list_changed",
                                        "params": {"_meta": sub}}))
            elif step == "keepalive":
                self.wfile.write(b":\r\n")
            elif step == "close":
                self.wfile.write(event({"jsonrpc": "2.0", "id": id_,
                                        "result": {"resultType": "complete", "_meta": sub}}))
                self.wfile.flush()
                return
            elif step == "drop":
                return
            self.wfile.flush()


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


if __name__ == "__main__":
    Server(("127.0.0.1", PORT), Handler).serve_forever()
