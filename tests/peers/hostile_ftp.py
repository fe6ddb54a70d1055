#!/usr/bin/env python3
"""An FTP server that misbehaves on listings, by the user name it is given:

  silent   opens the data connection and never sends on it; answers ABOR
  endless  sends listing lines without end (stops by itself at 1 GiB);
           hangs up the control connection on ABOR
  quiet    (after AUTH TLS) accepts the data connection but never starts
           its TLS handshake; answers ABOR
  hugereply answers USER with one reply line of 32 MiB
  hugeentry lists an entry "kept" and one whose name is 32 MiB long
  manyshort lists 60 MiB of short lines (about 1.3 million entries), then
           ends as a listing does; answers ABOR

Any password logs in. Usage: hostile_ftp.py DIR PORT (DIR holds server.pem
and server.key). The server stops by itself after an hour.
"""
import socket
import ssl
import sys
import threading
import time

LINE = b"-rw-r--r-- 1 owner group 1 Jan 01 00:00 endless-file\r\n" * 1024
HUGE = 32 << 20


def many_short(session, data):
    line = b"-rw-r--r-- 1 o g 1 Jan 01 00:00 f%07d\r\n"
    sent = 0
    try:
        block = b"".join(line % i for i in range(4096))
        while sent < 60 << 20:
            data.sendall(block)
            sent += len(block)
        data.close()
        session.say("226 listed")
    except OSError:
        pass


def flood(data):
    sent = 0
    try:
        while sent < 1 << 30:
            data.sendall(LINE)
            sent += len(LINE)
    except OSError:
        pass
    data.close()


class Session:
    def __init__(self, conn, tls):
        self.conn = conn
        self.tls = tls
        self.reader = conn.makefile("rb")
        self.user = ""
        self.listener = None
        self.data = None

    def say(self, line):
        self.conn.sendall((line + "\r\n").encode())

    def run(self):
        self.say("220 hostile ready")
        while True:
            raw = self.reader.readline(4096)
            if not raw:
                return
            verb, _, arg = raw.decode("utf-8", "replace").strip().partition(" ")
            if not self.handle(verb.upper(), arg):
                return

    def handle(self, verb, arg):
        if verb == "AUTH":
            self.say("234 go ahead")
            self.conn = self.tls.wrap_socket(self.conn, server_side=True)
            self.reader = self.conn.makefile("rb")
        elif verb == "USER" and arg == "hugereply":
            self.conn.sendall(b"331 " + b"p" * HUGE + b"\r\n")
        elif verb == "USER":
            self.user = arg
            self.say("331 password please")
        elif verb == "PASS":
            self.say("230 logged in")
        elif verb in ("TYPE", "PBSZ", "PROT", "NOOP"):
            self.say("200 ok")
        elif verb == "PWD":
            self.say('257 "/" is the folder')
        elif verb == "QUIT":
            self.say("221 bye")
            return False
        elif verb == "EPSV":
            self.listener = socket.socket()
            self.listener.bind(("127.0.0.1", 0))
            self.listener.listen(1)
            self.say(f"229 Entering Extended Passive Mode (|||{self.listener.getsockname()[1]}|)")
        elif verb == "LIST" and self.listener:
            self.data, _ = self.listener.accept()
            self.listener.close()
            self.listener = None
            self.say("150 here it comes")
            if self.user == "endless":
                threading.Thread(target=flood, args=(self.data,), daemon=True).start()
            elif self.user == "manyshort":
                threading.Thread(target=many_short, args=(self, self.data), daemon=True).start()
            elif self.user == "hugeentry":
                self.data.sendall(b"-rw-r--r-- 1 owner group 1 Jan 01 00:00 kept\r\n"
                                  b"-rw-r--r-- 1 owner group 1 Jan 01 00:00 " + b"n" * HUGE + b"\r\n")
                self.data.close()
                self.data = None
                self.say("226 listed")
            elif self.user == "quiet":
                # Never answers the handshake; once the client gives up, says so as servers do.
                try:
                    while self.data.recv(4096):
                        pass
                except OSError:
                    pass
                self.data.close()
                self.data = None
                self.say("426 data connection closed")
        elif verb == "ABOR":
            if self.user == "endless":
                return False
            if self.data:
                self.data.close()
                self.data = None
            self.say("426 transfer aborted")
            self.say("226 abort done")
        else:
            self.say("502 not here")
        return True


def serve(conn, tls):
    try:
        Session(conn, tls).run()
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def main():
    folder, port = sys.argv[1], int(sys.argv[2])
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(f"{folder}/server.pem", f"{folder}/server.key")
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", port))
    server.listen(16)
    server.settimeout(1)
    until = time.monotonic() + 3600
    while time.monotonic() < until:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            continue
        threading.Thread(target=serve, args=(conn, tls), daemon=True).start()


if __name__ == "__main__":
    main()
