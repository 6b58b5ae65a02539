// Drives the agent server with the official MCP client SDK over stdio, as an AI agent does:
// initialize, list the tools, call each one on a real library in a temporary HOME.
//
//   node mcp_client.mjs SEED -- SERVER [ARGS...]
//
// SEED is the program that writes the test library (mcp_seed); SERVER ARGS is the server's command line
// ("sorvi mcp"). Exits 77 (skipped) when the SDK is not installed.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
if (!existsSync(join(here, 'node_modules', '@modelcontextprotocol', 'sdk'))) {
  console.log('SKIP: tests/node/node_modules is missing; run scripts/setup-node.sh to install the MCP SDK');
  process.exit(77);
}
const { Client } = await import('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport, getDefaultEnvironment } = await import('@modelcontextprotocol/sdk/client/stdio.js');
const { McpError } = await import('@modelcontextprotocol/sdk/types.js');

const args = process.argv.slice(2);
const split = args.indexOf('--');
assert.ok(split === 1 && args.length > 2, 'usage: node mcp_client.mjs SEED -- SERVER [ARGS...]');
const [seed] = args;
const [command, ...commandArgs] = args.slice(split + 1);

// The SDK hands the server only a few variables; HOME must be the test's, and sanitizer settings pass on.
function environment(home) {
  const env = { ...getDefaultEnvironment(), HOME: home };
  for (const key of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[key] !== undefined) env[key] = process.env[key];
  }
  return env;
}

async function connect(home) {
  const transport = new StdioClientTransport({ command, args: commandArgs, env: environment(home), stderr: 'pipe' });
  let stderr = '';
  transport.stderr?.on('data', (chunk) => { stderr += chunk; });
  const client = new Client({ name: 'sorvi-test', version: '1.0.0' });
  await client.connect(transport);
  return { client, stderr: () => stderr };
}

function textOf(result, index = 0) {
  const item = result.content[index];
  assert.equal(item.type, 'text');
  return item.text;
}

function jsonOf(result) {
  return JSON.parse(textOf(result));
}

const homes = [];
function tempHome() {
  const home = mkdtempSync(join(tmpdir(), 'sorvi-mcp-node-'));
  homes.push(home);
  return home;
}

let failed = false;
async function check(name, body) {
  try {
    await body();
    console.log(`ok - ${name}`);
  } catch (error) {
    failed = true;
    console.log(`not ok - ${name}`);
    console.log(error?.stack ?? error);
  }
}

