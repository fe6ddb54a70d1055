// The v2 TypeScript client pinned to revision 2026-07-28, listening for both
// kinds of change. Prints one JSON line per thing it sees: the acknowledged
// filter, each notification (after a tools change, the new tool count), and
// how the subscription ended; then exits.
// Usage: node listen_client.mjs <url> <token>
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';

const [url, token] = process.argv.slice(2);
const say = (line) => process.stdout.write(JSON.stringify(line) + '\n');
const client = new Client({ name: 'claude-code', version: '3.0.0' }, { versionNegotiation: { mode: { pin: '2026-07-28' } } });
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const deadline = setTimeout(() => {
  say({ timeout: true });
  process.exit(1);
}, 30000);
try {
  await client.connect(transport);
  client.setNotificationHandler('notifications/tools/list_changed', async () => {
    say({ event: 'tools' });
    say({ tools: (await client.listTools()).tools.map((t) => t.name) });
  });
  client.setNotificationHandler('notifications/resources/list_changed', () => say({ event: 'resources' }));
  const subscription = await client.listen({ toolsListChanged: true, resourcesListChanged: true });
  say({ ack: subscription.honoredFilter });
  say({ closed: await subscription.closed });
} catch (e) {
  say({ thrown: e.constructor?.name, message: e.message });
}
clearTimeout(deadline);
process.exit(0);
