// Reads JSON lines {"input", "base"} from the file named by the first argument and prints, for
// each, {"href", "origin"} or {"failure": true} as parsed by the platform's URL class.
import { readFileSync } from 'node:fs';

const lines = readFileSync(process.argv[2], 'utf8').split('\n').filter((line) => line.length > 0);
const out = [];
for (const line of lines) {
  const { input, base } = JSON.parse(line);
  try {
    const url = base === null ? new URL(input) : new URL(input, base);
    out.push(JSON.stringify({ href: url.href, origin: url.origin }));
  } catch {
    out.push(JSON.stringify({ failure: true }));
  }
}
process.stdout.write(out.join('\n') + '\n');
