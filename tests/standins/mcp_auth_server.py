#!/usr/bin/python3
# An MCP server behind OAuth on 127.0.0.1 (free port, printed as "PORT <n>"),
# with its own authorization server: protected-resource metadata, RFC 8414 or
# OpenID metadata, dynamic registration, authorization with PKCE (S256) and
# resource indicators, a token endpoint with rotating refresh tokens, and
# revocation. Optional TLS: --tls CERT KEY.
#
#   POST /mcp              JSON-RPC; 401 with resource_metadata unless the bearer is live
#   GET  /control?k=v&..   changes the settings below; GET /log gives what was asked
import base64
import hashlib
import json
import secrets
import ssl
import sys
import time
from urllib.parse import urlencode

from aiohttp import web

settings = {
    "prm": "path",          # path | root | none
    "as": "path",           # path | root | openid
    "resource": "self",     # self | other
    "pkce": "S256",         # S256 | plain | absent
    "registration": "yes",  # yes | no | bad
    "lifetime": "3600",     # seconds; "none" leaves expires_in out
    "refresh": "yes",       # yes | no
    "token": "ok",          # ok | 503 | invalid_grant
    "revoke": "ok",         # ok | 400
    "authorize": "ok",      # ok | deny
    "challenge_scope": "",  # scope in the 401 challenge, absent when empty
    "email": "",
    "sub": "",
    "preset_client": "",    # a client id accepted without registration
    "preset_secret": "",
    "hold": "no",           # yes: token requests wait until set to no
}
released = None
defaults = dict(settings)
clients = {}      # client_id -> redirect_uris
codes = {}        # code -> grant details
access = {}       # access token -> expiry (0: none)
refresh = {}      # refresh token -> {"client_id", "used"}
log = []


def base(request):
    return f"{request.scheme}://{request.host}"


def record(kind, **values):
    log.append(dict(kind=kind, **values))


async def control(request):
    if request.query.get("reset"):
        settings.clear()
        settings.update(defaults)
    for k, v in request.query.items():
        settings[k] = v
    if settings["hold"] == "yes":
        released.clear()
    else:
        released.set()
    if request.query.get("reset"):
        clients.clear()
        codes.clear()
        access.clear()
        refresh.clear()
        log.clear()
    return web.json_response(settings)


async def show_log(request):
    return web.json_response(log)


def challenge(request):
    text = f'Bearer resource_metadata="{base(request)}/.well-known/oauth-protected-resource/mcp"'
    if settings["challenge_scope"]:
        text += f', scope="{settings["challenge_scope"]}"'
    return text


def live(request):
    auth = request.headers.get("Authorization", "")
    if not auth.startswith("Bearer "):
        return None
    token = auth[7:]
    expiry = access.get(token)
    if expiry is None or (expiry and expiry < time.time()):
        return None
    return token


async def mcp(request):
    token = live(request)
    if token is None:
        record("mcp-refused", authorization=request.headers.get("Authorization", ""))
        return web.Response(status=401, headers={"WWW-Authenticate": challenge(request)})
    message = await request.json()
    record("mcp", method=message.get("method"), token=token)
    if "id" not in message:
        return web.Response(status=202)
    method = message["method"]
    if method == "initialize":
        result = {"protocolVersion": "2025-06-18", "serverInfo": {"name": "auth-standin", "version": "1"},
                  "capabilities": {"tools": {}}}
    elif method == "tools/list":
        result = {"tools": [{"name": "whoami", "inputSchema": {"type": "object"}}]}
    elif method == "tools/call":
        result = {"content": [{"type": "text", "text": token}]}
    else:
        return web.json_response({"jsonrpc": "2.0", "id": message["id"],
                                  "error": {"code": -32601, "message": "no such method"}})
    return web.json_response({"jsonrpc": "2.0", "id": message["id"], "result": result})


def issuer(request):
    return base(request) + ("/as" if settings["as"] == "path" else "")


async def protected_resource(request):
    wanted = request.path.endswith("/mcp")
    if settings["prm"] == "none" or (settings["prm"] == "path") != wanted:
        return web.Response(status=404)
    resource = base(request) + "/mcp" if settings["resource"] == "self" else "https://elsewhere.example/mcp"
    return web.json_response({"resource": resource, "authorization_servers": [issuer(request)],
                              "scopes_supported": ["mcp.read", "mcp.write"]})


def metadata(request):
    b = base(request)
    doc = {"issuer": issuer(request), "authorization_endpoint": b + "/authorize", "token_endpoint": b + "/token",
           "revocation_endpoint": b + "/revoke", "response_types_supported": ["code"]}
    if settings["registration"] != "no":
        doc["registration_endpoint"] = b + "/register"
    if settings["pkce"] == "S256":
        doc["code_challenge_methods_supported"] = ["S256"]
    elif settings["pkce"] == "plain":
        doc["code_challenge_methods_supported"] = ["plain"]
    return doc


async def as_metadata(request):
    layout = settings["as"]
    path = request.path
    if path == "/.well-known/oauth-authorization-server/as" and layout == "path":
        return web.json_response(metadata(request))
    if path == "/.well-known/oauth-authorization-server" and layout == "root":
        return web.json_response(metadata(request))
    if path == "/.well-known/openid-configuration" and layout == "openid":
        return web.json_response(metadata(request))
    return web.Response(status=404)


async def register(request):
    body = await request.json()
    record("register", body=body)
    if settings["registration"] == "bad":
        return web.Response(status=201, text="<html>registered?</html>", content_type="text/html")
    client_id = "client-" + secrets.token_hex(4)
    clients[client_id] = body.get("redirect_uris", [])
    return web.json_response({"client_id": client_id, "client_secret": "unused-secret"}, status=201)


