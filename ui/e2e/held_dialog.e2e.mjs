// A page call answered late, as a person makes it: the import's file dialog held open, a file chosen, and at once
// the dialog opened again and the same file chosen; a few rounds in one launch. The launch is a normal one (no
// automation, no WebDriver session, nothing else talking to the page), driven by X input alone: the page then
// makes no call while the dialog is open, so its call's answer comes after the web view dropped the script
// context the call was made in. A first, driven launch finishes the first launch and measures where the page's
// link to the jobs place and its import button are.
//
// CORVANE_E2E_HELD_ROUNDS (default 3) and CORVANE_E2E_HOLD_MS (default 12000) set the rounds and the time each
// dialog is held.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { answerFileDialog, dismissFileDialog, findFileDialog, prepareFileDialogs } from './file_dialog.mjs';
import { eventually, PROGRAM, screenshotEnvironment, World } from './harness.mjs';

const run = promisify(execFile);
const ROUNDS = Number(process.env.CORVANE_E2E_HELD_ROUNDS ?? 3);
const HOLD_MS = Number(process.env.CORVANE_E2E_HOLD_MS ?? 12000);

let world;
let wav;
before(async () => {
  world = await World.create('held-dialog');
  prepareFileDialogs(world);
  wav = path.join(world.root, 'spoken.wav');
  await run('espeak-ng', ['-w', wav, 'A file chosen after a long look at the dialog.']);
});
after(async () => {
  await world?.close();
});

// Clicks `spot` until the file dialog shows (the button is disabled while the page still checks the last file).
async function openDialogBy(spot, before = async () => {}) {
  await eventually('the file dialog to open from the import button', async () => {
    await before();
    await world.clickAt(spot);
    return findFileDialog(world, 3000).catch(() => null);
  });
}

test('a call answered after the dialog was held open, then the same answer at once, leaves the program running',
  async () => {
    // The driven launch: the first launch finished, and the link and the button measured in the page.
    const app = await world.launch();
    let measured;
    try {
      await app.invoke('initialize_fresh_database');
      await app.invoke('complete_onboarding');
      await app.script('window.location.reload()');
      await app.waitForPage();
      await app.waitFor('section.meetings');
      const link = await app.centreOf('nav.sidebar a[href="#/jobs"]');
      await app.script("window.location.hash = '#/jobs'");
      const button = await app.centreOf('section.import-panel > button');
      measured = { placement: await app.viewPlacement(), points: { link, button } };
      await app.script("window.location.hash = '#/meetings'");
    } finally {
      const status = await app.stop();
      assert.deepEqual({ code: status.code, signal: status.signal }, { code: 0, signal: null });
    }

    // The normal launch, driven by X input alone.
    const program = world.spawn('CorvaneZyle', PROGRAM, [], { env: screenshotEnvironment() });
    try {
      const { link, button } = await world.onScreen(measured.placement, measured.points);

      await openDialogBy(button, () => world.clickAt(link));
      for (let round = 1; round <= ROUNDS; ++round) {
        await answerFileDialog(world, wav, { holdMs: HOLD_MS });
        // At once again: the same file, so the same answer. The dialog opening proves the last answer arrived
        // (the button waits for it).
        await openDialogBy(button);
        await answerFileDialog(world, wav);
        await openDialogBy(button);
        assert.ok(program.running, `the program ended in round ${round}: ${JSON.stringify(program.status)}`);
        console.log(`# round ${round} of ${ROUNDS}: answered after ${HOLD_MS} ms, then at once`);
      }
      await dismissFileDialog(world);
      await new Promise((resolve) => setTimeout(resolve, 2000));
      assert.ok(program.running, `the program ended: ${JSON.stringify(program.status)}`);
    } finally {
      const status = await program.stop();
      assert.deepEqual({ code: status.code, signal: status.signal }, { code: 0, signal: null },
        program.log().slice(-3000));
    }
    const crashes = path.join(world.appData, 'logs', 'crashes');
    assert.deepEqual(fs.existsSync(crashes) ? fs.readdirSync(crashes) : [], []);
  });
