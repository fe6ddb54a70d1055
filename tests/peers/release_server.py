#!/usr/bin/env python3
"""An HTTPS server on 127.0.0.1 playing the release and bundle download hosts.

Usage: release_server.py CERT_DIR FILES_DIR
CERT_DIR holds server.pem and server.key (make_test_ca.sh); files are served
from FILES_DIR. Prints its port on the first line of standard output, then serves:
  /files/NAME           the file with a Content-Length
  /status/N             an empty answer with status N
  /redirect?to=URL      302 to URL
  /stall?after=N        a head announcing N+1 bytes, N bytes, then silence
  /slow-head?ms=N       waits N ms before the head
  /endless              a chunked body that never ends
  /drip?ms=N            a head announcing 1 MiB, then a byte every N ms
  /headers              the request headers as JSON
"""
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

FILES = sys.argv[2]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def head_only(self, status, length=None, headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        if length is not None:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def do_GET(self):
        url = urlsplit(self.path)
        q = {k: v[0] for k, v in parse_qs(url.query).items()}
        p = url.path
        try:
            if p.startswith("/files/"):
                path = os.path.join(FILES, os.path.basename(p))
                if not os.path.isfile(path):
                    self.head_only(404, 0)
                    return
                size = os.path.getsize(path)
                self.head_only(200, size, [("Content-Type", "application/octet-stream")])
                with open(path, "rb") as f:
                    while True:
                        block = f.read(1 << 20)
                        if not block:
                            break
                        self.wfile.write(block)
            elif p.startswith("/status/"):
                code = int(p.rsplit("/", 1)[1])
                self.head_only(code, None if code == 204 else 0)
            elif p == "/redirect":
                self.head_only(302, 0, [("Location", q["to"])])
            elif p == "/stall":
                n = int(q.get("after", "1000"))
                self.head_only(200, n + 1)
                self.wfile.write(b"s" * n)
                self.wfile.flush()
                time.sleep(30)
            elif p == "/slow-head":
                time.sleep(int(q.get("ms", "1000")) / 1000.0)
                self.head_only(200, 4)
                self.wfile.write(b"slow")
            elif p == "/drip":
                self.head_only(200, 1 << 20)
                while True:
                    self.wfile.write(b"d")
                    self.wfile.flush()
                    time.sleep(int(q.get("ms", "100")) / 1000.0)
            elif p == "/endless":
                self.head_only(200, None, [("Transfer-Encoding", "chunked")])
                block = b"e" * 65536
                chunk = b"%x\r\n" % len(block) + block + b"\r\n"
                while True:
                    self.wfile.write(chunk)
            elif p == "/headers":
                body = json.dumps([[k.lower(), v] for k, v in self.headers.items()]).encode()
                self.head_only(200, len(body), [("Content-Type", "application/json")])
                self.wfile.write(body)
            else:
                self.head_only(404, 0)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass


class TlsServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, addr, handler, context):
        super().__init__(addr, handler)
        self.context = context

    def get_request(self):
        sock, addr = self.socket.accept()
        return sock, addr

    def finish_request(self, request, client_address):
        # The handshake runs on the request's own thread, so one slow client holds up no other.
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        self.RequestHandlerClass(tls, client_address, self)


def main():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(sys.argv[1], "server.pem"), os.path.join(sys.argv[1], "server.key"))
    server = TlsServer(("127.0.0.1", 0), Handler, context)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
