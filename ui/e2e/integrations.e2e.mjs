// Settings > Integrations and Apps & scripts in the real window, with the command-line client, curl and a
// loopback webhook receiver as the outside programs: the API switched on, undone within its window and on again;
// the CLI allowed; the assistant this home holds (Cursor's folder) connected through the page and disconnected; a
// key used with curl; a webhook destination approved, a test delivery received and its signature checked by the
// guide's own example; the key revoked and refused afterwards. One launch.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { PROGRAM, World, eventually, freePort } from './harness.mjs';

const run = promisify(execFile);
const SOURCE = process.env.CORVANE_SOURCE_DIR ?? new URL('../..', import.meta.url).pathname;

let world;
let port;
before(async () => {
  world = await World.create('integrations');
  // The gateway on a port of its own, so that tests running side by side never meet.
  port = await freePort();
  // What Cursor leaves in a home where it is installed: its folder, before any server is configured.
  fs.mkdirSync(path.join(world.home, '.cursor'), { mode: 0o700 });
  fs.mkdirSync(world.appData, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(world.appData, 'gateway_config.json'), JSON.stringify({
    lan_enabled: false, port, tls_port: await freePort(), remote_recording_prearmed: false, enabled: false,
    webhooks_enabled: false, deeplink_enabled: false, lan_off: false, webhooks_off: false, webhook_local_allowlist: [],
  }));
});
after(async () => {
  await world?.close();
});

function readCursorConfig() {
  return JSON.parse(fs.readFileSync(path.join(world.home, '.cursor', 'mcp.json'), 'utf8'));
}

// The command-line client of this world against this world's gateway.
const cli = (...args) => world.cli(['--server', `http://127.0.0.1:${port}`, ...args]);

async function curl(token, route) {
  const { stdout } = await run('curl', ['-s', '-o', '/dev/null', '-w', '%{http_code}', '-H', `Authorization: Bearer ${token}`,
    `http://127.0.0.1:${port}${route}`]);
  return Number(stdout);
}

// The guide's signature check, taken from docs/automation.md as written and run on the delivery received.
async function guideVerifies(secret, headers, body) {
  const guide = fs.readFileSync(path.join(SOURCE, 'docs/automation.md'), 'utf8');
  const example = /```python\n([\s\S]*?)```/.exec(guide);
  assert.ok(example, 'the guide has its Python example');
  const program = `${example[1]}
import sys
secret, timestamp, signature, body_file = sys.argv[1:5]
print(verify(secret, timestamp, signature, open(body_file, "rb").read()))
`;
  const bodyFile = path.join(world.root, 'delivery.json');
  fs.writeFileSync(bodyFile, body);
  const { stdout } = await run('/usr/bin/python3', ['-c', program, secret, headers['x-corvane-timestamp'],
    headers['x-corvane-signature'], bodyFile]);
  return stdout.trim() === 'True';
}

