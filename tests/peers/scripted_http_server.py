#!/usr/bin/env python3
"""A small HTTP/1.1 server on 127.0.0.1 for the request engine's tests.

Prints its port on the first line of standard output. With --tls CERT KEY a
connection whose first byte starts a TLS handshake is served over TLS and any
other in plain HTTP, both on the one port. Serves:
  /echo                 JSON of what it received: method, path, headers, body (base64),
                        and the client's port (client_port)
  /redirect/N           302 to /redirect/N-1; /redirect/0 goes to /echo
  /redirect-to?url=U&code=C   redirect with status C (default 302) to U
  /set-cookie           302 to /echo, setting the cookie session=abc
  /slow-head?ms=N       waits N ms before the head
  /weird-headers        a header sent twice and one with a non-ASCII value
  /status/N             an answer with status N
  /declared?n=N&type=T  N bytes with a Content-Length (type default text/plain)
  /chunked?n=N&fill=H   N bytes, chunked, without a length: the bytes of hex H
                        repeated (default "y")
"""
import base64
import json
import socket
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def send(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        url = urlsplit(self.path)
        q = {k: v[0] for k, v in parse_qs(url.query).items()}
        data = self.body()
        p = url.path
        if p == "/echo":
            out = {"method": self.command, "path": self.path,
                   "headers": [[k.lower(), v] for k, v in self.headers.items()],
                   "body": base64.b64encode(data).decode(), "client_port": self.client_address[1]}
            self.send(200, json.dumps(out).encode(), [("Content-Type", "application/json")])
        elif p.startswith("/redirect/"):
            n = int(p.rsplit("/", 1)[1])
            to = "/echo" if n <= 0 else "/redirect/%d" % (n - 1)
            self.send(302, b"", [("Location", to)])
        elif p == "/redirect-to":
            self.send(int(q.get("code", "302")), b"", [("Location", q["url"])])
        elif p == "/set-cookie":
            self.send(302, b"", [("Location", "/echo"), ("Set-Cookie", "session=abc; Path=/")])
        elif p == "/slow-head":
            time.sleep(int(q.get("ms", "1000")) / 1000.0)
            self.send(200, b"slow", [("Content-Type", "text/plain")])
        elif p == "/weird-headers":
            self.send_response(200)
            self.send_header("X-Dup", "one")
            self.send_header("X-Dup", "two")
            self.send_header("X-Bin", "caf\u00e9")  # sent as the byte 0xE9
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")
        elif p.startswith("/status/"):
            self.send(int(p.rsplit("/", 1)[1]), b"status body", [("Content-Type", "text/plain")])
        elif p == "/declared":
            self.send(200, b"x" * int(q["n"]), [("Content-Type", q.get("type", "text/plain"))])
        elif p == "/chunked":
            n = int(q["n"])
            fill = bytes.fromhex(q.get("fill", "79"))
            data = (fill * (65536 // len(fill) + 2))
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            while n > 0:
                k = min(n, 65536)
                at = (int(q["n"]) - n) % len(fill)
                self.wfile.write(b"%x\r\n" % k + data[at:at + k] + b"\r\n")
                n -= k
            self.wfile.write(b"0\r\n\r\n")
        else:
            self.send(404, b"no such path", [("Content-Type", "text/plain")])

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = do_HEAD = handle_any


class TlsOrPlainServer(ThreadingHTTPServer):
    context = None

    def finish_request(self, request, client_address):
        # On the connection's own thread: a client that sends nothing holds only it.
        request.settimeout(30)
        try:
            first = request.recv(1, socket.MSG_PEEK)
            if first == b"\x16":
                request = self.context.wrap_socket(request, server_side=True)
        except (OSError, ssl.SSLError):
            return
        request.settimeout(None)
        super().finish_request(request, client_address)


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--tls":
        server = TlsOrPlainServer(("127.0.0.1", 0), Handler)
        server.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.context.load_cert_chain(sys.argv[2], sys.argv[3])
    else:
        server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
