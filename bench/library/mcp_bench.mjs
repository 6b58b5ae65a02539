// Times sequential tools/call requests in one session over stdio, driven by the SDK client.
//   node mcp_bench.mjs CALLS TOOL ARGUMENTS_JSON HOME -- COMMAND [ARGS...]
import { load } from './mcp_sdk.mjs';

const { Client } = await load('client/index.js');
const { StdioClientTransport, getDefaultEnvironment } = await load('client/stdio.js');

const argv = process.argv.slice(2);
const split = argv.indexOf('--');
if (split !== 4 || argv.length < 6) {
  console.error('usage: node mcp_bench.mjs CALLS TOOL ARGUMENTS_JSON HOME -- COMMAND [ARGS...]');
  process.exit(2);
}
const [calls, tool, argumentsJson, home] = argv;
const [command, ...args] = argv.slice(split + 1);

const transport = new StdioClientTransport({ command, args, env: { ...getDefaultEnvironment(), HOME: home } });
const client = new Client({ name: 'sorvi-bench', version: '1.0.0' });
const started = performance.now();
await client.connect(transport);
const connected = performance.now();

const times = [];
const toolArguments = JSON.parse(argumentsJson);
for (let i = 0; i < Number(calls); i++) {
  const t0 = performance.now();
  const result = await client.callTool({ name: tool, arguments: toolArguments });
  times.push(performance.now() - t0);
  if (result.isError) throw new Error(`call ${i} failed: ${JSON.stringify(result.content)}`);
}
const total = performance.now() - connected;
await client.close();

times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
console.log(JSON.stringify({
  tool,
  calls: times.length,
  connectMs: +(connected - started).toFixed(1),
  totalMs: +total.toFixed(1),
  meanMs: +(total / times.length).toFixed(3),
  p50Ms: +at(0.5).toFixed(3),
  p99Ms: +at(0.99).toFixed(3),
  maxMs: +times[times.length - 1].toFixed(3),
}));
