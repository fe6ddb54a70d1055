// The official TypeScript SDK client proposing on the terminal tools: lists
// the connections, proposes one command (or a file write), then polls its
// result every second until it is no longer pending. Prints one JSON object.
// Usage: node terminal_client.mjs <url> <token> <connId> <command> [second command]
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token, connId, command, second] = process.argv.slice(2);
const client = new Client({ name: 'Claude Code', version: '1.0.0' });
await client.connect(new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
}));

const body = (r) => r.structuredContent ?? JSON.parse(r.content?.[0]?.text ?? '{}');
const out = {};
out.list = body(await client.callTool({ name: 'terminal_list_connections', arguments: {} }));
const proposed = await client.callTool({ name: 'terminal_run_command', arguments: { connId, command } });
out.proposed = body(proposed);
if (second) {
  const busy = await client.callTool({ name: 'terminal_run_command', arguments: { connId, command: second } });
  out.second = { isError: busy.isError ?? false, text: busy.content?.[0]?.text ?? '' };
}
let result;
for (let poll = 0; poll < 60; poll++) {
  result = await client.callTool({ name: 'terminal_command_result', arguments: { approvalId: out.proposed.approvalId } });
  if (result.isError || body(result).status !== 'pending') break;
  await new Promise((done) => setTimeout(done, 1000));
}
out.result = result.isError ? { isError: true, text: result.content?.[0]?.text ?? '' } : body(result);
await client.close();
console.log(JSON.stringify(out));
