// Pairing devices over the local network in the real window: the Automation API and the local-network door
// switched on in Settings > Integrations, the pairing window opened there; a device (the command-line client, as
// the guide pairs one, its certificate pinned by the fingerprint the window shows) asks, its request is shown with
// its code and approved, it receives its token, and the token works on the local-network listener once the device
// is switched on; a second device's request is denied in the window and refused. One launch.
//
// It runs inside a network namespace of its own (in_own_network.sh): the gateway refuses pairing from a loopback
// peer, so the devices need addresses that are not loopback, and the local-network listener binds every address
// at its port. Inside the namespace those addresses exist only there, nothing reaches a real network, and the
// program's fixed ports never meet those of the other end-to-end tests.
import assert from 'node:assert/strict';
import { once } from 'node:events';
import https from 'node:https';
import { after, before, test } from 'node:test';
import tls from 'node:tls';

import { CLI, World, eventually } from './harness.mjs';

const LAN = process.env.CORVANE_E2E_LAN_ADDRESS;
const DEVICE = process.env.CORVANE_E2E_DEVICE_ADDRESS;
const OUTSIDE = !LAN || !DEVICE ? 'runs only inside the network namespace that in_own_network.sh makes' : false;

// The defaults: inside the namespace no other program holds them.
const PORT = 8420;
const TLS_PORT = 8421;
const LAN_URL = `https://${LAN}:${TLS_PORT}`;

let world;
before(async () => {
  if (OUTSIDE) return;
  world = await World.create('pairing');
});
after(async () => {
  await world?.close();
});

// One HTTPS request to the local-network listener from `from`, as a device that pinned the certificate: the
// certificate is compared with `pin` before anything is sent. Answers the status and the parsed JSON body.
async function deviceRequest({ from, host = LAN, pin, method = 'GET', route, body }) {
  const socket = tls.connect({ host, port: TLS_PORT, localAddress: from, rejectUnauthorized: false });
  await once(socket, 'secureConnect');
  const seen = socket.getPeerCertificate().fingerprint256.replaceAll(':', '').toLowerCase();
  if (seen !== pin) {
    socket.destroy();
    throw new Error(`the listener's certificate ${seen} is not the pinned ${pin}`);
  }
  const text = body === undefined ? undefined : JSON.stringify(body);
  return new Promise((resolve, reject) => {
    const request = https.request({
      createConnection: () => socket, host, port: TLS_PORT, method, path: route,
      headers: { Connection: 'close', ...(text ? { 'Content-Type': 'application/json' } : {}) },
    }, (response) => {
      let answer = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => (answer += chunk));
      response.on('end', () => resolve({ status: response.statusCode, body: answer ? JSON.parse(answer) : null }));
    });
    request.once('error', reject);
    request.end(text);
  });
}

async function showPairingPanel(app) {
  await app.script(`[...document.querySelectorAll('section h3')].find((h) => h.textContent === 'Pair a device')
    ?.scrollIntoView()`);
}

test('a device pairs over the local network and a second one is denied', { skip: OUTSIDE }, async () => {
  const app = await world.launch();
  try {
    await app.passFirstLaunch();
    await app.go('#/settings/integrations');
    await app.flip('Automation API');
    await app.see(`On: serving at http://127.0.0.1:${PORT}`);
    await app.flip('Allow devices on the local network');
    await app.see(`Listening on port ${TLS_PORT} (HTTPS).`);
    const fingerprint = await (await app.waitFor('code.fingerprint')).getText();
    assert.match(fingerprint, /^[0-9a-f]{64}$/);
    await app.press('Open the pairing window');
    await app.see('Devices may ask to pair until');

    // Refused: a peer on this computer's loopback, and a pairing whose pin is not the listener's certificate.
    const local = await deviceRequest({ from: '127.0.0.1', host: '127.0.0.1', pin: fingerprint, method: 'POST',
      route: '/v1/pair/request', body: { client_name: 'Loopback', scopes: ['read'] } });
    assert.equal(local.status, 400, JSON.stringify(local));
    assert.match(JSON.stringify(local.body), /loopback callers must use the auto-token/);
    const wrongPin = await world.cli(['pair', LAN_URL, '--client-name', 'Impostor', '--scopes', 'read',
      '--fingerprint', '0'.repeat(64)]);
    assert.notEqual(wrongPin.code, 0, JSON.stringify(wrongPin));
    assert.match(wrongPin.stderr, /fingerprint/i, JSON.stringify(wrongPin));
    assert.doesNotMatch(wrongPin.stdout, /pairing_id/);

    // The first device, paired the guide's way.
    const phone = world.spawn('device-phone', CLI, ['pair', LAN_URL, '--client-name', 'Test phone',
      '--scopes', 'read,record', '--fingerprint', fingerprint]);
    const code = await eventually('the pairing id the device shows', () => /pairing_id: (\S+)/.exec(phone.log())?.[1]);
    assert.match(phone.log(), new RegExp(`fingerprint: ${fingerprint}`));
    await app.see(`Test phone from ${LAN} asks for read, record.`);
    await app.see(`Code on the device: ${code}`);
    await showPairingPanel(app);
    await app.screenshot('pairing-request');
    await app.press('Approve Test phone');
    const ended = await phone.exited;
    assert.equal(ended.code, 0, phone.log());
    const token = /CORVANE_ZYLE_TOKEN=(\S+)/.exec(phone.log())?.[1];
    assert.ok(token, phone.log());
    await app.see('No device has asked yet.');
    await app.waitForXPath(`//li[@aria-label="Test phone"]//p[contains(., "paired from ${LAN}")]`);
    await showPairingPanel(app);
    await app.screenshot('pairing-approved');

    // The token on the local-network listener, through the pin the pairing kept: refused while the device is
    // off, as new credentials start, and served once it is switched on.
    const meetings = () => world.cli(['--server', LAN_URL, '--json', 'meetings', 'list'], { CORVANE_ZYLE_TOKEN: token });
    assert.notEqual((await meetings()).code, 0);
    await app.flip('Test phone on');
    await eventually('the device on', () => app.isOn('Test phone on'));
    const listed = await meetings();
    assert.equal(listed.code, 0, JSON.stringify(listed));
    await app.script('document.querySelector(\'li[aria-label="Test phone"]\').scrollIntoView()');
    await app.screenshot('paired-device-on');

    // The second device, from an address of its own: shown, denied, and told so when it asks again.
    const asked = await deviceRequest({ from: DEVICE, pin: fingerprint, method: 'POST', route: '/v1/pair/request',
      body: { client_name: 'Second tablet', scopes: ['read'] } });
    assert.equal(asked.status, 200, JSON.stringify(asked));
    assert.equal(asked.body.fingerprint, fingerprint);
    await app.see(`Second tablet from ${DEVICE} asks for read.`);
    await app.press('Deny Second tablet');
    await app.see('No device has asked yet.');
    const polled = await deviceRequest({ from: DEVICE, pin: fingerprint, route: `/v1/pair/${asked.body.pairing_id}` });
    assert.deepEqual(polled, { status: 200, body: { status: 'denied' } });
    assert.equal(await app.script('return !!document.querySelector(\'li[aria-label="Second tablet"]\')'), false);
  } finally {
    await app.stop();
  }
});
