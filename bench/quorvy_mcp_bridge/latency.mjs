// Round-trip times of ping and tools/list from the MCP TypeScript SDK's client
// over one of three roads to the same endpoint:
//   node latency.mjs bridge BRIDGE URL TOKEN N      stdio through quorvy-mcp-bridge
//   node latency.mjs http - URL TOKEN N             the SDK's own streamable HTTP client
//   node latency.mjs mcp-remote PROXY URL TOKEN N   stdio through mcp-remote's proxy.js
// Prints {"ping":[µs...],"tools/list":[µs...]} after a warm-up. The packages
// are taken from the folder QUORVY_NODE_MODULES names (tests/node_modules).
import path from "node:path";
import { pathToFileURL } from "node:url";

const sdk = (file) =>
  import(pathToFileURL(path.join(process.env.QUORVY_NODE_MODULES, "@modelcontextprotocol/sdk/dist/esm", file)).href);
const { Client } = await sdk("client/index.js");
const { StdioClientTransport } = await sdk("client/stdio.js");
const { StreamableHTTPClientTransport } = await sdk("client/streamableHttp.js");

const [road, program, url, token, n] = process.argv.slice(2);
const rounds = Number(n);
let transport;
if (road === "bridge") {
  transport = new StdioClientTransport({ command: program, args: ["--url", url], env: { QUORVY_MCP_TOKEN: token } });
} else if (road === "http") {
  transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: "Bearer " + token } },
  });
} else {
  transport = new StdioClientTransport({
    command: process.execPath,
    args: [program, url, "--transport", "http-only", "--header", "Authorization:Bearer " + token],
    env: { HOME: process.env.HOME, PATH: process.env.PATH },
    stderr: "ignore",
  });
}
const client = new Client({ name: "latency-bench", version: "1.0.0" });
await client.connect(transport, { timeout: 30000 });

const times = { ping: [], "tools/list": [] };
const calls = { ping: () => client.ping(), "tools/list": () => client.listTools() };
for (const [name, call] of Object.entries(calls)) {
  for (let i = 0; i < 20; ++i) await call();
  for (let i = 0; i < rounds; ++i) {
    const start = process.hrtime.bigint();
    await call();
    times[name].push(Number(process.hrtime.bigint() - start) / 1000);
  }
}
await client.close();
console.log(JSON.stringify(times));
process.exit(0);
