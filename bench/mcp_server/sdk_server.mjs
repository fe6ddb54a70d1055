// The TypeScript SDK's own server (McpServer) on 127.0.0.1 in stateless
// streamable HTTP with JSON answers, listing the given tools and answering
// every call at once. The SDK comes from the folder QUORVY_NODE_MODULES names
// (tests/node_modules). Usage: node sdk_server.mjs <port> <tools.json>
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const sdk = (file) =>
  import(pathToFileURL(path.join(process.env.QUORVY_NODE_MODULES, '@modelcontextprotocol/sdk/dist/esm', file)).href);
const { McpServer } = await sdk('server/mcp.js');
const { StreamableHTTPServerTransport } = await sdk('server/streamableHttp.js');
const { CallToolRequestSchema, ListToolsRequestSchema } = await sdk('types.js');

const [port, toolsFile] = process.argv.slice(2);
const tools = JSON.parse(readFileSync(toolsFile, 'utf8'));

function makeServer() {
  const mcp = new McpServer({ name: 'sdk', version: '1.0.0' }, { capabilities: { tools: {} } });
  mcp.server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  mcp.server.setRequestHandler(CallToolRequestSchema, async (request) => {
    const structuredContent = { ok: true, args: request.params.arguments ?? {} };
    return { content: [{ type: 'text', text: JSON.stringify(structuredContent, null, 2) }], structuredContent };
  });
  return mcp;
}

createServer((req, res) => {
  let body = '';
  req.on('data', (chunk) => (body += chunk));
  req.on('end', async () => {
    // Stateless: one server and transport per request, as the SDK documents it.
    const mcp = makeServer();
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    res.on('close', () => {
      transport.close();
      mcp.close();
    });
    await mcp.connect(transport);
    await transport.handleRequest(req, res, JSON.parse(body));
  });
}).listen(Number(port), '127.0.0.1', () => process.stdout.write('ready\n'));
