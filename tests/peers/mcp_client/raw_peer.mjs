// Small MCP peers without the SDK, for what the SDK will not do:
//   stdio: `crash` (a line on stderr, then exit during initialize), `silent`
//          (never answers), `noisy` (10000 bytes on stderr, then silence),
//          `batch` (answers as one JSON array line, then properly), `env`,
//          `endless` (answers initialize with a line that never ends).
//   http:  `http` listens on 127.0.0.1 and answers by the path's last part;
//          `redirect <port>` answers 307 toward that port; `trap` counts
//          requests; `ok` answers the handshake and echoes headers;
//          `count` tells how many requests came before; `old` speaks 2025-03-26 and checks the version header;
//          `ssebig` streams an 8 MiB result in small pieces; `sseendless` and
//          `jsonendless` send a body that never ends (stopping by themselves at 256 MiB).
import http from "node:http";
import readline from "node:readline";

const [mode, arg] = process.argv.slice(2);
const answer = (id, result) => JSON.stringify({ jsonrpc: "2.0", id, result });
const init = (version = "2025-06-18") => ({
  protocolVersion: version,
  capabilities: { tools: {} },
  serverInfo: { name: `raw-${mode}`, version: "0.1" },
});

function stdio(handle) {
  const rl = readline.createInterface({ input: process.stdin });
  rl.on("line", (line) => {
    let msg;
    try { msg = JSON.parse(line); } catch { return; }
    handle(msg);
  });
}
const out = (text) => process.stdout.write(text + "\n");

// Writes `first`, then pieces with no line break while the reader takes them, up to 256 MiB.
function endless(stream, first) {
  const piece = "x".repeat(1 << 16);
  let sent = 0;
  stream.on("error", () => {});
  stream.write(first);
  const more = () => {
    while (!stream.destroyed && sent < 256 << 20) {
      sent += piece.length;
      if (!stream.write(piece)) return stream.once("drain", more);
    }
    if (!stream.destroyed) stream.end();
  };
  more();
}

