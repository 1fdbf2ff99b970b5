// The program's automation switch: a launch with --automation is driven through WebKit's WebDriver, a normal
// launch (with the same inspector server) gives a driver nothing, and SIGTERM ends a driven program cleanly.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';

import { World, eventually } from './harness.mjs';

let world;
before(async () => {
  world = await World.create('automation');
});
after(async () => {
  await world?.close();
});

test('an automation launch is driven in its main window and ends cleanly on SIGTERM', async () => {
  const app = await world.launch();
  try {
    // The session knows the application it drives.
    const capabilities = await app.session.getCapabilities();
    assert.equal(capabilities.get('browserName'), 'Corvane Zyle');
    assert.match(capabilities.get('browserVersion'), /^\d+\.\d+/);
    assert.match(await app.url(), /^app:\/\/localhost\//);
    // The page reaches the backend through its bridge: a fresh home has no database yet.
    assert.equal(await app.invoke('check_first_launch'), true);
    await app.waitFor('section.first-launch');
    const picture = await app.screenshot('main-window');
    assert.deepEqual([...fs.readFileSync(picture).subarray(1, 4)].map((c) => String.fromCharCode(c)), ['P', 'N', 'G']);

    // A second launch with the switch hands its arguments to this instance without it, and ends.
    const second = await world.secondLaunch(['--automation', 'e2e-marker']);
    assert.equal(second.code, 0);
    const forwarded = await eventually('the forwarded launch in the log',
      () => world.appLog().split('\n').find((line) => line.includes('Args:') && line.includes('e2e-marker')));
    assert.doesNotMatch(forwarded, /--automation/);
  } finally {
    const status = await app.stop();
    assert.deepEqual({ code: status.code, signal: status.signal }, { code: 0, signal: null });
  }
  assert.match(app.log(), /Automation is allowed in this launch/);
});

test('a normal launch allows no automation, even with the inspector server on', async () => {
  await assert.rejects(world.launch({ automation: false, sessionMs: 10000 }), /no WebDriver session/);
  const program = world.children.findLast((child) => child.name === 'CorvaneZyle');
  assert.doesNotMatch(program.log(), /Automation is allowed/);
});
