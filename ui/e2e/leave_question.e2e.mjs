// The window's question before its page unloads keeps the person's work by default. A meeting's title typed and
// not saved, then the tray's "Settings" (which loads /settings): the window asks, Enter at the question stays,
// and Enter in the title field then saves the typed title. The launch is a normal one, driven by X input alone:
// under WebDriver, WebKit asks nothing before an unload. The tray's menu is clicked over the world's session bus,
// as a desktop's panel does (`tray_host.py` stands in for the panel). A first, driven launch makes the meeting
// and measures where its row and its title field are.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { eventually, PROGRAM, screenshotEnvironment, World } from './harness.mjs';

const run = promisify(execFile);
const HERE = path.dirname(new URL(import.meta.url).pathname);
const QUESTION = 'Leave without saving?';
const TYPED = 'Budget review, typed by hand';

let world;
let bus;
let tray;
let folder;
before(async () => {
  world = await World.create('leave-question');
  bus = await world.startSessionBus();
  tray = world.spawn('tray-host', '/usr/bin/python3', [path.join(HERE, 'tray_host.py')], { env: bus });
  await eventually('the tray host', () => tray.log().includes('watching'));
  folder = path.join(world.home, 'corvane-recordings', 'The budget meeting');
  fs.mkdirSync(folder, { recursive: true });
});
after(async () => {
  await world?.close();
});

// Clicks the tray menu's item `label` of the program's icon that registered last, as a panel does: the icon's
// menu read from its item, the item's id found in the menu's layout, and a "clicked" event sent to it.
async function clickTrayItem(label) {
  const env = world.env(bus);
  const line = tray.log().trim().split('\n').filter((l) => l.startsWith('item ')).at(-1);
  assert.ok(line, 'no tray icon registered');
  const [, name, item] = line.split(' ');
  const call = (objectPath, ...method) =>
    run('gdbus', ['call', '--session', '--dest', name, '--object-path', objectPath, '--method', ...method], { env });
  const { stdout: menu } = await call(item, 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Menu');
  const menuPath = /objectpath '([^']+)'/.exec(menu)[1];
  const { stdout: layout } = await call(menuPath, 'com.canonical.dbusmenu.GetLayout', '0', 'int32 -1', '[]');
  const id = new RegExp(`\\((\\d+), \\{[^}]*'label': <'${label}'>`).exec(layout)?.[1];
  assert.ok(id, `no item ${label} in the tray menu: ${layout}`);
  await call(menuPath, 'com.canonical.dbusmenu.Event', id, 'clicked', '<0>', '0');
}

const xdotool = (...args) => run('xdotool', args, { env: world.env() });

test('Enter at the question before an unload stays, and the typed title is then saved', async () => {
  // The driven launch: the first launch done, a meeting made, and its row and title field measured.
  let measured;
  const app = await world.launch({ env: bus });
  try {
    await app.waitFor('section.first-launch');
    await app.invoke('initialize_fresh_database');
    await app.invoke('complete_onboarding');
    await app.invoke('api_save_transcript', { meetingId: 'budget', meetingTitle: 'Budget', folderPath: folder,
      transcripts: [{ id: 'seg_0', text: 'We went over the budget.', timestamp: '2026-12-18T10:00:00Z',
        audio_start_time: 0, audio_end_time: 2, sequence_id: 0, speaker: 'mic' }] });
    await app.script('window.location.reload()');
    await app.waitForPage();
    const row = await app.centreOf('.meeting-list .meeting-title');
    await app.go('#/meeting/budget');
    const field = await app.centreOf('.meeting-title-input');
    measured = { placement: await app.viewPlacement(), points: { row, field } };
    await app.go('#/meetings');
  } finally {
    const status = await app.stop();
    assert.deepEqual({ code: status.code, signal: status.signal }, { code: 0, signal: null });
  }

  // The normal launch, driven by X input alone.
  const program = world.spawn('CorvaneZyle', PROGRAM, [], { env: { ...screenshotEnvironment(), ...bus } });
  let asked = false;
  try {
    const at = await world.onScreen(measured.placement, measured.points);
    await eventually('the tray icon of the normal launch', () =>
      tray.log().split('\n').filter((l) => l.startsWith('item ')).length >= 2);
    // The page drawn (its first reads answered) before the first click.
    await new Promise((resolve) => setTimeout(resolve, 3000));

    // The meeting opened, its title typed over and not saved, then the tray's "Settings"; again until the window
    // asks (a page still loading takes neither the click nor the keys).
    const [question] = await eventually('the question before the page unloads', async () => {
      await world.clickAt(at.row);
      await new Promise((resolve) => setTimeout(resolve, 1000));
      await world.clickAt(at.field);
      await xdotool('key', 'ctrl+a');
      await xdotool('type', '--delay', '20', TYPED);
      await clickTrayItem('Settings');
      return eventually('the question', async () => {
        const found = await world.visibleWindows(QUESTION);
        return found.length ? found : null;
      }, 5000).catch(() => null);
    });
    asked = true;
    await world.screenshotScreen('asked-before-unload');
    await xdotool('windowfocus', '--sync', question);
    await xdotool('key', 'Return');
    await eventually('the question to close', async () => (await world.visibleWindows(QUESTION)).length === 0);
    await world.screenshotScreen('stayed');

    // Enter in the title field saves it.
    await world.clickAt(at.field);
    await xdotool('key', 'End', 'Return');
    await new Promise((resolve) => setTimeout(resolve, 2000));
    await world.screenshotScreen('title-saved');
    assert.ok(program.running, `the program ended: ${JSON.stringify(program.status)}`);
  } finally {
    const status = await program.stop();
    assert.deepEqual({ code: status.code, signal: status.signal }, { code: 0, signal: null },
      program.log().slice(-3000));
  }
  assert.ok(asked);

  // What was stored, read by a driven launch.
  const again = await world.launch({ env: bus });
  try {
    const meeting = await again.invoke('api_get_meeting', { meetingId: 'budget' });
    assert.equal(meeting.title ?? meeting.meeting?.title, TYPED, JSON.stringify(meeting));
  } finally {
    await again.stop();
  }
});
