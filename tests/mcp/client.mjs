// Drives `murmel mcp` with the official MCP client library, as an agent host would: starts the
// server as a child process over standard input and output, lists and reads everything it offers,
// and calls every tool with valid arguments and with the loosely typed ones agents send.
//
// Usage: node client.mjs <murmel executable> <data folder>
// The data folder must hold the three example exports with the rule-based graph built.
// Prints one summary JSON line on success; exits non-zero at the first failed check.

import assert from 'node:assert/strict';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

const [murmel, dataDir] = process.argv.slice(2);
if (!murmel || !dataDir) {
  console.error('usage: node client.mjs <murmel executable> <data folder>');
  process.exit(2);
}

const transport = new StdioClientTransport({
  command: murmel,
  args: ['mcp', '--data-dir', dataDir],
  // The whole environment, not the library's short default list: the test's isolated HOME, TMPDIR
  // and TZ must reach the server.
  env: { ...process.env },
  stderr: 'pipe',
});
let stderr = '';
transport.stderr.on('data', (chunk) => { stderr += chunk; });
let negotiated = null;
transport.setProtocolVersion = (version) => { negotiated = version; };

const client = new Client({ name: 'murmel-e2e', version: '1.0.0' });
let checks = 0;
let calls = 0;
const check = (fn) => { fn(); checks += 1; };
const checkAsync = async (fn) => { await fn(); checks += 1; };

// Calls a tool; checks the result's shape and returns the document.
async function tool(name, args, { error = false } = {}) {
  calls += 1;
  const result = await client.callTool({ name, arguments: args });
  const where = `${name} ${JSON.stringify(args)}`;
  check(() => assert.equal(result.content.length, 1, where));
  check(() => assert.equal(result.content[0].type, 'text', where));
  check(() => assert.deepEqual(JSON.parse(result.content[0].text), result.structuredContent, where));
  check(() => assert.equal(result.isError, error, `${where}: ${result.content[0].text}`));
  check(() => assert.equal(result.structuredContent.ok, !error, where));
  return result.structuredContent;
}

// Expects a protocol error with `code` from the request.
async function protocolError(request, code, message) {
  calls += 1;
  await assert.rejects(request, (e) => e instanceof McpError && e.code === code && e.message.includes(message));
  checks += 1;
}

await client.connect(transport);
const child = transport._process;
const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

// Identity and negotiation: the library asks for a newer version than the server knows.
check(() => assert.equal(negotiated, '2025-06-18'));
check(() => assert.deepEqual(client.getServerVersion(), { name: 'murmel', title: 'Murmel', version: '0.6.0' }));
check(() => assert.deepEqual(client.getServerCapabilities(),
                             { tools: { listChanged: false }, resources: { listChanged: false } }));
check(() => assert.match(client.getInstructions(), /^사용자의 카카오톡 대화.*get_new_messages\(consumer=본인 이름\)/));
calls += 1;
assert.deepEqual(await client.ping(), {});
checks += 1;

const { tools } = await client.listTools();
calls += 1;
const names = tools.map((t) => t.name);
check(() => assert.deepEqual(names, ['list_rooms', 'get_messages', 'search_messages', 'get_new_messages',
                                     'get_schedule_candidates', 'get_graph', 'query_entities', 'get_entity',
                                     'get_status']));
for (const t of tools) {
  check(() => assert.equal(t.inputSchema.type, 'object', t.name));
  check(() => assert.equal(t.inputSchema.additionalProperties, false, t.name));
  check(() => assert.equal(t.annotations.readOnlyHint, true, t.name));
  check(() => assert.equal(t.annotations.destructiveHint, false, t.name));
  check(() => assert.equal(t.annotations.openWorldHint, false, t.name));
  check(() => assert.equal(t.annotations.idempotentHint, t.name === 'get_new_messages' ? false : undefined, t.name));
}

// Resources.
const { resources } = await client.listResources();
calls += 1;
check(() => assert.deepEqual(resources.map((r) => [r.uri, r.name, r.title, r.mimeType]), [
  ['murmel://rooms', 'rooms', '대화방 목록', 'application/json'],
  ['murmel://status', 'status', 'Murmel 상태', 'application/json'],
]));
const templates = await client.listResourceTemplates();
calls += 1;
check(() => assert.deepEqual(templates.resourceTemplates, []));
const read = async (uri) => {
  calls += 1;
  const { contents } = await client.readResource({ uri });
  check(() => assert.equal(contents.length, 1));
  check(() => assert.equal(contents[0].uri, uri));
  check(() => assert.equal(contents[0].mimeType, 'application/json'));
  return JSON.parse(contents[0].text);
};
const roomsResource = await read('murmel://rooms');
const statusResource = await read('murmel://status');
await protocolError(client.readResource({ uri: 'murmel://nothing' }), -32002, 'Resource not found: murmel://nothing');

// list_rooms and get_status agree with the resources.
const rooms = await tool('list_rooms', {});
check(() => assert.deepEqual(rooms, roomsResource));
check(() => assert.equal(rooms.count, 3));
const family = rooms.rooms.find((r) => r.title.startsWith('가족'));
check(() => assert.ok(family, JSON.stringify(rooms)));
const totalMessages = rooms.rooms.reduce((sum, r) => sum + r.message_count, 0);
const status = await tool('get_status', {});
check(() => assert.equal(status.version, '0.6.0'));
check(() => assert.equal(status.data_dir, dataDir));
check(() => assert.equal(status.db_exists, true));
check(() => assert.equal(status.stats.messages, totalMessages));
check(() => assert.deepEqual(Object.keys(status), Object.keys(statusResource)));