async def authorize(request):
    q = request.query
    record("authorize", query=dict(q))
    known = q.get("client_id") in clients or (settings["preset_client"] and q.get("client_id") == settings["preset_client"])
    redirect = q.get("redirect_uri", "")
    if not known or (q.get("client_id") in clients and redirect not in clients[q["client_id"]]):
        return web.Response(status=400, text="unknown client or redirect")
    if q.get("response_type") != "code" or q.get("code_challenge_method") != "S256" or not q.get("code_challenge"):
        return web.Response(status=400, text="PKCE S256 required")
    if not settings["preset_client"] and q.get("resource") != base(request) + "/mcp":
        return web.Response(status=400, text="wrong resource")
    if settings["authorize"] == "deny":
        raise web.HTTPFound(redirect + "?" + urlencode({"error": "access_denied", "state": q.get("state", "")}))
    code = secrets.token_urlsafe(12)
    codes[code] = {"client_id": q["client_id"], "challenge": q["code_challenge"], "redirect_uri": redirect,
                   "resource": q.get("resource"), "scope": q.get("scope")}
    raise web.HTTPFound(redirect + "?" + urlencode({"code": code, "state": q.get("state", "")}))


def id_token():
    claims = {}
    if settings["email"]:
        claims["email"] = settings["email"]
    if settings["sub"]:
        claims["sub"] = settings["sub"]
    if not claims:
        return None
    part = base64.urlsafe_b64encode(json.dumps(claims).encode()).decode().rstrip("=")
    return "eyJhbGciOiJub25lIn0." + part + ".sig"


def issue(client_id, resource, scope):
    token = "at-" + secrets.token_hex(8)
    lifetime = settings["lifetime"]
    access[token] = time.time() + int(lifetime) if lifetime != "none" else 0
    answer = {"access_token": token, "token_type": "Bearer", "scope": scope or "mcp.read mcp.write"}
    if lifetime != "none":
        answer["expires_in"] = int(lifetime)
    if settings["refresh"] == "yes":
        rt = "rt-" + secrets.token_hex(8)
        refresh[rt] = {"client_id": client_id, "used": False, "resource": resource, "scope": scope}
        answer["refresh_token"] = rt
    if (it := id_token()) is not None:
        answer["id_token"] = it
    return answer


def refuse(error, description=""):
    return web.json_response({"error": error, "error_description": description}, status=400)


async def token(request):
    form = await request.post()
    record("token", form=dict(form))
    await released.wait()
    if settings["token"] == "invalid_grant":
        return refuse("invalid_grant", "refresh token revoked")
    if settings["token"] == "503":
        return web.Response(status=503, text="<html><body>busy</body></html>", content_type="text/html")
    grant = form.get("grant_type")
    if settings["preset_client"] and form.get("client_id") == settings["preset_client"]:
        if form.get("client_secret") != settings["preset_secret"]:
            return refuse("invalid_client", "bad secret")
    if grant == "authorization_code":
        details = codes.pop(form.get("code", ""), None)
        if details is None:
            return refuse("invalid_grant", "unknown code")
        verifier = form.get("code_verifier", "")
        challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).decode().rstrip("=")
        if challenge != details["challenge"]:
            return refuse("invalid_grant", "PKCE verification failed")
        if form.get("redirect_uri") != details["redirect_uri"] or form.get("client_id") != details["client_id"]:
            return refuse("invalid_grant", "redirect or client differs")
        if form.get("resource") != details["resource"]:
            return refuse("invalid_target", "resource differs")
        return web.json_response(issue(details["client_id"], details["resource"], details["scope"]))
    if grant == "refresh_token":
        entry = refresh.get(form.get("refresh_token", ""))
        if entry is None or entry["used"]:
            return refuse("invalid_grant", "refresh token reused or unknown")
        if entry["client_id"] != form.get("client_id"):
            return refuse("invalid_grant", "client differs")
        entry["used"] = True
        return web.json_response(issue(entry["client_id"], entry["resource"], entry["scope"]))
    return refuse("unsupported_grant_type")


async def revoke(request):
    form = await request.post()
    record("revoke", form=dict(form))
    if settings["revoke"] == "400":
        return web.json_response({"error": "invalid_request"}, status=400)
    return web.Response(status=200)


async def main():
    global released
    released = asyncio.Event()
    released.set()
    app = web.Application()
    app.router.add_get("/control", control)
    app.router.add_get("/log", show_log)
    app.router.add_post("/mcp", mcp)
    app.router.add_post("/mcp/v1self", mcp)
    app.router.add_get("/.well-known/oauth-protected-resource", protected_resource)
    app.router.add_get("/.well-known/oauth-protected-resource/mcp", protected_resource)
    app.router.add_get("/.well-known/oauth-authorization-server", as_metadata)
    app.router.add_get("/.well-known/oauth-authorization-server/as", as_metadata)
    app.router.add_get("/.well-known/openid-configuration", as_metadata)
    app.router.add_post("/register", register)
    app.router.add_get("/authorize", authorize)
    app.router.add_post("/token", token)
    app.router.add_post("/revoke", revoke)
    context = None
    if len(sys.argv) >= 4 and sys.argv[1] == "--tls":
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    site = web.TCPSite(runner, "127.0.0.1", 0, ssl_context=context)
    await site.start()
    port = site._server.sockets[0].getsockname()[1]
    print(f"PORT {port}", flush=True)
    await asyncio.Event().wait()


if __name__ == "__main__":
    import asyncio
    asyncio.run(main())
