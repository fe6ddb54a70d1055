#!/usr/bin/python3
# Event-stream test server (aiohttp) on 127.0.0.1: plain HTTP on PORT and, when
# a certificate folder is given, TLS on TLS_PORT with its server.pem/server.key.
# Usage: sse_server.py PORT [TLS_PORT CERT_DIR]
import asyncio
import ssl
import sys

from aiohttp import web


async def chunks(request, parts, content_type="text/event-stream", pause=0.05, abort=False):
    resp = web.StreamResponse(headers={"Content-Type": content_type, "Cache-Control": "no-cache"})
    await resp.prepare(request)
    for part in parts:
        await resp.write(part)
        await asyncio.sleep(pause)
    if abort:
        request.transport.abort()
        return resp
    await resp.write_eof()
    return resp


async def split(request):
    # "é" and "€" cut between chunks; a chunk with only the first byte of "ñ".
    return await chunks(request, [b"h\xc3", b"\xa9llo \xe2\x82", b"\xac ", b"\xc3", b"\xb1!"])


async def invalid(request):
    return await chunks(request, [b"a\xffb", b"c\xed\xa0\x80d"])


async def truncated(request):
    return await chunks(request, [b"ok", b"\xe2\x82"])


async def empty(request):
    return await chunks(request, [])


async def reset(request):
    return await chunks(request, [b"one", b"two"], abort=True)


async def no_line_end(request):
    # One "data:" line that never ends, until the client gives up.
    resp = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
    await resp.prepare(request)
    piece = b"x" * (1 << 20)
    try:
        await resp.write(b"data: ")
        for _ in range(200):
            await resp.write(piece)
    except (ConnectionResetError, asyncio.CancelledError):
        pass
    return resp


async def endless(request):
    resp = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
    await resp.prepare(request)
    tag = request.query.get("tag", "x")
    try:
        while True:
            await resp.write(f"data: {tag}\n\n".encode())
            await asyncio.sleep(0.05)
    except (ConnectionResetError, asyncio.CancelledError):
        pass
    return resp


QUIET_CLOSED = []


async def quiet(request):
    # One event, then silence until the client goes away.
    resp = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
    await resp.prepare(request)
    await resp.write(b"data: hello\n\n")
    try:
        while request.transport is not None and not request.transport.is_closing():
            await asyncio.sleep(0.05)
    finally:
        QUIET_CLOSED.append(1)
    return resp


async def quiet_closed(request):
    return web.json_response({"closed": len(QUIET_CLOSED)})


async def burst(request):
    # n events, each written on its own, then the end of the body.
    resp = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
    await resp.prepare(request)
    for i in range(int(request.query.get("n", "1000"))):
        await resp.write(b"data: event %d\n\n" % i)
    await resp.write_eof()
    return resp


async def flood(request):
    # "data: <n> <padding>" events (n from 1, each about size bytes) as fast as
    # the client reads them for that many seconds, then "data: end <count>".
    resp = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
    await resp.prepare(request)
    seconds, size = float(request.query.get("seconds", "5")), int(request.query.get("size", "16000"))
    pad = b"f" * max(0, size - 20)
    until = asyncio.get_running_loop().time() + seconds
    n = 0
    while asyncio.get_running_loop().time() < until:
        chunk = bytearray()
        for _ in range(16):
            n += 1
            chunk += b"data: %d %s\n\n" % (n, pad)
        await resp.write(bytes(chunk))
    await resp.write(b"data: end %d\n\n" % n)
    await resp.write_eof()
    return resp


async def slow_end(request):
    # One event, then the end of the body after that many seconds.
    resp = web.StreamResponse(headers={"Content-Type": "text/event-stream"})
    await resp.prepare(request)
    await resp.write(b"data: hello\n\n")
    await asyncio.sleep(float(request.query.get("after", "1")))
    await resp.write_eof()
    return resp


async def sse(request):
    return await chunks(request, [
        b"data: one\n", b"data:two\n", b"data:  three\n", b"data:\n",
        b"event: x\nid: 1\nretry: 5\n: comment\n\n",
        b"data: sp", b"lit\r\n", b"data: caf\xc3", b"\xa9\n",
        b"data: last\r",
    ])


async def plain_json(request):
    return web.json_response({"data": "not an event stream"})


async def status(request):
    return web.Response(status=int(request.match_info["code"]), text="no key")


async def redirect(request):
    raise web.HTTPFound(request.query["to"])


async def echo_headers(request):
    return web.json_response({k.lower(): v for k, v in request.headers.items()})


async def main():
    app = web.Application()
    app.router.add_get("/split", split)
    app.router.add_get("/invalid", invalid)
    app.router.add_get("/truncated", truncated)
    app.router.add_get("/empty", empty)
    app.router.add_get("/reset", reset)
    app.router.add_get("/endless", endless)
    app.router.add_get("/no-line-end", no_line_end)
    app.router.add_get("/quiet", quiet)
    app.router.add_get("/quiet-closed", quiet_closed)
    app.router.add_route("*", "/sse", sse)
    app.router.add_get("/burst", burst)
    app.router.add_route("*", "/flood", flood)
    app.router.add_route("*", "/slow-end", slow_end)
    app.router.add_route("*", "/json", plain_json)
    app.router.add_route("*", "/status/{code}", status)
    app.router.add_route("*", "/redirect", redirect)
    app.router.add_route("*", "/headers", echo_headers)
    runner = web.AppRunner(app)
    await runner.setup()
    await web.TCPSite(runner, "127.0.0.1", int(sys.argv[1])).start()
    if len(sys.argv) > 3:
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(f"{sys.argv[3]}/server.pem", f"{sys.argv[3]}/server.key")
        await web.TCPSite(runner, "127.0.0.1", int(sys.argv[2]), ssl_context=ctx).start()
    await asyncio.Event().wait()


asyncio.run(main())
