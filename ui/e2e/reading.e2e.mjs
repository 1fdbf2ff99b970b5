// A meeting's page keeps the person's place and work in the real window. Reading a row far down a long
// transcript, the window widened and narrowed again: the same row stays at the top of the view, as far into it
// as before. Playing, the transcript follows the row that plays until the person scrolls it away; the view then
// stays where they took it, and follows again from the next Play. An edit not yet saved, then the tray's
// "Settings" (the script it runs in the page; this world has no tray): the page's before-unload asks in its own
// words. A picture at each step.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { eventually, World } from './harness.mjs';

const run = promisify(execFile);
const ROWS = 2000;
const READ = 446; // the row being read
const STEP = 0.25; // seconds between the rows' starts

let world;
let folder;
before(async () => {
  world = await World.create('reading', { screen: '1920x1080' });
  folder = path.join(world.home, 'corvane-recordings', 'The reading meeting');
  fs.mkdirSync(folder, { recursive: true });
  // A tone as long as the rows: every row's time can be played.
  await run('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', `sine=frequency=440:duration=${ROWS * STEP}`, '-ac', '1',
    '-ar', '8000', '-y', path.join(folder, 'audio.wav')]);
});
after(async () => {
  await world?.close();
});

// Rows of many lengths, so each wraps onto another number of lines at another width.
const transcript = () => Array.from({ length: ROWS }, (_, i) => ({
  id: `seg_${i}`,
  text: `Row ${i}: ` + 'we went over the plan for the next quarter and who takes which part of it '.repeat(1 + (i % 6)),
  timestamp: '2026-12-18T10:00:00Z',
  audio_start_time: i * STEP,
  audio_end_time: i * STEP + STEP * 0.8,
  sequence_id: i,
  speaker: i % 2 ? 'system' : 'mic',
}));

async function resize(app, width, height) {
  const [id] = await world.visibleWindows('Corvane Zyle');
  assert.ok(id, 'the main window is not shown');
  await run('xdotool', ['windowsize', id, String(width), String(height)], { env: world.env() });
  await eventually(`the page at ${width} wide`, async () => (await app.script('return window.innerWidth')) === width);
}

// Some frames drawn: what the page does after a change (rows measured, the view put back) is done.
const settle = (app, frames = 12) => app.session.executeAsyncScript(
  `let n = arguments[0]; const done = arguments[arguments.length - 1];
   const next = () => (n-- > 0 ? requestAnimationFrame(next) : done());
   next();`, frames);

// The row at the top of the transcript's view and how far into it the view starts, in pixels.
const TOP_ROW = `const box = document.querySelector('.transcript-box');
  const row = [...box.querySelectorAll('li.virtual-row')]
    .find((li) => li.offsetTop <= box.scrollTop && box.scrollTop < li.offsetTop + li.offsetHeight);
  return row ? [Number(row.dataset.index), Math.round(box.scrollTop - row.offsetTop)] : null;`;

// Whether the row that plays is inside the transcript's view.
const PLAYING_IN_VIEW = `const box = document.querySelector('.transcript-box').getBoundingClientRect();
  const row = document.querySelector('.segment[aria-current="true"]');
  if (!row) return false; // not drawn: far from the view
  const r = row.getBoundingClientRect();
  return r.bottom > box.top && r.top < box.bottom;`;

