#!/usr/bin/env python3
"""git http-backend behind a small HTTP server on 127.0.0.1, with basic auth.

Usage: git_http.py ROOT [USER PASSWORD]
Serves the repositories under ROOT (smart HTTP, fetch and push). With USER and
PASSWORD every request must carry them as basic auth, else it gets 401. With
GIT_HTTP_TLS_CERT and GIT_HTTP_TLS_KEY in the environment (PEM files) it
serves HTTPS instead. With GIT_HTTP_RATE (bytes a second) every answer's
body goes out at that steady rate, as over a slow link.
Prints its port on the first line of standard output; each request's
outcome ("<method> <path> <status>") goes to standard error.
"""
import base64
import os
import ssl
import subprocess
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

ROOT = sys.argv[1]
CREDENTIALS = (sys.argv[2], sys.argv[3]) if len(sys.argv) > 3 else None
BACKEND = "/usr/lib/git-core/git-http-backend"
RATE = int(os.environ.get("GIT_HTTP_RATE", "0"))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def authorised(self):
        if CREDENTIALS is None:
            return "anonymous"
        header = self.headers.get("Authorization", "")
        if not header.startswith("Basic "):
            return None
        try:
            user, _, password = base64.b64decode(header[6:]).decode().partition(":")
        except Exception:
            return None
        return user if (user, password) == CREDENTIALS else None

    def request_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            out = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return out
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def serve(self):
        user = self.authorised()
        if user is None:
            body = self.request_body() if self.command == "POST" else b""
            del body
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="git"')
            self.send_header("Content-Length", "0")
            self.end_headers()
            sys.stderr.write(f"{self.command} {self.path} 401\n")
            return
        parts = urlsplit(self.path)
        body = self.request_body() if self.command == "POST" else b""
        env = {
            "PATH": "/usr/bin:/bin",
            "GIT_PROJECT_ROOT": ROOT,
            "GIT_HTTP_EXPORT_ALL": "1",
            "REQUEST_METHOD": self.command,
            "PATH_INFO": parts.path,
            "QUERY_STRING": parts.query,
            "CONTENT_TYPE": self.headers.get("Content-Type", ""),
            "CONTENT_LENGTH": str(len(body)),
            "REMOTE_USER": user,
            "REMOTE_ADDR": "127.0.0.1",
        }
        for header, name in (("Content-Encoding", "HTTP_CONTENT_ENCODING"), ("Git-Protocol", "GIT_PROTOCOL")):
            if self.headers.get(header):
                env[name] = self.headers[header]
        result = subprocess.run([BACKEND], input=body, env=env, capture_output=True)
        head, _, payload = result.stdout.partition(b"\r\n\r\n")
        if not _:
            head, _, payload = result.stdout.partition(b"\n\n")
        status, headers = 200, []
        for line in head.decode("latin-1").splitlines():
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.strip().split()[0])
            elif name:
                headers.append((name, value.strip()))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        if RATE <= 0:
            self.wfile.write(payload)
        else:
            step = max(1, RATE // 20)
            start = time.monotonic()
            for sent in range(0, len(payload), step):
                self.wfile.write(payload[sent:sent + step])
                self.wfile.flush()
                wait = start + (sent + step) / RATE - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
        sys.stderr.write(f"{self.command} {self.path} {status}\n")

    do_GET = serve
    do_POST = serve


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if os.environ.get("GIT_HTTP_TLS_CERT"):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.environ["GIT_HTTP_TLS_CERT"], os.environ["GIT_HTTP_TLS_KEY"])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