test('the API, the CLI, a key, a webhook and a revocation from the settings', async () => {
  const app = await world.launch();
  // A loopback receiver that keeps every delivery with its headers and raw body.
  const deliveries = [];
  const receiver = http.createServer((request, response) => {
    const chunks = [];
    request.on('data', (c) => chunks.push(c));
    request.on('end', () => {
      deliveries.push({ headers: request.headers, body: Buffer.concat(chunks) });
      response.writeHead(200).end();
    });
  });
  await new Promise((resolve) => receiver.listen(0, '127.0.0.1', resolve));
  const receiverPort = receiver.address().port;
  try {
    // A fresh home: the database made, the walk marked done, and the page read again.
    await app.passFirstLaunch();

    // The API: on, undone within its window, on again.
    await app.go('#/settings/integrations');
    await app.see('Off: no app or script can reach Corvane');
    await app.screenshot('integrations-off');
    await app.flip('Automation API');
    await app.see(`On: serving at http://127.0.0.1:${port}`);
    await app.press('Undo');
    await app.see('Off: no app or script can reach Corvane');
    assert.equal(await app.isOn('Automation API'), false);
    await app.flip('Automation API');
    await app.see(`On: serving at http://127.0.0.1:${port}`);
    await app.screenshot('integrations-on');
    assert.equal((await cli('health')).code, 0);

    // The CLI: refused until it is allowed in Apps & scripts, then it lists the meetings.
    const refused = await cli('meetings', 'list');
    assert.equal(refused.code, 4, JSON.stringify(refused));
    await app.go('#/settings/apps-and-scripts');
    assert.equal(await app.isOn('Allow the Corvane CLI on this computer'), false);
    await app.flip('Allow the Corvane CLI on this computer');
    await eventually('the CLI switch on', () => app.isOn('Allow the Corvane CLI on this computer'));
    await app.screenshot('apps-and-scripts');
    const listed = await cli('--json', 'meetings', 'list');
    assert.equal(listed.code, 0, JSON.stringify(listed));
    assert.ok(Array.isArray(JSON.parse(listed.stdout).meetings ?? JSON.parse(listed.stdout)), listed.stdout);

    // The assistant this home holds: found, connected through the page, its entry written, then disconnected.
    const assistant = '//li[@aria-label="Cursor"]';
    await app.waitForXPath(`${assistant}//p[.="Found on this computer, not connected."]`);
    await app.press('Connect Cursor');
    await app.see('Cursor is set up: its configuration now starts Corvane\'s MCP server with its own credential. Restart Cursor to use it.');
    const tokenFile = path.join(world.appData, 'mcp-tokens', 'cursor');
    assert.deepEqual(readCursorConfig().mcpServers?.corvane, {
      args: ['mcp', '--server', `http://127.0.0.1:${port}`, '--token-file', tokenFile],
      command: path.join(path.dirname(PROGRAM), 'corvane-zyle'),
    });
    assert.equal(fs.statSync(tokenFile).mode & 0o777, 0o600);
    await app.waitForXPath(`${assistant}//p[.="Connected to Corvane."]`);
    await app.script('document.querySelector("ul.assistants").scrollIntoView()');
    await app.screenshot('assistant-connected');
    await app.press('Disconnect Cursor');
    await app.see('Cursor is disconnected: its entry and credential were removed.');
    assert.equal(readCursorConfig().mcpServers?.corvane, undefined);
    assert.equal(fs.existsSync(tokenFile), false);
    await app.waitForXPath(`${assistant}//p[.="Found on this computer, not connected."]`);

    // A key with the read scope, shown once and used with curl.
    await app.go('#/settings/integrations');
    const name = await app.waitForXPath('//section[.//h3[.="New key for a script"]]//label[starts-with(normalize-space(.), "Name")]/input');
    await name.sendKeys('Receiver script');
    await app.press('Create key');
    const secretField = await app.waitFor('input[aria-label="The new key"]');
    const key = await secretField.getAttribute('value');
    assert.ok(key.length > 20);
    await app.screenshot('integrations-new-key');
    await app.press('Done');
    // New credentials start switched off.
    assert.equal(await curl(key, '/v1/meetings'), 403);
    await app.flip('Receiver script on');
    await eventually('the key on', () => app.isOn('Receiver script on'));
    assert.equal(await curl(key, '/v1/meetings'), 200);

    // A webhook to the loopback receiver: the target allowed, webhooks on, the destination approved, a test sent.
    await app.type('input[placeholder="127.0.0.1:5678"]', `127.0.0.1:${receiverPort}`);
    await app.press('Allow target');
    await app.see(`127.0.0.1:${receiverPort}`, 'li');
    await app.flip('Send webhooks');
    await eventually('webhooks on', () => app.isOn('Send webhooks'));
    const created = await (await fetch(`http://127.0.0.1:${port}/v1/webhooks`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ url: `http://127.0.0.1:${receiverPort}/hook`, events: ['meeting.created'] }),
    })).json();
    assert.ok(created.hmac_secret, JSON.stringify(created));
    await app.see('wants to send webhooks to');
    await app.screenshot('integrations-waiting');
    const approve = await app.waitForXPath('//section[.//h3[.="Waiting for you"]]//button[starts-with(normalize-space(.), "Approve")]');
    await approve.click();
    const test = await app.waitForXPath('//button[starts-with(normalize-space(.), "Send a test to")]');
    await test.click();
    await app.see('Test delivered');
    await eventually('the test delivery', () => deliveries.length > 0);
    assert.ok(await guideVerifies(created.hmac_secret, deliveries[0].headers, deliveries[0].body));
    await app.screenshot('integrations-webhook');

    // The key revoked after its warning, and refused from then on.
    await app.press('Revoke Receiver script…');
    await app.press('Revoke for good');
    await app.waitForXPath('//li[@aria-label="Receiver script"]//p[@class="consumer-state"][.="Revoked"]');
    assert.equal(await curl(key, '/v1/meetings'), 401);
    await app.screenshot('integrations-revoked');
  } finally {
    receiver.close();
    await app.stop();
  }
});