test('the row being read stays across a resize, a scroll away from playback stays, an unsaved edit is asked about', async (t) => {
  const app = await world.launch();
  try {
    await app.waitFor('section.first-launch');
    await app.invoke('initialize_fresh_database');
    await app.invoke('complete_onboarding');
    await app.invoke('api_save_transcript', { meetingId: 'reading', meetingTitle: 'The reading meeting',
      transcripts: transcript(), folderPath: folder });
    await app.script('window.location.reload()');
    await app.waitForPage();
    await resize(app, 1200, 900);
    await app.go('#/meeting/reading');
    await app.waitFor('ul.transcript li .segment-text');

    // Read row 446, 12 px into it: scrolled there as the rows on the way are drawn and measured.
    await eventually(`row ${READ} at the top`, async () => {
      await app.script(`const box = document.querySelector('.transcript-box');
        const row = box.querySelector('li[data-index="${READ}"]');
        box.scrollTop = row ? row.offsetTop + 12 : ${READ} * (box.scrollHeight / ${ROWS});`);
      await settle(app, 4);
      const top = await app.script(TOP_ROW);
      return top && top[0] === READ && top[1] === 12;
    }, 20000);
    await app.screenshot(`row-${READ}-at-1200`);

    for (const width of [1700, 1200]) {
      await resize(app, width, 900);
      await settle(app);
      const top = await app.script(TOP_ROW);
      t.diagnostic(`at ${width} wide the top of the view is ${JSON.stringify(top)}`);
      assert.equal(top[0], READ, `the row at the top at ${width} wide`);
      assert.ok(Math.abs(top[1] - 12) <= 1, `the offset within it at ${width} wide: ${top[1]}`);
      await app.screenshot(`row-${READ}-at-${width}`);
    }

    // Playing from row 3, the view follows the row that plays.
    await app.script("document.querySelector('.transcript-box').scrollTop = 0");
    await eventually('the audio metadata', () => app.script('return document.querySelector("audio").readyState >= 1'));
    await (await app.waitFor('li[data-index="3"] .segment-body')).click();
    await eventually('playback past row 12', () => app.script(
      `const a = document.querySelector('audio'); return !a.paused && a.currentTime > ${12 * STEP};`));
    assert.equal(await app.script(PLAYING_IN_VIEW), true);

    // Scrolled away by the wheel, the view stays there while the rows go on playing.
    await app.session.actions().scroll(0, 0, 0, 3000, await app.waitFor('.transcript-box')).perform();
    await settle(app);
    const away = await app.script("return document.querySelector('.transcript-box').scrollTop");
    assert.ok(away > 1000, `scrolled to ${away}`);
    const playedFrom = await app.script('return document.querySelector("audio").currentTime');
    await eventually('four more rows played', () => app.script(
      `return document.querySelector('audio').currentTime > ${playedFrom + 4 * STEP * 4};`));
    assert.equal(await app.script("return document.querySelector('.transcript-box').scrollTop"), away);
    assert.equal(await app.script(PLAYING_IN_VIEW), false);
    await app.screenshot('scrolled-away-while-playing');

    // The next Play follows again.
    await app.script("const a = document.querySelector('audio'); a.pause(); void a.play();");
    await eventually('the row that plays in view again', () => app.script(PLAYING_IN_VIEW));
    await app.screenshot('following-again');
    // Paused, back to the top by the wheel, as a person goes there: the list lets go of the row it followed. (A
    // script's scrollTop tells it nothing, and it puts that row back in view when rows are next measured anew.)
    await app.script("document.querySelector('audio').pause()");
    await app.session.actions().scroll(0, 0, 0, -100000, await app.waitFor('.transcript-box')).perform();
    await eventually('the transcript at its top', async () => {
      await settle(app, 4);
      return (await app.script("return document.querySelector('.transcript-box').scrollTop")) === 0;
    });
    await settle(app);

    // An edit not yet saved, then the tray's "Settings": the page asks before it unloads, in its own words.
    await (await app.waitFor('li[data-index="1"] button.segment-edit')).click();
    await app.type('textarea[aria-label="Segment text"]', 'corrected, not saved yet');
    await app.click('form.segment-editor button.primary');
    await app.waitForText('1 unsaved change');
    await app.screenshot('unsaved-edit');
    await app.script(`window.addEventListener('beforeunload', (e) =>
      sessionStorage.setItem('asked', JSON.stringify([e.defaultPrevented, e.returnValue])));`);
    await app.script("window.location.assign('/settings')");
    await app.waitForPage();
    assert.equal(await app.waitForHash('#/settings/general'), '#/settings/general');
    assert.deepEqual(JSON.parse(await app.script("return sessionStorage.getItem('asked')")),
      [true, 'Not saved yet: 1 transcript change.']);
    await app.screenshot('settings-after-leaving');
  } finally {
    await app.stop();
  }
});