// get_messages: valid arguments, then the argument rules.
const page = await tool('get_messages', { room: family.slug, limit: 5 });
check(() => assert.equal(page.count, 5));
check(() => assert.equal(page.room.slug, family.slug));
const whole = await tool('get_messages', { room: family.slug });
check(() => assert.equal(whole.count, Math.min(50, family.message_count)));
await checkAsync(async () => assert.equal((await tool('get_messages', { room: family.slug, limit: '3' })).count, 3));
const fractional = await tool('get_messages', { room: family.slug, limit: 2.5 });
check(() => assert.deepEqual(fractional, whole));
const stringBefore = await tool('get_messages', { room: family.slug, before_id: String(page.next_before_id) });
check(() => assert.deepEqual(stringBefore, whole));
const older = await tool('get_messages', { room: family.slug, before_id: page.next_before_id, limit: '2' });
check(() => assert.ok(older.messages.every((m) => m.id < page.next_before_id)));
check(() => assert.equal(older.count, 2));
const byTitlePart = await tool('get_messages', { room: '가족', limit: 1 });
check(() => assert.equal(byTitlePart.room.slug, family.slug));
await checkAsync(async () => assert.deepEqual(await tool('get_messages', { room: '   ' }, { error: true }),
                             { ok: false, error: 'room_required' }));
const missingRoom = await tool('get_messages', { room: 'nosuchroom' }, { error: true });
check(() => assert.equal(missingRoom.error, 'room_not_found'));

// search_messages.
const search = await tool('search_messages', { q: '회의' });
check(() => assert.ok(search.count >= 2, JSON.stringify(search)));
await checkAsync(async () => assert.equal((await tool('search_messages', { q: '회의', limit: '1' })).count, 1));
const inRoom = await tool('search_messages', { q: '회의', room: family.slug });
check(() => assert.ok(inRoom.count < search.count));
await checkAsync(async () => assert.deepEqual(await tool('search_messages', { q: ' \t ' }, { error: true }),
                             { ok: false, error: 'q_required' }));

// get_new_messages: the cursor moves for a named consumer, unless peek is a real boolean.
const first = await tool('get_new_messages', { consumer: 'e2e-agent', limit: '2' });
check(() => assert.equal(first.first_run, true));
check(() => assert.equal(first.count, 2));
check(() => assert.equal(first.cursor_saved, true));
const second = await tool('get_new_messages', { consumer: 'e2e-agent' });
check(() => assert.equal(second.first_run, false));
check(() => assert.equal(second.count, 0));
const peek = await tool('get_new_messages', { since: 'm0', limit: 5, peek: true });
check(() => assert.equal(peek.count, 5));
check(() => assert.equal(peek.cursor_saved, false));
const notPeek = await tool('get_new_messages', { consumer: 'e2e-other', limit: 1, peek: 'true' });
check(() => assert.equal(notPeek.cursor_saved, true));
const badCursor = await tool('get_new_messages', { since: 'x1' }, { error: true });
check(() => assert.equal(badCursor.error, 'bad_cursor'));

// get_schedule_candidates.
const schedule = await tool('get_schedule_candidates', {});
check(() => assert.ok(schedule.count >= 1, JSON.stringify(schedule)));
await checkAsync(async () => assert.ok((await tool('get_schedule_candidates', { limit: '0' })).count <= 1));
await checkAsync(async () => assert.deepEqual(await tool('get_schedule_candidates', { limit: 0.5 }), schedule));

// The graph tools.
const graph = await tool('get_graph', {});
check(() => assert.ok(graph.nodes.length > 0, JSON.stringify(graph).slice(0, 400)));
await checkAsync(async () => assert.deepEqual(await tool('get_graph', { limit: 1.5 }), graph));
const people = await tool('get_graph', { type: 'Person', limit: '2' });
check(() => assert.equal(people.nodes.length, 2));
check(() => assert.ok(people.nodes.every((n) => n.type === 'Person')));
await checkAsync(async () => assert.deepEqual(await tool('get_graph', { type: '  ' }), graph));
const found = await tool('query_entities', { type: 'Person', q: '서연' });
check(() => assert.equal(found.count, 1, JSON.stringify(found)));
await checkAsync(async () => assert.deepEqual(await tool('query_entities', { q: '' }), await tool('query_entities', {})));
const id = found.entities[0].id;
const entity = await tool('get_entity', { id });
check(() => assert.equal(entity.entity.name, found.entities[0].name));
check(() => assert.ok(entity.entity.relations.length > 0));
await checkAsync(async () => assert.deepEqual(await tool('get_entity', { id: String(id) }), entity));
await checkAsync(async () => assert.deepEqual(await tool('get_entity', {}, { error: true }), { ok: false, error: 'id_required' }));
await checkAsync(async () => assert.deepEqual(await tool('get_entity', { id: 'x' }, { error: true }), { ok: false, error: 'id_required' }));
const unknownEntity = await tool('get_entity', { id: 987654 }, { error: true });
check(() => assert.equal(unknownEntity.error, 'entity_not_found'));

// Protocol errors reach the client as errors.
await protocolError(client.callTool({ name: 'drop_tables', arguments: {} }), -32602, 'Unknown tool: drop_tables');

// End of input ends the server with status 0.
await client.close();
const exit = await Promise.race([exited, new Promise((resolve) => setTimeout(() => resolve('timeout'), 5000).unref())]);
check(() => assert.deepEqual(exit, { code: 0, signal: null }));

console.log(JSON.stringify({
  ok: true,
  protocol_version: negotiated,
  server: client.getServerVersion(),
  tools: names,
  resources: resources.map((r) => r.uri),
  greeting: stderr,
  exit,
  calls,
  checks,
}));