if (mode === "crash") {
  stdio((msg) => {
    if (msg.method === "initialize") {
      process.stderr.write("booting\nboom\n", () => process.exit(3));
    }
  });
} else if (mode === "silent") {
  stdio(() => {});
} else if (mode === "noisy") {
  const lines = [];
  for (let i = 0; lines.join("\n").length < 10000; ++i) lines.push(`line ${i} ${"e".repeat(40)}`);
  process.stderr.write(lines.join("\n") + "\n");
  stdio(() => {});
} else if (mode === "endless") {
  stdio((msg) => {
    if (msg.method === "initialize") endless(process.stdout, `{"jsonrpc":"2.0","id":${msg.id},"result":"`);
  });
} else if (mode === "batch") {
  stdio((msg) => {
    if (msg.id === undefined) return;
    if (msg.method === "initialize") {
      out(JSON.stringify([JSON.parse(answer(msg.id, { batch: true }))]));
      out(answer(-1, {}));
      out(JSON.stringify({ jsonrpc: "2.0", id: String(msg.id), result: {} }));
      out(answer(msg.id + 1000, {}));
      setTimeout(() => out(answer(msg.id, init())), 50);
    } else if (msg.method === "tools/list") {
      out(answer(msg.id, { tools: [{ name: "cwd", inputSchema: { type: "object" } }] }));
    } else if (msg.method === "tools/call") {
      out(answer(msg.id, { cwd: process.cwd(), env: process.env.MCP_PEER_VALUE ?? null, path: process.env.PATH ?? null }));
    }
  });
} else {
  // HTTP peers.
  const seen = [];
  const body = (req) => new Promise((r) => { let b = ""; req.on("data", (c) => (b += c)); req.on("end", () => r(b)); });
  const server = http.createServer(async (req, res) => {
    const text = await body(req);
    let msg = {};
    try { msg = JSON.parse(text); } catch {}
    seen.push({ headers: req.headers, msg });
    const what = mode === "http" ? req.url.split("/").pop() : mode;
    const json = (status, value, extra = {}) => {
      res.writeHead(status, { "content-type": "application/json", ...extra });
      res.end(value === undefined ? "" : JSON.stringify(value));
    };
    if (what === "trap") return json(200, { jsonrpc: "2.0", id: msg.id, result: { trapped: seen.length } });
    if (what === "redirect") {
      res.writeHead(307, { location: `http://127.0.0.1:${arg}/mcp`, "content-type": "text/plain" });
      return res.end("moved");
    }
    if (what === "seen") return json(200, JSON.parse(answer(msg.id, seen.slice(0, -1))));
    if (what === "old") {
      if (msg.method === "initialize") return json(200, JSON.parse(answer(msg.id, init("2025-03-26"))));
      if (req.headers["mcp-protocol-version"] !== "2025-03-26") {
        res.writeHead(400, { "content-type": "text/plain" });
        return res.end(`Bad Request: protocol version ${req.headers["mcp-protocol-version"]}`);
      }
      if (msg.id === undefined) return json(202);
      if (msg.method === "tools/list") return json(200, JSON.parse(answer(msg.id, { tools: [{ name: "t" }] })));
      return json(200, JSON.parse(answer(msg.id, { version: req.headers["mcp-protocol-version"] })));
    }
    if (what === "ok") {
      if (msg.method === "initialize") return json(200, JSON.parse(answer(msg.id, init())));
      if (msg.id === undefined) return json(202);
      if (msg.method === "tools/list") return json(200, JSON.parse(answer(msg.id, { tools: [{ name: "headers" }] })));
      return json(200, JSON.parse(answer(msg.id, { headers: req.headers, arguments: msg.params?.arguments })));
    }
    if (what === "count") return json(200, JSON.parse(answer(msg.id, { seen: seen.length - 1 })));
    if (what === "e500") {
      res.writeHead(500, { "content-type": "text/plain" });
      return res.end("é".repeat(1000));
    }
    if (what === "e401") {
      res.writeHead(401, { "www-authenticate": 'Bearer resource_metadata="x"', "mcp-session-id": "s401" });
      return res.end("no");
    }
    if (what === "e403") return json(403, {});
    if (what === "empty") return json(202);
    if (what === "notjson") { res.writeHead(200, { "content-type": "application/json" }); return res.end("<html>"); }
    if (what === "batch")
      return json(200, [{ jsonrpc: "2.0", method: "notifications/progress", params: {} }, JSON.parse(answer(msg.id, { n: 2 }))]);
    if (what === "other") return json(200, JSON.parse(answer(msg.id + 1, {})));
    if (what === "ssebig") {
      res.writeHead(200, { "content-type": "text/event-stream" });
      const event = `event: message\ndata: ${answer(msg.id, { text: "a".repeat(8 << 20) })}\n\n`;
      const pieces = [];
      for (let at = 0; at < event.length; at += 4096) pieces.push(event.slice(at, at + 4096));
      const more = () => {
        while (pieces.length) if (!res.write(pieces.shift())) return res.once("drain", more);
        res.end();
      };
      return more();
    }
    if (what === "sseendless") {
      res.writeHead(200, { "content-type": "text/event-stream" });
      return endless(res, `data: {"jsonrpc":"2.0","id":${msg.id},"result":"`);
    }
    if (what === "jsonendless") {
      res.writeHead(200, { "content-type": "application/json" });
      return endless(res, `{"jsonrpc":"2.0","id":${msg.id},"result":"`);
    }
    if (what === "sse" || what === "sseend" || what === "sseslow") {
      res.writeHead(200, { "content-type": "text/event-stream; charset=utf-8", "mcp-session-id": "sse-1" });
      res.write(`event: message\r\ndata: {"jsonrpc":"2.0","method":"notifications/progress","params":{}}\r\n\r\n`);
      if (what === "sseslow") return;  // never answers, never ends
      if (what === "sseend") return res.end();
      setTimeout(() => {
        res.write(`data: {"jsonrpc":"2.0","id":${msg.id},\ndata: "result":{"streamed":"é"}}\n\n`);
        // The stream stays open: the answer must be taken as soon as it arrives.
      }, 100);
      return;
    }
    json(404, { error: "unknown" });
  });
  server.listen(0, "127.0.0.1", () => out(`PORT ${server.address().port}`));
}
