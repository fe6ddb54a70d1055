// Compiles every rendered tool schema with the validator that the official
// TypeScript SDK client uses for tool results, and once more with Ajv in
// strict mode; checks the tool list against the SDK's own result type.
// Usage: node check_schemas.mjs <tools_dump program>
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

let sdk;
try {
  sdk = {
    validation: await import('@modelcontextprotocol/sdk/validation/ajv'),
    types: await import('@modelcontextprotocol/sdk/types.js'),
    version: JSON.parse(readFileSync(new URL('../../node_modules/@modelcontextprotocol/sdk/package.json', import.meta.url)))
      .version,
  };
} catch (e) {
  console.error('schema check: the npm packages are missing; run scripts/setup (' + e.message + ')');
  process.exit(1);
}
const { default: Ajv } = await import('ajv');
const { default: addFormats } = await import('ajv-formats');

const dump = JSON.parse(execFileSync(process.argv[2], { encoding: 'utf8' }));
const failures = [];
const fail = (what) => failures.push(what);

if (sdk.version !== '1.32.2') fail(`expected @modelcontextprotocol/sdk 1.32.2, found ${sdk.version}`);

const listed = sdk.types.ListToolsResultSchema.safeParse({ tools: dump.tools });
if (!listed.success) fail('tools/list result rejected by the SDK: ' + listed.error.message);
if (dump.tools.length !== 115) fail(`expected 115 tools, got ${dump.tools.length}`);

const client = new sdk.validation.AjvJsonSchemaValidator();
const strict = new Ajv({ strict: true, allowUnionTypes: true, allErrors: true });
addFormats(strict);

let compiled = 0;
for (const tool of dump.tools) {
  for (const key of ['inputSchema', 'outputSchema']) {
    const schema = tool[key];
    if (schema === undefined) continue;
    try {
      client.getValidator(schema);
      strict.compile(schema);
      compiled += 1;
    } catch (e) {
      fail(`${tool.name} ${key}: ${e.message}`);
    }
  }
}

// A result the client would accept, and one it must refuse.
const byName = Object.fromEntries(dump.tools.map((t) => [t.name, t]));
const scopes = client.getValidator(byName.scopes_list.outputSchema);
if (!scopes({ scopes: [{ scope: 'personal', label: 'Personal' }] }).valid) fail('scopes_list: a good result was refused');
if (scopes({ scopes: [{ label: 'x' }] }).valid) fail('scopes_list: a result without scope was accepted');
const input = client.getValidator(byName.document_delete.inputSchema);
if (input({ node_id: 'n1', extra: 1 }).valid) fail('document_delete: an undeclared argument was accepted');

if (typeof dump.instructions !== 'string' || dump.instructions.length === 0) fail('no instructions');

if (failures.length) {
  for (const f of failures) console.error('FAIL ' + f);
  console.log(`0 passed, ${failures.length} failed`);
  process.exit(1);
}
console.log(`schema check: ${compiled} schemas of ${dump.tools.length} tools compile`);