try {
  const home = tempHome();
  const ids = JSON.parse(execFileSync(seed, [join(home, '.sorvi')], { encoding: 'utf8' }));
  const { client, stderr } = await connect(home);

  await check('initialize names the server and gives instructions', async () => {
    assert.deepEqual(client.getServerVersion(), { name: 'sorvi-local', version: '0.1.11' });
    assert.deepEqual(client.getServerCapabilities(), { tools: { listChanged: false } });
    const instructions = client.getInstructions();
    assert.match(instructions, /search_refs/);
    assert.doesNotMatch(instructions, /Mac/);
    await client.ping();
  });

  await check('tools/list gives the five read-only tools in order', async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(tools.map((t) => t.name),
      ['search_refs', 'get_ref', 'list_collections', 'get_collection', 'list_categories']);
    for (const tool of tools) {
      assert.deepEqual(tool.annotations, { destructiveHint: false, openWorldHint: false, readOnlyHint: true });
      assert.equal(tool.inputSchema.type, 'object');
    }
    assert.deepEqual(tools[1].inputSchema.required, ['id']);
    assert.equal(tools[0].inputSchema.properties.category.enum[9], 'AI');
  });

  await check('search_refs finds a saved reference by a word prefix', async () => {
    const result = await client.callTool({ name: 'search_refs', arguments: { query: 'pric' } });
    assert.equal(result.isError, undefined);
    const found = jsonOf(result);
    assert.equal(found.total, 1);
    assert.equal(found.results[0].id, ids.image);
    assert.equal(found.results[0].title, 'Pricing table hover');
    assert.equal(found.results[0].author, '@ada');
    assert.equal(found.results[0].collection, 'Travel');
  });

  await check('search_refs without a match answers the no-match text', async () => {
    const result = await client.callTool({ name: 'search_refs', arguments: { query: 'zebra', limit: 3 } });
    assert.equal(result.isError, undefined);
    assert.match(textOf(result), /^No refs on this .* match\. Try a broader query or another category\.$/);
  });

  await check('get_ref attaches the image', async () => {
    const result = await client.callTool({ name: 'get_ref', arguments: { id: ids.image } });
    assert.equal(result.content.length, 2);
    const summary = jsonOf(result);
    assert.equal(summary.size, '1200×800');
    assert.deepEqual(summary.tags, ['pricing', 'cards']);
    const image = result.content[1];
    assert.equal(image.type, 'image');
    assert.equal(image.mimeType, 'image/png');
    assert.equal(image.data, readFileSync(summary.file).toString('base64'));
  });

  await check('get_ref of a video attaches its poster and says it is a video', async () => {
    const result = await client.callTool({ name: 'get_ref', arguments: { id: ids.video } });
    assert.deepEqual(result.content.map((c) => c.type), ['text', 'image', 'text']);
    assert.equal(result.content[1].mimeType, 'image/jpeg');
    assert.equal(textOf(result, 2),
      'This ref is a video (motion reference). The image is one of its frames. The file above is the video itself.');
    const plain = await client.callTool({ name: 'get_ref', arguments: { id: ids.video, include_media: false } });
    assert.equal(plain.content.length, 1);
  });

  await check('get_ref of an unknown id is a tool error', async () => {
    const result = await client.callTool({ name: 'get_ref', arguments: { id: 'nope' } });
    assert.equal(result.isError, true);
    assert.match(textOf(result), /^No ref with id nope on this /);
  });

  await check('list_collections counts the unsorted references first', async () => {
    const { collections } = jsonOf(await client.callTool({ name: 'list_collections', arguments: {} }));
    assert.deepEqual(collections.map((c) => [c.name, c.count]), [['Unsorted', 1], ['Travel', 1], ['Empty', 0]]);
    assert.equal(collections[1].description, 'Trips and maps');
  });

  await check('get_collection reads a collection by name', async () => {
    const page = jsonOf(await client.callTool({ name: 'get_collection', arguments: { collection: ' travel ' } }));
    assert.equal(page.collection, 'Travel');
    assert.equal(page.description, 'Trips and maps');
    assert.deepEqual([page.total, page.page, page.pages], [1, 1, 1]);
    assert.equal(page.refs[0].id, ids.image);
    const missing = await client.callTool({ name: 'get_collection', arguments: { collection: 'Work' } });
    assert.equal(missing.isError, true);
  });

  await check('list_categories lists all twelve', async () => {
    const { categories } = jsonOf(await client.callTool({ name: 'list_categories', arguments: {} }));
    assert.equal(categories.length, 12);
    assert.equal(categories[0].name, 'Hover');
  });

  await check('an unknown tool is a protocol error', async () => {
    await assert.rejects(client.callTool({ name: 'delete_ref', arguments: {} }),
      (error) => error instanceof McpError && error.code === -32602 && /Unknown tool: delete_ref/.test(error.message));
  });

  await client.close();
  await check('the server wrote nothing to standard error', async () => assert.equal(stderr(), ''));

  const empty = await connect(tempHome());
  await check('a home without a library answers the empty-library text', async () => {
    const result = await empty.client.callTool({ name: 'list_collections', arguments: {} });
    assert.equal(result.isError, undefined);
    assert.match(textOf(result), /^The library on this .* is empty\./);
  });
  await empty.client.close();
} finally {
  for (const home of homes) rmSync(home, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
