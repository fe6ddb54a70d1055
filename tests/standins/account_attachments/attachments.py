#!/usr/bin/python3
"""Stand-in for the account server's attachment store, on 127.0.0.1 (standard library only).

Usage: attachments.py PORT DATA_DIR TOKEN

POST /documents/attachments takes the multipart form of one encrypted
attachment. It checks the bearer token (401 otherwise) and the form: the
fields "file", "name", "mime", "size", "doc_uid", "scope_type" and, for a team
scope, "team_id", in exactly that order, the file part named after "name" with
".bin" and typed application/octet-stream (400 otherwise). An accepted form's
blob is stored and answered as 201 {"url": ...}, unless a scripted answer
replaces it. GET /attachments/ID serves a stored blob as it was sent.

Control routes (no headers needed):
  POST /_control/answer {"status": N, "body": TEXT}  the answer to the next uploads
                                                     (body absent: {"url": ...})
  POST /_control/reset                               default answer, empty journal
  GET  /_control/journal                             {"journal": [entry, ...]}
A journal entry: {"auth": bool, "fields": [names], "values": {name: text},
"file_name", "file_type", "blob_size", "id", "error"}.
"""
import json
import os
import secrets
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATE = {"answer": None, "journal": []}
DATA = None
TOKEN = None
ORDER = ["file", "name", "mime", "size", "doc_uid", "scope_type"]


def parse_headers(block):
    headers = {}
    for line in block.split(b"\r\n"):
        if b":" in line:
            k, v = line.split(b":", 1)
            headers[k.strip().lower().decode("latin-1")] = v.strip().decode("utf-8", "replace")
    return headers


def disposition(value):
    params = {}
    for item in value.split(";")[1:]:
        if "=" in item:
            k, v = item.strip().split("=", 1)
            params[k.strip()] = v.strip().strip('"')
    return params


def parse_form(content_type, body):
    """The parts in order as (name, filename, type, bytes), or an error text."""
    if not content_type.startswith("multipart/form-data"):
        return None, "not multipart/form-data"
    boundary = None
    for item in content_type.split(";")[1:]:
        k, _, v = item.strip().partition("=")
        if k == "boundary":
            boundary = v.strip('"').encode()
    if not boundary:
        return None, "no boundary"
    chunks = (b"\r\n" + body).split(b"\r\n--" + boundary)
    if len(chunks) < 2 or not chunks[-1].startswith(b"--"):
        return None, "unterminated form"
    parts = []
    for chunk in chunks[1:-1]:
        if not chunk.startswith(b"\r\n") or b"\r\n\r\n" not in chunk:
            return None, "malformed part"
        head, content = chunk[2:].split(b"\r\n\r\n", 1)
        headers = parse_headers(head)
        params = disposition(headers.get("content-disposition", ""))
        parts.append((params.get("name"), params.get("filename"), headers.get("content-type"), content))
    return parts, None


def check_form(parts):
    names = [p[0] for p in parts]
    values = {p[0]: p[3].decode("utf-8", "replace") for p in parts if p[0] != "file"}
    expected = ORDER + (["team_id"] if values.get("scope_type") == "team" else [])
    if names != expected:
        return "fields %s, expected %s" % (names, expected)
    _, filename, ctype, _ = parts[0]
    if filename != values["name"] + ".bin":
        return "file name %r" % filename
    if ctype != "application/octet-stream":
        return "file type %r" % ctype
    if not values["size"].isdigit():
        return "size %r" % values["size"]
    return None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("%s\n" % (fmt % args))

    def answer(self, status, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", "0")))

    def do_GET(self):
        if self.path == "/_control/journal":
            with LOCK:
                return self.answer(200, json.dumps({"journal": STATE["journal"]}))
        if self.path.startswith("/attachments/"):
            ident = self.path[len("/attachments/"):]
            file = os.path.join(DATA, ident + ".bin")
            if ident.isalnum() and os.path.exists(file):
                with open(file, "rb") as f:
                    return self.answer(200, f.read(), "application/octet-stream")
        self.answer(404, '{"error":"not_found"}')

    def do_POST(self):
        body = self.read_body()
        if self.path == "/_control/answer":
            with LOCK:
                STATE["answer"] = json.loads(body)
            return self.answer(200, "{}")
        if self.path == "/_control/reset":
            with LOCK:
                STATE["answer"] = None
                STATE["journal"] = []
            return self.answer(200, "{}")
        if self.path != "/documents/attachments":
            return self.answer(404, '{"error":"not_found"}')
        entry = {"auth": self.headers.get("Authorization") == "Bearer " + TOKEN}
        if not entry["auth"]:
            with LOCK:
                STATE["journal"].append(entry)
            return self.answer(401, '{"error":"unauthorized"}')
        parts, error = parse_form(self.headers.get("Content-Type", ""), body)
        if parts is not None:
            entry["fields"] = [p[0] for p in parts]
            entry["values"] = {p[0]: p[3].decode("utf-8", "replace") for p in parts if p[0] != "file"}
            error = check_form(parts)
        if error:
            entry["error"] = error
            with LOCK:
                STATE["journal"].append(entry)
            return self.answer(400, json.dumps({"error": error}))
        ident = secrets.token_hex(8)
        with open(os.path.join(DATA, ident + ".bin"), "wb") as f:
            f.write(parts[0][3])
        entry.update({"file_name": parts[0][1], "file_type": parts[0][2], "blob_size": len(parts[0][3]), "id": ident})
        with LOCK:
            STATE["journal"].append(entry)
            scripted = STATE["answer"]
        url = "http://%s:%d/attachments/%s" % (self.server.server_address[0], self.server.server_address[1], ident)
        if scripted is None:
            return self.answer(201, json.dumps({"url": url}))
        text = scripted.get("body")
        self.answer(int(scripted.get("status", 201)), json.dumps({"url": url}) if text is None else text)


def main():
    global DATA, TOKEN
    port, DATA, TOKEN = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    os.makedirs(DATA, exist_ok=True)
    server = ThreadingHTTPServer(("127.0.0.1", port), Handler)
    server.daemon_threads = True
    print("listening on %d" % port, flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
