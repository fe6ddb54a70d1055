#!/usr/bin/python3
"""The forges' REST APIs for the link-card tests: GitHub (public and /api/v3),
GitLab /api/v4, Gitea /api/v1 and Bitbucket /2.0, answered from the JSON
fixtures in fixtures/, over plain HTTP and over TLS on 127.0.0.1.

Usage: forge.py HTTP_PORT HTTPS_PORT CERT KEY

Each fixture file holds {"<path and query>": ANSWER, ...}. An ANSWER is
  {"body": JSON}                       200 with the JSON
  {"status": N, "body": ..., "headers": {...}}
  {"raw": "text"}                      the text as the body, as it stands
  {"size": N}                          a JSON string document of exactly N bytes
  {"image": "base64", "type": "..."}   image bytes with that Content-Type
  {"redirect": "URL", "status": 302}   a redirect
  {"delay": seconds}                   waits before the head
  {"no_length": true}                  no Content-Length; the connection closes
  {"by_auth": {"Bearer T": ANSWER, "": ANSWER}}  chosen by the Authorization header
Control routes (any host):
  POST /_control/route  {"path": P, "answer": ANSWER}  adds or replaces one answer
  POST /_control/reset                                 back to the fixtures, log emptied
  GET  /_control/log                                   every request: host, path, authorization, accept, agent
"""
import base64
import glob
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
lock = threading.Lock()
routes = {}
log = []


def load_fixtures():
    out = {}
    for name in sorted(glob.glob(os.path.join(HERE, "fixtures", "*.json"))):
        with open(name, encoding="utf-8") as f:
            out.update(json.load(f))
    return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=(), length=True):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def control(self):
        n = int(self.headers.get("Content-Length") or 0)
        data = json.loads(self.rfile.read(n) or b"{}")
        with lock:
            if self.path == "/_control/route":
                routes[data["path"]] = data["answer"]
            elif self.path == "/_control/reset":
                routes.clear()
                routes.update(load_fixtures())
                log.clear()
            elif self.path == "/_control/log":
                return self.reply(200, json.dumps(log).encode(), [("Content-Type", "application/json")])
        self.reply(200, b"{}", [("Content-Type", "application/json")])

    def do_POST(self):
        if self.path.startswith("/_control/"):
            return self.control()
        self.reply(405)

    def do_GET(self):
        if self.path.startswith("/_control/"):
            return self.control()
        with lock:
            log.append({"host": self.headers.get("Host", ""), "path": self.path,
                        "authorization": self.headers.get("Authorization"),
                        "accept": self.headers.get("Accept"), "agent": self.headers.get("User-Agent")})
            answer = routes.get(self.path)
        if answer is not None and "by_auth" in answer:
            answer = answer["by_auth"].get(self.headers.get("Authorization") or "")
        if answer is None:
            return self.reply(404, b'{"message":"Not Found"}', [("Content-Type", "application/json")])
        if "delay" in answer:
            time.sleep(answer["delay"])
        status = answer.get("status", 200)
        headers = list(answer.get("headers", {}).items())
        if "redirect" in answer:
            return self.reply(answer.get("status", 302), b"", [("Location", answer["redirect"])] + headers)
        if "image" in answer:
            body = base64.b64decode(answer["image"])
            if answer.get("type") is not None:
                headers.append(("Content-Type", answer["type"]))
        elif "size" in answer:
            n = answer["size"]
            body = b'"' + b"a" * (n - 2) + b'"'
            headers.append(("Content-Type", "application/json"))
        elif "raw" in answer:
            body = answer["raw"].encode()
            headers.append(("Content-Type", "application/json"))
        else:
            body = json.dumps(answer.get("body")).encode()
            headers.append(("Content-Type", "application/json; charset=utf-8"))
        self.reply(status, body, headers, length=not answer.get("no_length"))


def main():
    routes.update(load_fixtures())
    plain = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    tls = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
    for server in (plain, tls):
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
    threading.Event().wait()


main()
