// MCP servers on the TypeScript SDK, one behaviour per mode, for the MCP
// client tests: `node sdk_peer.mjs <mode> [stdio|http]`. Over http it listens
// on 127.0.0.1 at a free port and prints "PORT <n>" on its output.
import http from "node:http";
import { Server } from "@modelcontextprotocol/sdk/server/index.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import {
  CallToolRequestSchema,
  CreateMessageResultSchema,
  EmptyResultSchema,
  ListToolsRequestSchema,
} from "@modelcontextprotocol/sdk/types.js";

const [mode = "basic", over = "stdio"] = process.argv.slice(2);
const tool = (name) => ({ name, description: `tool ${name}`, inputSchema: { type: "object", properties: {} } });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const pages = [];  // cursors asked for, in order

function listing(cursor) {
  pages.push(cursor ?? null);
  const page = pages.length;
  if (mode === "endless")
    return { tools: Array.from({ length: 5 }, (_, i) => tool(`p${page}t${i}`)), nextCursor: `c${page}` };
  if (mode === "big")
    return { tools: Array.from({ length: 80 }, (_, i) => tool(`p${page}t${i}`)), ...(page < 2 ? { nextCursor: "more" } : {}) };
  if (mode === "hundred") return { tools: Array.from({ length: 100 }, (_, i) => tool(`tool_${i}`)) };
  if (mode === "odd")
    return {
      tools: [
        { description: "no name", inputSchema: { type: "object" } },
        { name: 7, inputSchema: { type: "object" } },
        { name: "null_schema", inputSchema: null },
        { name: "no_schema", description: 12, annotations: { readOnlyHint: "true", destructiveHint: true } },
        { name: "ro", description: "x".repeat(1200), inputSchema: { type: "object" }, annotations: { readOnlyHint: true } },
      ],
    };
  return { tools: [tool("echo"), tool("slow"), tool("ask"), tool("pages")] };
}

function makeServer() {
  const server = new Server({ name: `peer-${mode}`, version: "1.0.0" }, { capabilities: { tools: {}, logging: {} } });
  // The SDK checks listed tools; the raw handlers below answer what a mode needs.
  server.setRequestHandler(ListToolsRequestSchema, async (req) => listing(req.params?.cursor));
  server.setRequestHandler(CallToolRequestSchema, async (req, extra) => {
    const { name, arguments: args } = req.params;
    if (name === "echo") return { content: [{ type: "text", text: JSON.stringify(args ?? null) }] };
    if (name === "pages") return { content: [{ type: "text", text: JSON.stringify(pages) }] };
    if (name === "slow") {
      await sleep(Number(args?.ms ?? 300));
      return { content: [{ type: "text", text: `slept ${args?.ms ?? 300}` }] };
    }
    if (name === "progress") {
      await extra.sendNotification({ method: "notifications/message", params: { level: "info", data: "working" } });
      await sleep(300);
      return { content: [{ type: "text", text: "done" }] };
    }
    if (name === "ask") {
      // The client answers a ping and refuses sampling.
      const pong = await server.request({ method: "ping" }, EmptyResultSchema);
      let sampling;
      try {
        await server.request(
          { method: "sampling/createMessage", params: { messages: [], maxTokens: 1 } },
          CreateMessageResultSchema,
        );
        sampling = "answered";
      } catch (e) {
        sampling = `${e.code} ${e.message}`;
      }
      return { content: [{ type: "text", text: JSON.stringify({ pong, sampling }) }] };
    }
    return { content: [{ type: "text", text: `no tool ${name}` }], isError: true };
  });
  return server;
}

if (mode === "banner") process.stdout.write("peer starting up, not JSON\n\n");

if (over === "stdio") {
  await makeServer().connect(new StdioServerTransport());
} else {
  const transports = new Map();
  const httpServer = http.createServer(async (req, res) => {
    const sid = req.headers["mcp-session-id"];
    let transport = sid ? transports.get(sid) : undefined;
    if (!transport) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => `sid-${Math.random().toString(16).slice(2)}`,
        onsessioninitialized: (id) => transports.set(id, transport),
      });
      await makeServer().connect(transport);
    }
    await transport.handleRequest(req, res);
  });
  httpServer.listen(0, "127.0.0.1", () => process.stdout.write(`PORT ${httpServer.address().port}\n`));
}
