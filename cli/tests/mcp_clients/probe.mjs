// Drives `corvane-zyle mcp` with real MCP clients (the SDK's Client over its stdio transport, which starts the
// program itself) and prints one JSON line per client with what it saw; the test that runs this judges it.
//
//   node probe.mjs <clients folder> <mode> <program> <program argument>...
//
// mode "versions": each installed SDK release connects (asking its own protocol version), lists the tools and
// calls get_meeting {"id":"m1"}.
// mode "long-wait": the newest release calls wait_for_job twice at once: "j1" with onprogress and
// resetTimeoutOnProgress, "j2" on the defaults (a 60 s request limit, no progress asked for).
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [clientsFolder, mode, command, ...args] = process.argv.slice(2);
const RELEASES = ['2025-11-25', '2025-06-18', '2025-03-26'];

async function load(release) {
  const root = path.join(clientsFolder, 'node_modules', `sdk-${release}`, 'dist', 'esm');
  const url = (file) => pathToFileURL(path.join(root, file)).href;
  const { Client } = await import(url('client/index.js'));
  const { StdioClientTransport } = await import(url('client/stdio.js'));
  const types = await import(url('types.js'));
  return { Client, StdioClientTransport, types };
}

// A connected client, and the protocol versions of the initialize exchange as the wire carried them.
async function connect(release) {
  const sdk = await load(release);
  const transport = new sdk.StdioClientTransport({ command, args, env: { ...process.env }, stderr: 'inherit' });
  const seen = { asked: null, answered: null };
  const send = transport.send.bind(transport);
  transport.send = (message, ...rest) => {
    if (message.method === 'initialize') seen.asked = message.params.protocolVersion;
    return send(message, ...rest);
  };
  const start = transport.start.bind(transport);
  transport.start = () => {
    const deliver = transport.onmessage;
    transport.onmessage = (message, ...rest) => {
      if (message.result && message.result.protocolVersion) seen.answered = message.result.protocolVersion;
      deliver(message, ...rest);
    };
    return start();
  };
  const client = new sdk.Client({ name: `probe-${release}`, version: '1.0.0' });
  await client.connect(transport);
  return { client, seen, sdk };
}

function describe(error) {
  return { code: error && error.code !== undefined ? error.code : null, message: String(error && error.message) };
}

async function versions() {
  for (const release of RELEASES) {
    const line = { release };
    try {
      const { client, seen } = await connect(release);
      Object.assign(line, seen);
      line.server = client.getServerVersion();
      line.tools = (await client.listTools()).tools.length;
      const call = await client.callTool({ name: 'get_meeting', arguments: { id: 'm1' } });
      line.call = call.content.map((item) => item.text);
      await client.close();
    } catch (error) {
      line.error = describe(error);
    }
    console.log(JSON.stringify(line));
  }
}

async function longWait() {
  const { client, seen } = await connect(RELEASES[0]);
  const started = Date.now();
  const progress = [];
  const kept = client
    .callTool({ name: 'wait_for_job', arguments: { id: 'j1', timeout: 120 } }, undefined, {
      onprogress: (p) => progress.push(p.progress),
      resetTimeoutOnProgress: true,
    })
    .then((result) => ({ result: result.content.map((item) => item.text), seconds: (Date.now() - started) / 1000 }))
    .catch((error) => ({ error: describe(error), seconds: (Date.now() - started) / 1000 }));
  const plain = client
    .callTool({ name: 'wait_for_job', arguments: { id: 'j2', timeout: 120 } })
    .then((result) => ({ result: result.content.map((item) => item.text), seconds: (Date.now() - started) / 1000 }))
    .catch((error) => ({ error: describe(error), seconds: (Date.now() - started) / 1000 }));
  const [withProgress, onDefaults] = await Promise.all([kept, plain]);
  await client.close();
  console.log(JSON.stringify({ ...seen, withProgress, progress, onDefaults }));
}

try {
  if (mode === 'versions') await versions();
  else if (mode === 'long-wait') await longWait();
  else throw new Error(`unknown mode ${mode}`);
  process.exit(0);
} catch (error) {
  console.log(JSON.stringify({ error: describe(error) }));
  process.exit(1);
}
