#!/usr/bin/python3
# Authorization server stand-in (aiohttp) on 127.0.0.1:PORT.
#   /authorize?redirect_uri=..&state=..  302 to redirect_uri?code=auth-code&state=..
#   /token/<case>  RFC 6749 token endpoint: records the form post, answers per case
#   /last          the last token request: method, content type, raw body, headers
import asyncio
import sys
from urllib.parse import quote

from aiohttp import web

last = {}


async def authorize(request):
    q = request.query
    raise web.HTTPFound(f"{q['redirect_uri']}?code=auth%2Fcode&state={quote(q['state'], safe='')}")


async def token(request):
    body = await request.read()
    last.clear()
    last.update(method=request.method, content_type=request.headers.get("Content-Type", ""),
                body=body.decode("latin-1"), headers=sorted(k.lower() for k in request.headers.keys()))
    case = request.match_info["case"]
    if case == "ok":
        return web.json_response({"access_token": "a", "expires_in": 3600, "scope": "x"})
    if case == "full":
        return web.json_response({"access_token": "a", "refresh_token": "r", "token_type": "Bearer",
                                  "expires_in": 60, "id_token": "i"})
    if case == "invalid_grant":
        return web.json_response({"error": "invalid_grant", "error_description": "bad code"}, status=400)
    if case == "string_expiry":
        return web.Response(text='{"access_token":"a","expires_in":"3600"}', content_type="application/json")
    if case == "no_token":
        return web.Response(text='{"token_type":"Bearer"}', content_type="application/json")
    if case == "empty":
        return web.Response(body=b"", content_type="application/json")
    if case == "latin1":
        return web.Response(body=b"caf\xe9", status=500, headers={"Content-Type": "text/plain; charset=ISO-8859-1"})
    if case == "odd_status":
        return web.Response(text="teapot?", status=599)
    return web.Response(status=404)


async def last_request(request):
    return web.json_response(last)


async def main():
    app = web.Application()
    app.router.add_get("/authorize", authorize)
    app.router.add_route("*", "/token/{case}", token)
    app.router.add_get("/last", last_request)
    runner = web.AppRunner(app)
    await runner.setup()
    await web.TCPSite(runner, "127.0.0.1", int(sys.argv[1])).start()
    await asyncio.Event().wait()


asyncio.run(main())
