// Loads the MCP SDK from the tests' node_modules (installed by scripts/setup-node.sh), so the
// benchmark scripts need no install of their own.
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const sdk = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'node', 'node_modules',
  '@modelcontextprotocol', 'sdk', 'dist', 'esm');
if (!existsSync(sdk)) {
  console.error('the MCP SDK is missing: run scripts/setup-node.sh');
  process.exit(2);
}

export function load(path) {
  return import(pathToFileURL(join(sdk, path)).href);
}
