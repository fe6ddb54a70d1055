// The v2 TypeScript client (revision 2026-07-28 capable) against the running
// server, by default, with automatic negotiation and pinned; every request's
// headers and every answer's status are recorded through its fetch.
// Usage: node modern_client.mjs <url> <token> <legacy|auto|pin>
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';

const [url, token, mode] = process.argv.slice(2);
const exchanges = [];
const recordingFetch = async (input, init = {}) => {
  const headers = new Headers(init.headers);
  const body = typeof init.body === 'string' ? JSON.parse(init.body) : null;
  const response = await fetch(input, init);
  exchanges.push({
    method: body?.method ?? null,
    httpMethod: init.method ?? 'GET',
    headers: Object.fromEntries(['mcp-protocol-version', 'mcp-method', 'mcp-name'].map((h) => [h, headers.get(h)])),
    meta: body?.params?._meta ?? null,
    status: response.status,
  });
  return response;
};

const options = mode === 'legacy' ? {} : { versionNegotiation: { mode: mode === 'auto' ? 'auto' : { pin: '2026-07-28' } } };
const client = new Client({ name: 'codex-cli', version: '2.0.0' }, options);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
  fetch: recordingFetch,
});

const out = {};
const attempt = async (what, f) => {
  try {
    out[what] = await f();
  } catch (e) {
    out[what] = { thrown: e.constructor?.name, code: e.code, message: e.message };
  }
};
await attempt('connect', async () => {
  await client.connect(transport);
  return { era: client.getProtocolEra?.(), version: client.getNegotiatedProtocolVersion?.() };
});
out.server = client.getServerVersion();
out.instructionsLength = Buffer.byteLength(client.getInstructions() ?? '');
await attempt('tools', async () => (await client.listTools()).tools.length);
await attempt('call', () => client.callTool({ name: 'scopes_list', arguments: {} }));
await attempt('read', () => client.readResource({ uri: 'quorvy://boards/team:abc/b1' }));
await attempt('resources', () => client.listResources());
await attempt('unknownTool', () => client.callTool({ name: 'no_such_tool', arguments: {} }));
await attempt('badArguments', () => client.callTool({ name: 'board_read', arguments: {} }));
await client.close();
out.exchanges = exchanges;
process.stdout.write(JSON.stringify(out));
