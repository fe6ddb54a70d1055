// Writes url_corpus.json: each input of url_inputs.json (a text, or
// [text, base]) with the href Node's URL gives it, or null when Node refuses
// it. Run with node from this folder after changing the inputs.
import { readFileSync, writeFileSync } from 'node:fs';

const inputs = JSON.parse(readFileSync(new URL('./url_inputs.json', import.meta.url)));
const out = inputs.map((entry) => {
  const [input, base] = Array.isArray(entry) ? entry : [entry, undefined];
  let href = null;
  try { href = new URL(input, base).href; } catch { href = null; }
  return base === undefined ? { input, href } : { input, base, href };
});
writeFileSync(new URL('./url_corpus.json', import.meta.url),
  '[\n' + out.map((o) => '  ' + JSON.stringify(o)).join(',\n') + '\n]\n');
console.log(`node ${process.version}: ${out.length} cases`);
