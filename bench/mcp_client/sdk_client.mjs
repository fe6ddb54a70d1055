// The MCP TypeScript SDK's client doing what bench_mcp_client measures, for
// the rows beside ours:
//   node sdk_client.mjs handshake stdio N COMMAND ARGS...   connect and list tools, N times
//   node sdk_client.mjs handshake-whole-env stdio N COMMAND ARGS...
//       the same, the program given this process's whole environment and its
//       error output read, as our client must (the SDK passes six variables)
//   node sdk_client.mjs handshake http N URL
//   node sdk_client.mjs call stdio N COMMAND ARGS...        N echo calls on one session
//   node sdk_client.mjs call http N URL
// Prints {"us":[...]} (microseconds per round). The SDK is taken from the
// folder QUORVY_NODE_MODULES names (tests/node_modules).
import path from "node:path";
import { pathToFileURL } from "node:url";

const sdk = (file) =>
  import(pathToFileURL(path.join(process.env.QUORVY_NODE_MODULES, "@modelcontextprotocol/sdk/dist/esm", file)).href);
const { Client } = await sdk("client/index.js");
const { StdioClientTransport } = await sdk("client/stdio.js");
const { StreamableHTTPClientTransport } = await sdk("client/streamableHttp.js");

const [what, road, n, target, ...args] = process.argv.slice(2);
const rounds = Number(n);
const wholeEnv = what === "handshake-whole-env";
const transport = () => {
  if (road !== "stdio") return new StreamableHTTPClientTransport(new URL(target));
  if (!wholeEnv) return new StdioClientTransport({ command: target, args, stderr: "ignore" });
  const t = new StdioClientTransport({ command: target, args, env: { ...process.env }, stderr: "pipe" });
  t.stderr.on("data", () => {});
  return t;
};
const us = [];
const time = async (f) => {
  const start = process.hrtime.bigint();
  await f();
  us.push(Number(process.hrtime.bigint() - start) / 1000);
};

if (what.startsWith("handshake")) {
  for (let i = 0; i < rounds; ++i) {
    let client;
    await time(async () => {
      client = new Client({ name: "bench", version: "1.0.0" });
      await client.connect(transport());
      let cursor;
      for (let page = 0; page < 10; ++page) {
        const listed = await client.listTools(cursor ? { cursor } : {});
        cursor = listed.nextCursor;
        if (!cursor) break;
      }
    });
    await client.close();
  }
} else {
  const client = new Client({ name: "bench", version: "1.0.0" });
  await client.connect(transport());
  for (let i = 0; i < 20; ++i) await client.callTool({ name: "echo", arguments: { message: "warm" } });
  for (let i = 0; i < rounds; ++i)
    await time(() => client.callTool({ name: "echo", arguments: { message: `round ${i}` } }));
  await client.close();
}
console.log(JSON.stringify({ us }));
process.exit(0);
