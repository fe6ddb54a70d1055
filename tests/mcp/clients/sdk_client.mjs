// The official TypeScript SDK client (v1) against the running server: one
// scenario, its observations printed as one JSON object for the test to judge.
// Usage: node sdk_client.mjs <url> <token> <scenario> [count]
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport, StreamableHTTPError } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token, scenario, countText] = process.argv.slice(2);

function connect(name, headers = {}) {
  const client = new Client({ name, version: '1.0.0' });
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}`, ...headers } },
  });
  return client.connect(transport).then(() => ({ client, transport }));
}

// The HTTP status of a refusal, or its JSON-RPC code, or the message.
async function refusal(promise) {
  try {
    await promise;
    return { ok: true };
  } catch (e) {
    if (e instanceof StreamableHTTPError) return { http: e.code, message: e.message };
    return { code: e.code, message: e.message };
  }
}

const out = {};
if (scenario === 'tour') {
  const { client, transport } = await connect('Claude Code');
  out.protocolVersion = transport.protocolVersion;
  out.sessionId = transport.sessionId;
  out.server = client.getServerVersion();
  out.instructionsLength = Buffer.byteLength(client.getInstructions() ?? '');
  out.tools = (await client.listTools()).tools.map((t) => t.name);
  // callTool checks structuredContent against the tool's outputSchema itself.
  out.scopes = await client.callTool({ name: 'scopes_list', arguments: {} });
  out.board = await client.callTool({ name: 'board_read', arguments: { board_id: 'b1' } });
  out.failed = await client.callTool({ name: 'board_read', arguments: { board_id: 'missing' } });
  out.resources = await client.listResources();
  out.read = await client.readResource({ uri: 'quorvy://documents/personal/doc-1' });
  out.ping = await client.ping();
  out.unknownTool = await refusal(client.callTool({ name: 'no_such_tool', arguments: {} }));
  out.unknownMethod = await refusal(client.listPrompts());
  out.missingResource = await refusal(client.readResource({ uri: 'quorvy://notes/personal/x' }));
  await client.close();
} else if (scenario === 'crowd') {
  // Many clients at once, each named differently, one tool call each, all in
  // flight together (the stand-in front end holds them until all arrived).
  const names = JSON.parse(countText);
  const clients = await Promise.all(names.map(([name, agent]) => connect(name, agent ? { 'User-Agent': agent } : {})));
  await new Promise((r) => setTimeout(r, 300));
  out.results = await Promise.all(
    clients.map(({ client }, i) =>
      client.callTool({ name: 'boards_list', arguments: { query: String(i) } }).then(
        (r) => r.structuredContent,
        (e) => ({ failed: String(e) }),
      ),
    ),
  );
  await Promise.all(clients.map(({ client }) => client.close()));
}
process.stdout.write(JSON.stringify(out));
