// The MCP TypeScript SDK's stdio client through quorvy-mcp-bridge to the
// running server: lists the tools (so callTool knows their output schemas),
// calls one, and prints what it got as one JSON object.
// Usage: node bridge_call.mjs <bridge> <url> <token> <tool>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [bridge, url, token, tool] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: bridge,
  args: ["--url", url],
  env: { QUORVY_MCP_TOKEN: token },
  stderr: "pipe",
});
const client = new Client({ name: "sdk-bridge-client", version: "1.0.0" });
const out = {};
await client.connect(transport, { timeout: 10000 });
const listed = (await client.listTools()).tools.find((t) => t.name === tool);
out.hasOutputSchema = !!listed?.outputSchema;
try {
  out.result = await client.callTool({ name: tool, arguments: {} });
} catch (e) {
  out.refused = { code: e.code ?? null, message: String(e.message ?? e) };
}
await client.close();
process.stdout.write(JSON.stringify(out));
