// Drives quorvy-mcp-bridge with the MCP TypeScript SDK's stdio client:
//   node sdk_client.mjs BRIDGE URL TOKEN
// prints one JSON line with what the session saw.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [bridge, url, token] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: bridge,
  args: ["--url", url],
  env: { QUORVY_MCP_TOKEN: token },
  stderr: "pipe",
});
const client = new Client({ name: "sdk-test-client", version: "1.0.0" });
const out = {};
await client.connect(transport, { timeout: 10000 });
out.server = client.getServerVersion();
out.protocol = transport.protocolVersion ?? null;
out.tools = (await client.listTools()).tools.map((t) => t.name);
const call = await client.callTool({ name: "echo", arguments: { text: "h\u00e9llo" } });
out.call = call.content[0].text;
out.ping = await client.ping();
try {
  await client.callTool({ name: "missing" });
  out.unknown = null;
} catch (e) {
  out.unknown = e.code ?? String(e);
}
await client.close();
console.log(JSON.stringify(out));
