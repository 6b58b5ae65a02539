// The baseline: a minimal MCP server written with the SDK, with one trivial tool.
import { load } from './mcp_sdk.mjs';

const { McpServer } = await load('server/mcp.js');
const { StdioServerTransport } = await load('server/stdio.js');

const server = new McpServer({ name: 'baseline', version: '1.0.0' });
server.registerTool('echo', { description: 'Answers its text' }, async () => ({
  content: [{ type: 'text', text: 'ok' }],
}));
await server.connect(new StdioServerTransport());
