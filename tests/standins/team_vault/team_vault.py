#!/usr/bin/env python3
"""The team vault service on 127.0.0.1 (plain HTTP) for the team vault client.

Prints its port on the first line. GET /teams/T/vault/items/I answers by item id:
  echo      an sftp item whose data (a JSON text) has host, username = the
            Authorization header and password = the X-Client-Id header
  ftps      an item whose data object has protocol ftps
  typed-ftp an item of item_type ftp
  sNNN      status NNN with an empty body; sNNN-blank: white space;
            sNNN-long: 300 x "é"
  notjson   200 with a body that is not JSON
  array     200 with a JSON array
  big       200 with 2 MiB of JSON
  deep      an item whose data is nested 100,000 levels deep (200 kB);
            deep-object: as objects (600 kB); deep-text: as the JSON text
  moved     302 to /teams/T/vault/items/echo
Any other path: 404. Every request is appended to the file named by argv[1].
"""
import json
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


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

    def do_GET(self):
        with open(sys.argv[1], "a") as log:
            log.write(self.path + "\n")
        parts = self.path.split("/")
        if len(parts) != 6 or parts[1] != "teams" or parts[3:5] != ["vault", "items"]:
            return self.send(404)
        item = parts[5]
        js = lambda v: json.dumps(v).encode()
        if item == "echo":
            data = {"host": "db.internal", "username": self.headers.get("Authorization", ""),
                    "password": self.headers.get("X-Client-Id", ""), "accept": self.headers.get("Accept", "")}
            return self.send(200, js({"id": item, "item_type": "sftp", "data": json.dumps(data)}))
        if item == "ftps":
            return self.send(200, js({"item_type": "sftp", "data": {"host": "h", "protocol": "ftps"}}))
        if item == "typed-ftp":
            return self.send(200, js({"item_type": "ftp", "data": None}))
        if item.startswith("s") and item[1:4].isdigit():
            status = int(item[1:4])
            body = {"": b"", "-blank": b"  \n\t ", "-long": ("\u00e9" * 300).encode()}[item[4:]]
            return self.send(status, body)
        if item == "notjson":
            return self.send(200, b"<html>")
        if item == "array":
            return self.send(200, b"[1,2]")
        if item == "big":
            return self.send(200, b'"' + b"a" * (2 * 1024 * 1024) + b'"')
        if item == "deep":
            nested = b"[" * 100000 + b"]" * 100000
            return self.send(200, b'{"item_type":"sftp","data":' + nested + b"}")
        if item == "deep-object":
            nested = b'{"a":' * 100000 + b"1" + b"}" * 100000
            return self.send(200, b'{"item_type":"sftp","data":' + nested + b"}")
        if item == "deep-text":
            nested = "[" * 100000 + "]" * 100000
            return self.send(200, js({"item_type": "sftp", "data": nested}))
        if item == "moved":
            return self.send(302, b"", [("Location", "/teams/%s/vault/items/echo" % parts[2])])
        return self.send(404)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
