#!/usr/bin/env python3
"""git http-backend over TLS on 127.0.0.1, for the skill repository tests.

Usage: git_https.py ROOT CERT KEY LOG
Serves the repositories under ROOT without login. Paths under /private/ get
401, under /forbidden/ 403, under /moved/ a redirect to plain http, under
/stall/ no answer at all, under /endless/ an endless reference list and under
/drip/ a reference list a byte every 50 ms. Prints its port on the first line of standard
output; LOG gets one line per request with its method, path, status and every
request header.
"""
import ssl
import subprocess
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit

ROOT, CERT, KEY, LOG = sys.argv[1:5]
BACKEND = "/usr/lib/git-core/git-http-backend"


def log(line):
    with open(LOG, "a") as f:
        f.write(line + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def answer(self, status, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def references(self, every):
        """A reference list without end, its body up to the connection's close."""
        self.send_response(200)
        self.send_header("Content-Type", "application/x-git-upload-pack-advertisement")
        self.end_headers()
        oid = "0123456789abcdef0123456789abcdef01234567"
        def pkt(line):
            return f"{len(line) + 4:04x}{line}".encode()
        first = pkt("# service=git-upload-pack\n") + b"0000" + pkt(oid + " refs/heads/main\0agent=hostile\n")
        try:
            if every:
                while True:
                    for i in range(len(first)):
                        self.wfile.write(first[i:i + 1])
                        self.wfile.flush()
                        time.sleep(every)
            self.wfile.write(first)
            many = b"".join(pkt(f"{oid} refs/heads/b{i}\n") for i in range(1000))
            while True:
                self.wfile.write(many)
        except OSError:
            pass

    def serve(self):
        headers = " ".join(f"[{k}: {v}]" for k, v in self.headers.items())
        path = urlsplit(self.path).path
        if path.startswith("/stall/"):
            log(f"{self.command} {self.path} stall {headers}")
            time.sleep(3600)
            return
        if path.startswith("/endless/") or path.startswith("/drip/"):
            log(f"{self.command} {self.path} hostile {headers}")
            return self.references(0.05 if path.startswith("/drip/") else 0)
        if path.startswith("/private/"):
            log(f"{self.command} {self.path} 401 {headers}")
            return self.answer(401, [("WWW-Authenticate", 'Basic realm="git"')])
        if path.startswith("/forbidden/"):
            log(f"{self.command} {self.path} 403 {headers}")
            return self.answer(403)
        if path.startswith("/moved/"):
            log(f"{self.command} {self.path} 302 {headers}")
            return self.answer(302, [("Location", "http://127.0.0.1:9" + self.path[len("/moved"):])])
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        env = {
            "PATH": "/usr/bin:/bin",
            "GIT_PROJECT_ROOT": ROOT,
            "GIT_HTTP_EXPORT_ALL": "1",
            "REQUEST_METHOD": self.command,
            "PATH_INFO": path,
            "QUERY_STRING": urlsplit(self.path).query,
            "CONTENT_TYPE": self.headers.get("Content-Type", ""),
            "CONTENT_LENGTH": str(len(body)),
            "REMOTE_ADDR": "127.0.0.1",
        }
        if self.headers.get("Git-Protocol"):
            env["GIT_PROTOCOL"] = self.headers["Git-Protocol"]
        result = subprocess.run([BACKEND], input=body, env=env, capture_output=True)
        head, _, payload = result.stdout.partition(b"\r\n\r\n")
        status, out = 200, []
        for line in head.decode("latin-1").splitlines():
            name, _, value = line.partition(":")
            if name.lower() == "status":
                status = int(value.strip().split()[0])
            elif name:
                out.append((name, value.strip()))
        log(f"{self.command} {self.path} {status} {headers}")
        self.send_response(status)
        for name, value in out:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = serve
    do_POST = serve


class Server(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # clients that hang up on purpose (the size bound) are no fault here


server = Server(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
