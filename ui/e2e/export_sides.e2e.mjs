// A meeting's export and the names of its two sides in the real window. The meeting has a microphone row and a
// system-audio row in its own folder under the recordings root, and a summary. Its transcript and summary are
// exported: each file is found in the folder with the text the page shows, and a second export takes the next
// free name. The system side is renamed: the transcript shows the name at once and again after a relaunch.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { World } from './harness.mjs';

const SUMMARY = '# Weekly sync\n\n## Decisions\n- Ship on Friday\n';
const SEGMENTS = [
  { id: 'seg_1', text: 'Good morning, shall we start?', timestamp: '2026-12-18T09:00:00Z', audio_start_time: 1,
    audio_end_time: 3, duration: 2, speaker: 'mic', sequence_id: 1 },
  { id: 'seg_2', text: 'Yes, the numbers are ready.', timestamp: '2026-12-18T09:00:04Z', audio_start_time: 64,
    audio_end_time: 67, duration: 3, speaker: 'system', sequence_id: 2 },
];

let world;
let folder;
before(async () => {
  world = await World.create('export_sides');
  folder = path.join(world.home, 'corvane-recordings', 'Weekly sync');
  fs.mkdirSync(folder, { recursive: true });
});
after(async () => {
  await world?.close();
});

// The speaker each row of the transcript shows, in order.
const speakersShown = (app) =>
  app.script(`return [...document.querySelectorAll('.transcript-box .segment')]
    .map((s) => s.querySelector('.segment-speaker')?.textContent ?? '');`);

async function openMeeting(app) {
  await app.go('#/meeting/weekly');
  await app.waitForText('Good morning, shall we start?');
}

test('a transcript and a summary exported into the folder; the sides renamed and kept after a relaunch', async () => {
  let app = await world.launch();
  try {
    await app.waitFor('section.first-launch');
    await app.invoke('initialize_fresh_database');
    await app.invoke('complete_onboarding');
    await app.invoke('api_save_transcript', { meetingId: 'weekly', meetingTitle: 'Weekly sync', transcripts: SEGMENTS,
      folderPath: folder });
    await app.invoke('api_save_meeting_summary', { meetingId: 'weekly', summary: { markdown: SUMMARY } });
    await app.script('window.location.reload()');
    await app.waitForPage();
    await app.waitFor('section.meetings');
    await openMeeting(app);
    // The labels set for every meeting.
    assert.deepEqual(await speakersShown(app), ['Host', 'Guest']);

    // The transcript, as the page shows it, then again under the next free name.
    await app.press('Export transcript');
    await app.see(`The transcript was saved as ${path.join(folder, 'transcript.txt')}`);
    await app.screenshot('transcript-exported');
    assert.equal(fs.readFileSync(path.join(folder, 'transcript.txt'), 'utf8'),
      '[0:01] Host: Good morning, shall we start?\n[1:04] Guest: Yes, the numbers are ready.\n');
    await app.press('Export transcript');
    await app.see(`The transcript was saved as ${path.join(folder, 'transcript (1).txt')}`);
    assert.ok(fs.existsSync(path.join(folder, 'transcript (1).txt')));

    await app.press('Export summary');
    await app.see(`The summary was saved as ${path.join(folder, 'summary.md')}`);
    assert.equal(fs.readFileSync(path.join(folder, 'summary.md'), 'utf8'), SUMMARY);

    // The system side renamed: shown at once, the microphone's name kept.
    await app.type('form.side-labels label:nth-of-type(2) input', 'Client');
    await app.press('Save names');
    await app.see('The names are saved.');
    await app.session.wait(async () => (await speakersShown(app))[1] === 'Client', 30_000, 'the new name is not shown');
    assert.deepEqual(await speakersShown(app), ['Host', 'Client']);
    await app.screenshot('sides-renamed');
  } finally {
    await app.stop();
  }

  app = await world.launch();
  try {
    await app.waitFor('section.meetings');
    await openMeeting(app);
    await app.session.wait(async () => (await speakersShown(app))[1] === 'Client', 30_000, 'the name was not kept');
    assert.equal(await app.script(`return document.querySelector('form.side-labels label:nth-of-type(2) input').value`),
      'Client');
    await app.screenshot('sides-after-relaunch');
  } finally {
    await app.stop();
  }
});
