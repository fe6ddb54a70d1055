// Drives quorvy-mcp-bridge with @modelcontextprotocol/client:
//   node client_v2.mjs BRIDGE URL TOKEN default|modern
// default: the legacy handshake; modern: pinned to revision 2026-07-28, with
// subscriptions/listen ended in order and then dropped by the endpoint.
// Prints one JSON line with what the session saw.
import { Client } from "@modelcontextprotocol/client";
import { StdioClientTransport } from "@modelcontextprotocol/client/stdio";

const [bridge, url, token, mode] = process.argv.slice(2);
const control = new URL(url).origin;
const transport = new StdioClientTransport({
  command: bridge,
  args: ["--url", url],
  env: { QUORVY_MCP_TOKEN: token },
  stderr: "pipe",
});
const options = mode === "modern" ? { versionNegotiation: { mode: { pin: "2026-07-28" } } } : {};
const client = new Client({ name: "Cl\u00efent v2", version: "2.5.0" }, options);
const out = { mode };
await client.connect(transport, { timeout: 10000 });
out.tools = (await client.listTools()).tools.map((t) => t.name);
out.call = (await client.callTool({ name: "echo", arguments: { text: "x" } })).content[0].text;
try {
  await client.callTool({ name: "\u00e9cho" });
} catch (e) {
  out.unknown = e.code ?? String(e);
}
if (mode === "modern") {
  const listen = async (plan) => {
    await fetch(control + "/_listen", { method: "POST", body: JSON.stringify(plan) });
    const seen = [];
    client.setNotificationHandler("notifications/tools/list_changed", () => seen.push("tools"));
    const sub = await client.listen({ toolsListChanged: true });
    const closed = await sub.closed;
    return { honored: sub.honoredFilter, seen, closed };
  };
  out.graceful = await listen(["wait:200", "tools", "wait:200", "close"]);
  out.dropped = await listen(["wait:200", "tools", "wait:200", "drop"]);
}
await client.close();
console.log(JSON.stringify(out));
