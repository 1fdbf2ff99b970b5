// Settings > Integrations and Apps & scripts in the real window, with the command-line client, curl and a
// loopback webhook receiver as the outside programs: the API switched on, undone within its window and on again;
// the CLI allowed; a key used with curl; a webhook destination approved, a test delivery received and its
// signature checked by the guide's own example; the key revoked and refused afterwards. One launch.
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
const CLI = process.env.CORVANE_CLI ?? path.join(path.dirname(PROGRAM), '..', 'cli', 'corvane-zyle');

let world;
let port;
before(async () => {
  world = await World.create('integrations');
  // The gateway on a port of its own, so that tests running side by side never meet.
  port = await freePort();
  fs.mkdirSync(world.appData, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(world.appData, 'gateway_config.json'), JSON.stringify({
    lan_enabled: false, port, tls_port: await freePort(), remote_recording_prearmed: false, enabled: false,
    webhooks_enabled: false, deeplink_enabled: false, lan_off: false, webhooks_off: false, webhook_local_allowlist: [],
  }));
});
after(async () => {
  await world?.close();
});

// The command-line client of this world against this world's gateway: its exit code and output.
async function cli(...args) {
  try {
    const { stdout } = await run(CLI, ['--server', `http://127.0.0.1:${port}`, ...args], { env: world.env() });
    return { code: 0, stdout };
  } catch (failure) {
    return { code: failure.code, stdout: failure.stdout, stderr: failure.stderr };
  }
}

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

const switchNamed = (label) => `//label[span[normalize-space(.)=${JSON.stringify(label)}]]/input[@role="switch"]`;

async function flip(app, label) {
  const element = await app.waitForXPath(switchNamed(label));
  await element.click();
}

async function checked(app, label) {
  return (await app.waitForXPath(switchNamed(label))).isSelected();
}

// Waits for a text and, when it never comes, says what the page showed instead.
async function see(app, text, tag) {
  try {
    return await app.waitForText(text, tag);
  } catch (error) {
    error.message += `\n--- the page ---\n${await app.script('return document.body.innerText')}`;
    throw error;
  }
}

async function go(app, hash) {
  await app.script(`window.location.hash = ${JSON.stringify(hash)}`);
  await app.waitForHash(hash);
}

async function button(app, name) {
  const element = await app.waitForXPath(`//button[normalize-space(.)=${JSON.stringify(name)}]`);
  await app.session.wait(async () => element.isEnabled(), 60000, `${name} is not enabled`);
  await element.click();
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
    await app.click('section.first-launch button.primary');
    await app.waitFor('section.onboarding');
    await app.invoke('complete_onboarding');
    await app.script('window.location.reload()');
    await app.waitForPage();
    await app.waitFor('section.meetings');

    // The API: on, undone within its window, on again.
    await go(app, '#/settings/integrations');
    await see(app, 'Off: no app or script can reach Corvane');
    await app.screenshot('integrations-off');
    await flip(app, 'Automation API');
    await see(app, `On: serving at http://127.0.0.1:${port}`);
    await button(app, 'Undo');
    await see(app, 'Off: no app or script can reach Corvane');
    assert.equal(await checked(app, 'Automation API'), false);
    await flip(app, 'Automation API');
    await see(app, `On: serving at http://127.0.0.1:${port}`);
    await app.screenshot('integrations-on');
    assert.equal((await cli('health')).code, 0);

    // The CLI: refused until it is allowed in Apps & scripts, then it lists the meetings.
    const refused = await cli('meetings', 'list');
    assert.equal(refused.code, 4, JSON.stringify(refused));
    await go(app, '#/settings/apps-and-scripts');
    assert.equal(await checked(app, 'Allow the Corvane CLI on this computer'), false);
    await flip(app, 'Allow the Corvane CLI on this computer');
    await eventually('the CLI switch on', () => checked(app, 'Allow the Corvane CLI on this computer'));
    await app.screenshot('apps-and-scripts');
    const listed = await cli('--json', 'meetings', 'list');
    assert.equal(listed.code, 0, JSON.stringify(listed));
    assert.ok(Array.isArray(JSON.parse(listed.stdout).meetings ?? JSON.parse(listed.stdout)), listed.stdout);

    // A key with the read scope, shown once and used with curl.
    await go(app, '#/settings/integrations');
    const name = await app.waitForXPath('//section[.//h3[.="New key for a script"]]//label[starts-with(normalize-space(.), "Name")]/input');
    await name.sendKeys('Receiver script');
    await button(app, 'Create key');
    const secretField = await app.waitFor('input[aria-label="The new key"]');
    const key = await secretField.getAttribute('value');
    assert.ok(key.length > 20);
    await app.screenshot('integrations-new-key');
    await button(app, 'Done');
    // New credentials start switched off.
    assert.equal(await curl(key, '/v1/meetings'), 403);
    await flip(app, 'Receiver script on');
    await eventually('the key on', () => checked(app, 'Receiver script on'));
    assert.equal(await curl(key, '/v1/meetings'), 200);

    // A webhook to the loopback receiver: the target allowed, webhooks on, the destination approved, a test sent.
    await app.type('input[placeholder="127.0.0.1:5678"]', `127.0.0.1:${receiverPort}`);
    await button(app, 'Allow target');
    await see(app, `127.0.0.1:${receiverPort}`, 'li');
    await flip(app, 'Send webhooks');
    await eventually('webhooks on', () => checked(app, 'Send webhooks'));
    const created = await (await fetch(`http://127.0.0.1:${port}/v1/webhooks`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ url: `http://127.0.0.1:${receiverPort}/hook`, events: ['meeting.created'] }),
    })).json();
    assert.ok(created.hmac_secret, JSON.stringify(created));
    await see(app, 'wants to send webhooks to');
    await app.screenshot('integrations-waiting');
    const approve = await app.waitForXPath('//section[.//h3[.="Waiting for you"]]//button[starts-with(normalize-space(.), "Approve")]');
    await approve.click();
    const test = await app.waitForXPath('//button[starts-with(normalize-space(.), "Send a test to")]');
    await test.click();
    await see(app, 'Test delivered');
    await eventually('the test delivery', () => deliveries.length > 0);
    assert.ok(await guideVerifies(created.hmac_secret, deliveries[0].headers, deliveries[0].body));
    await app.screenshot('integrations-webhook');

    // The key revoked after its warning, and refused from then on.
    await button(app, 'Revoke Receiver script…');
    await button(app, 'Revoke for good');
    await app.waitForXPath('//li[@aria-label="Receiver script"]//p[@class="consumer-state"][.="Revoked"]');
    assert.equal(await curl(key, '/v1/meetings'), 401);
    await app.screenshot('integrations-revoked');
  } finally {
    receiver.close();
    await app.stop();
  }
});
