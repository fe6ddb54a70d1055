#!/usr/bin/env python3
"""The release download host for the bridge installer: HTTPS on 127.0.0.1.

Usage: release_host.py CERT_DIR FILES_DIR
CERT_DIR holds server.pem and server.key (tests/peers/make_test_ca.sh).
Prints its port on the first line of standard output. A GET of /VERSION/ASSET
answers, by what FILES_DIR/VERSION/ holds:
  ASSET          the file, with a Content-Length
  ASSET.status   an empty answer with the status the file names
  ASSET.size     a chunked body of that many bytes, without a length
  ASSET.announce a head announcing that many bytes, then the connection closes
  nothing        404
Every request's path is appended to FILES_DIR/../requests.log.
"""
import os
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CERTS, FILES = sys.argv[1], sys.argv[2]
LOG = os.path.join(os.path.dirname(os.path.abspath(FILES)), "requests.log")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def empty(self, status):
        self.send_response(status)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def do_GET(self):
        with open(LOG, "a") as log:
            log.write(self.path + "\n")
        parts = self.path.lstrip("/").split("/")
        if len(parts) != 2 or any(p in ("", ".", "..") for p in parts):
            return self.empty(404)
        base = os.path.join(FILES, *parts)
        if os.path.isfile(base + ".status"):
            with open(base + ".status") as f:
                return self.empty(int(f.read().strip()))
        if os.path.isfile(base + ".announce"):
            with open(base + ".announce") as f:
                self.send_response(200)
                self.send_header("Content-Length", f.read().strip())
                self.end_headers()
            self.close_connection = True
            return
        if os.path.isfile(base + ".size"):
            with open(base + ".size") as f:
                left = int(f.read().strip())
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            piece = b"\0" * (1 << 20)
            try:
                while left > 0:
                    n = min(left, len(piece))
                    self.wfile.write(b"%x\r\n" % n + piece[:n] + b"\r\n")
                    left -= n
                self.wfile.write(b"0\r\n\r\n")
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
            return
        if not os.path.isfile(base):
            return self.empty(404)
        with open(base, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(os.path.join(CERTS, "server.pem"), os.path.join(CERTS, "server.key"))
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
