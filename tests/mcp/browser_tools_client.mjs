// The official TypeScript SDK client on the browser tools of a running MCP
// endpoint: lists the user's tabs, reads the first one's page, and makes two
// calls that must be refused. Prints one JSON object.
// Usage: node browser_tools_client.mjs <url> <token>
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [url, token] = process.argv.slice(2);
const client = new Client({ name: 'browser-test', version: '1.0.0' });
await client.connect(new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
}));

const body = (r) => (r.isError ? { isError: true, text: r.content?.[0]?.text ?? '' }
  : r.structuredContent ?? JSON.parse(r.content?.[0]?.text ?? '{}'));
const out = {};
out.tabs = body(await client.callTool({ name: 'browser_tabs_list', arguments: {} }));
const tab = out.tabs.tabs?.[0]?.tab_id;
out.page = body(await client.callTool({ name: 'browser_read_page', arguments: { tab_id: tab, max_chars: 500 } }));
out.badRef = body(await client.callTool({ name: 'browser_click', arguments: { ref: 'E12', tab_id: tab } }));
out.blank = body(await client.callTool({ name: 'browser_navigate', arguments: { url: 'about:blank' } }));
await client.close();
console.log(JSON.stringify(out));
