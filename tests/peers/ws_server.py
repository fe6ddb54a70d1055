#!/usr/bin/python3
# WebSocket test server (python3-websockets) on 127.0.0.1.
# Usage: ws_server.py PORT TLS_PORT SILENT_PORT CERT_DIR
#   PORT / TLS_PORT: echo server; text commands "binary:<n>", "big:<n>" (one
#   frame), "frames:<count>:<size>" (one message in count frames),
#   "close:<code>:<reason>", "close-none", "drop", "headers"; /missing gives 404;
#   subprotocol "chat.v1" when asked.
#   SILENT_PORT: completes the handshake, then never answers anything; on the
#   path /stuck it also stops reading, so the client's writes back up.
import asyncio
import base64
import hashlib
import http
import ssl
import sys

import websockets
from websockets.frames import Close


async def echo(ws, path):
    try:
        async for msg in ws:
            if isinstance(msg, bytes):
                await ws.send(msg)
            elif msg.startswith("binary:"):
                await ws.send(bytes(range(int(msg[7:]))))
            elif msg.startswith("big:"):
                await ws.send("x" * int(msg[4:]))
            elif msg.startswith("frames:"):
                _, count, size = msg.split(":")
                await ws.send(("y" * int(size) for _ in range(int(count))))
            elif msg.startswith("close:"):
                _, code, reason = msg.split(":", 2)
                await ws.close(int(code), reason)
            elif msg == "close-none":
                await ws.write_frame(True, 0x8, b"")
                await asyncio.sleep(0.5)
                ws.transport.close()
            elif msg == "drop":
                ws.transport.abort()
            elif msg == "headers":
                await ws.send(ws.request_headers.get("X-Custom", ""))
            else:
                await ws.send(msg)
    except websockets.ConnectionClosed:
        pass


async def process_request(path, headers):
    if path == "/missing":
        return http.HTTPStatus.NOT_FOUND, [], b"no such socket\n"
    return None


async def silent(reader, writer):
    head = await reader.readuntil(b"\r\n\r\n")
    key = ""
    for line in head.decode().split("\r\n"):
        if line.lower().startswith("sec-websocket-key:"):
            key = line.split(":", 1)[1].strip()
    accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
    writer.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 b"Sec-WebSocket-Accept: " + accept + b"\r\n\r\n")
    await writer.drain()
    if head.split(b" ")[1] == b"/stuck":
        await asyncio.Event().wait()
    while await reader.read(65536):
        pass


async def main():
    port, tls_port, silent_port, certs = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(f"{certs}/server.pem", f"{certs}/server.key")
    kw = dict(subprotocols=["chat.v1"], process_request=process_request, max_size=None)
    async with websockets.serve(echo, "127.0.0.1", port, **kw), \
            websockets.serve(echo, "127.0.0.1", tls_port, ssl=ctx, **kw):
        server = await asyncio.start_server(silent, "127.0.0.1", silent_port)
        async with server:
            await asyncio.Event().wait()


asyncio.run(main())
