// An MCP server on the TypeScript SDK behind the SDK's own authorization
// server (mcpAuthRouter), on 127.0.0.1 at a free port ("PORT <n>" on stdout):
//   node auth_router.mjs [path|root|openid] [all|tools]
// path: issuer <base>/as, its metadata at /.well-known/oauth-authorization-server/as;
// root: issuer <base>, metadata at the root; openid: only /.well-known/openid-configuration.
// The MCP endpoint /mcp answers 401 with resource_metadata until a live bearer
// comes; with "tools", initialize and notifications pass without one. Registration, S256 and the resource are checked; tokens live
// `lifetime` seconds; refresh tokens rotate and a reused one is invalid_grant.
//   GET /control?k=v    lifetime=<s>, token=ok|503 (503 HTML at the token endpoint)
//   GET /log            what was asked, as JSON
import crypto from "node:crypto";
import express from "express";
import { mcpAuthRouter, createOAuthMetadata } from "@modelcontextprotocol/sdk/server/auth/router.js";
import { metadataHandler } from "@modelcontextprotocol/sdk/server/auth/handlers/metadata.js";
import { requireBearerAuth } from "@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js";
import { InvalidGrantError, InvalidTargetError, InvalidTokenError } from "@modelcontextprotocol/sdk/server/auth/errors.js";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";

const layout = process.argv[2] ?? "path";
const guard = process.argv[3] ?? "all";
const settings = { lifetime: "2", token: "ok" };
const log = [];
const clients = new Map();
const codes = new Map();    // code -> {client_id, challenge, redirectUri, resource}
const access = new Map();   // token -> {client_id, expires (ms), resource}
const refresh = new Map();  // token -> {client_id, used, resource}
const token = () => crypto.randomBytes(18).toString("base64url");

const app = express();
const listener = app.listen(0, "127.0.0.1", () => start(listener.address().port));

function start(port) {
  const base = `http://127.0.0.1:${port}`;
  const resource = `${base}/mcp`;
  const checkResource = (r) => {
    if (!r || r.href !== resource) throw new InvalidTargetError(`resource must be ${resource}`);
  };
  const tokens = (client_id) => {
    const a = token(), r = token();
    const lifetime = Number(settings.lifetime);
    access.set(a, { client_id, expires: Date.now() + lifetime * 1000, resource });
    refresh.set(r, { client_id, used: false, resource });
    return { access_token: a, token_type: "bearer", expires_in: lifetime, refresh_token: r, scope: "mcp" };
  };
  const provider = {
    clientsStore: {
      getClient: (id) => clients.get(id),
      registerClient: (c) => {
        const full = { ...c, client_id: `client-${token()}`, client_id_issued_at: Math.floor(Date.now() / 1000) };
        clients.set(full.client_id, full);
        log.push({ kind: "register", body: c });
        return full;
      },
    },
    async authorize(client, params, res) {
      log.push({ kind: "authorize", resource: params.resource?.href ?? null, redirect: params.redirectUri });
      const back = new URL(params.redirectUri);
      try {
        checkResource(params.resource);
      } catch (e) {
        back.searchParams.set("error", e.errorCode);
        if (params.state) back.searchParams.set("state", params.state);
        return res.redirect(302, back.href);
      }
      const code = token();
      codes.set(code, { client_id: client.client_id, challenge: params.codeChallenge, redirectUri: params.redirectUri });
      back.searchParams.set("code", code);
      if (params.state) back.searchParams.set("state", params.state);
      res.redirect(302, back.href);
    },
    async challengeForAuthorizationCode(client, code) {
      const c = codes.get(code);
      if (!c || c.client_id !== client.client_id) throw new InvalidGrantError("unknown authorization code");
      return c.challenge;
    },
    async exchangeAuthorizationCode(client, code, _verifier, redirectUri, res) {
      const c = codes.get(code);
      codes.delete(code);
      if (!c || c.client_id !== client.client_id) throw new InvalidGrantError("unknown authorization code");
      if (redirectUri !== c.redirectUri) throw new InvalidGrantError("redirect_uri differs");
      checkResource(res);
      log.push({ kind: "token", grant: "authorization_code" });
      return tokens(client.client_id);
    },
    async exchangeRefreshToken(client, r, _scopes, res) {
      const t = refresh.get(r);
      log.push({ kind: "token", grant: "refresh_token", reused: !!t?.used });
      if (!t || t.used || t.client_id !== client.client_id) throw new InvalidGrantError("refresh token reused or unknown");
      checkResource(res);
      t.used = true;
      return tokens(client.client_id);
    },
    async verifyAccessToken(a) {
      const t = access.get(a);
      if (!t || t.expires <= Date.now()) throw new InvalidTokenError("token expired or unknown");
      return { token: a, clientId: t.client_id, scopes: ["mcp"], expiresAt: Math.floor(t.expires / 1000), resource: new URL(t.resource) };
    },
  };

  const issuerUrl = new URL(layout === "path" ? `${base}/as` : base);
  const off = { rateLimit: false };
  app.get("/control", (req, res) => {
    Object.assign(settings, req.query);
    res.json(settings);
  });
  app.get("/log", (_req, res) => res.json(log));
  app.use("/token", (_req, res, next) => {
    if (settings.token !== "503") return next();
    res.status(503).type("html").send("<html><body><h1>503 Service Unavailable</h1></body></html>");
  });
  // The router serves its metadata at the root; the other layouts move it.
  const metadata = createOAuthMetadata({ provider, issuerUrl, baseUrl: new URL(base) });
  if (layout === "path") app.use("/.well-known/oauth-authorization-server/as", metadataHandler(metadata));
  if (layout !== "root") app.use("/.well-known/oauth-authorization-server", (_req, res) => res.status(404).end());
  if (layout === "openid") app.use("/.well-known/openid-configuration", metadataHandler(metadata));
  app.use(
    mcpAuthRouter({
      provider,
      issuerUrl,
      baseUrl: new URL(base),
      resourceServerUrl: new URL(resource),
      scopesSupported: ["mcp"],
      authorizationOptions: off,
      tokenOptions: off,
      clientRegistrationOptions: off,
      revocationOptions: off,
    }),
  );

  const bearer = requireBearerAuth({
    verifier: provider,
    resourceMetadataUrl: `${base}/.well-known/oauth-protected-resource/mcp`,
  });
  const open = (body) => body?.method === "initialize" || String(body?.method ?? "").startsWith("notifications/");
  const guarded = guard === "tools" ? (req, res, next) => (open(req.body) ? next() : bearer(req, res, next)) : bearer;
  app.post("/mcp", express.json(), guarded, async (req, res) => {
    const server = new McpServer({ name: "auth-router", version: "1.0.0" });
    server.registerTool("whoami", { description: "the bearer used" }, async (extra) => ({
      content: [{ type: "text", text: extra.authInfo?.token ?? "" }],
    }));
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on("close", () => {
      transport.close();
      server.close();
    });
    await server.connect(transport);
    await transport.handleRequest(req, res, req.body);
  });
  app.all("/mcp", bearer, (_req, res) => res.status(405).set("Allow", "POST").end());
  process.stdout.write(`PORT ${port}\n`);
}
