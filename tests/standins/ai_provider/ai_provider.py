#!/usr/bin/env python3
"""An AI provider's API host on 127.0.0.1 over TLS, for the AI-key tests.

Usage: ai_provider.py CERT KEY. Prints its port on the first line, then serves:
  /echo                  JSON of the request: method, path, headers, body
  /redirect/N            302 to /redirect/N-1; /redirect/0 goes to /echo
  /redirect-to?url=U     302 to U
  /v1/stream             an event stream: two chunks, then [DONE]
  /v1/slow               an event stream: one chunk, then 3 s of silence
  /v1/denied             401 with an error message in JSON
  /v1/held               an event stream whose head waits for /release
  /held                  how many /v1/held requests have arrived
  /release               lets every waiting /v1/held answer
"""
import json
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


HELD = threading.Condition()
HELD_STATE = {"arrived": 0, "released": False}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        url = urlsplit(self.path)
        q = {k: v[0] for k, v in parse_qs(url.query).items()}
        n = int(self.headers.get("Content-Length") or 0)
        data = self.rfile.read(n) if n else b""
        p = url.path
        if p == "/echo":
            out = {"method": self.command, "path": self.path,
                   "headers": [[k.lower(), v] for k, v in self.headers.items()],
                   "body": data.decode("utf-8", "replace")}
            self.send(200, json.dumps(out).encode(), [("Content-Type", "application/json")])
        elif p.startswith("/redirect/"):
            left = int(p.rsplit("/", 1)[1])
            self.send(302, b"", [("Location", "/echo" if left <= 0 else "/redirect/%d" % (left - 1))])
        elif p == "/redirect-to":
            self.send(302, b"moved", [("Location", q["url"])])
        elif p == "/v1/stream":
            seen = self.headers.get("Authorization", "")
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Cache-Control", "no-cache")
            self.send_header("Connection", "close")
            self.end_headers()
            for part in ('{"delta":"Hel"}', '{"delta":"lo","auth":%s}' % json.dumps(seen), "[DONE]"):
                self.wfile.write(("data: %s\n\n" % part).encode())
                self.wfile.flush()
            self.close_connection = True
        elif p == "/v1/slow":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"data: first\n\n")
            self.wfile.flush()
            time.sleep(3)
            self.close_connection = True
        elif p == "/v1/held":
            with HELD:
                HELD_STATE["arrived"] += 1
                HELD.notify_all()
                HELD.wait_for(lambda: HELD_STATE["released"], timeout=60)
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"data: held\n\n")
            self.wfile.flush()
            self.close_connection = True
        elif p == "/held":
            with HELD:
                self.send(200, str(HELD_STATE["arrived"]).encode())
        elif p == "/release":
            with HELD:
                HELD_STATE["released"] = True
                HELD.notify_all()
            self.send(200, b"released")
        elif p == "/v1/denied":
            self.send(401, json.dumps({"error": {"message": "bad key"}}).encode(),
                      [("Content-Type", "application/json")])
        else:
            self.send(404, b"not found")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = handle_any


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
