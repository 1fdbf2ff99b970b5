// Imports and their jobs in the real window: a spoken WAV and an MP4 chosen in the file dialog (answered here
// through the X display), their progress followed to the end, the new meetings listed and opened; a
// retranscription with another generated model followed to its end; a long import paused, resumed and cancelled
// from its row; and an import started during a recording, which waits for the recording and completes after the
// stop. One launch; the first launch is finished through the bridge.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { answerFileDialog, prepareFileDialogs } from './file_dialog.mjs';
import { eventually, jobState, World } from './harness.mjs';

const run = promisify(execFile);
const SOURCE = process.env.CORVANE_SOURCE_DIR ?? new URL('../..', import.meta.url).pathname;

let world;
const files = {};
before(async () => {
  world = await World.create('jobs');
  prepareFileDialogs(world);
  const models = path.join(world.appData, 'models');
  fs.mkdirSync(models, { recursive: true, mode: 0o700 });
  await run('/usr/bin/python3', [path.join(SOURCE, 'scripts/make_ggml_whisper.py'), path.join(models, 'ggml-tiny.bin'),
    'tiny', '--terse']);
  // A second generated model, for the retranscription.
  await run('/usr/bin/python3', [path.join(SOURCE, 'scripts/make_ggml_whisper.py'), path.join(models, 'ggml-base.bin'),
    'base', '--terse']);
  // The sources: a phrase spoken by espeak-ng, the same phrase as the sound of an MP4 video, and a long file of
  // it repeated, long enough to be paused while it transcribes.
  const media = path.join(world.root, 'media');
  fs.mkdirSync(media);
  files.wav = path.join(media, 'spoken.wav');
  files.mp4 = path.join(media, 'clip.mp4');
  files.long = path.join(media, 'long.wav');
  await run('espeak-ng', ['-w', files.wav, 'Good morning. This is the weekly planning call of the import team.']);
  await run('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'color=c=navy:s=320x240:r=10', '-i', files.wav,
    '-shortest', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-y', files.mp4]);
  await run('ffmpeg', ['-loglevel', 'error', '-stream_loop', '150', '-i', files.wav, '-c', 'copy', '-y', files.long]);
});
after(async () => {
  await world?.close();
});

// Chooses a file through the dialog (kept open `holdMs` first), checks what the page shows of it, names the
// meeting and starts the import with the generated model; answers the row of the new job.
async function importThroughDialog(app, file, title, format, { holdMs = 0 } = {}) {
  await app.click('section.import-panel > button');
  await answerFileDialog(world, file, { holdMs });
  await app.waitFor('form.import-form');
  assert.equal(await app.text('.file-facts dd:nth-of-type(2)'), format);
  await app.type('#import-meeting-title', title);
  await app.waitFor('#import-model option[value="tiny"]');
  await app.script(`const s = document.querySelector('#import-model'); s.value = 'tiny';
    s.dispatchEvent(new Event('change', { bubbles: true }));`);
  await app.click('form.import-form button.primary');
  return app.jobRow(title);
}

test('files imported through the dialog become meetings; a job is paused, resumed and cancelled; an import waits for a recording',
  async () => {
    const app = await world.launch();
    try {
      await app.invoke('initialize_fresh_database');
      await app.invoke('complete_onboarding');
      // The live transcription of the recording below uses the generated model too.
      await app.invoke('api_save_transcript_config', { provider: 'localWhisper', model: 'tiny' });
      await app.script('window.location.reload()');
      await app.waitForPage();
      await app.waitFor('section.meetings');
      await app.script("window.location.hash = '#/jobs'");
      await app.waitFor('section.jobs');
      await app.screenshot('jobs-empty');

      // The WAV: its progress seen on the way, then done, and its meeting opened from the row. Its dialog is kept
      // open a while, so that the page's call waits for its answer longer than the web view keeps an idle script
      // context.
      await importThroughDialog(app, files.wav, 'Spoken WAV', 'WAV', { holdMs: 12000 });
      const seen = new Set();
      await eventually('the WAV import to end', async () => {
        const row = await app.jobRow('Spoken WAV');
        const state = await jobState(row);
        seen.add(state);
        return state === 'Done' || state === 'Failed' ? state : null;
      }, 180000);
      assert.ok(seen.has('Running') || seen.has('Waiting to start'), [...seen].join());
      let row = await app.waitForJobState('Spoken WAV', 'Done');
      await app.screenshot('jobs-wav-done');

      // The MP4.
      await importThroughDialog(app, files.mp4, 'Video call', 'MP4');
      await app.waitForJobState('Video call', 'Done');

      // Both listed among the meetings; the WAV's opened from its job.
      await app.script("window.location.hash = '#/meetings'");
      await app.waitForText('Spoken WAV', 'span');
      await app.waitForText('Video call', 'span');
      await app.screenshot('meetings-imported');
      await app.script("window.location.hash = '#/jobs'");
      row = await app.jobRow('Spoken WAV');
      await (await row.findElement({ linkText: 'Open meeting' })).click();
      const hash = await app.waitForHash(/^#\/meeting\//);
      const meetings = await app.invoke('api_get_meetings');
      assert.ok(meetings.some((m) => hash === `#/meeting/${encodeURIComponent(m.id)}` && m.title === 'Spoken WAV'));
      await app.screenshot('meeting-opened');

      // A retranscription of that meeting with the other model, followed in the list to its end. (Its form
      // belongs to the meeting's place; here it is started through the bridge.)
      const imported = meetings.find((m) => m.title === 'Spoken WAV');
      const folder = await app.invoke('api_get_meeting_folder_path', { meetingId: imported.id });
      await app.invoke('start_retranscription_command', { meetingId: imported.id, meetingFolderPath: folder,
        provider: 'localWhisper', model: 'base', displayTitle: 'Spoken WAV again', force: false });
      await app.script("window.location.hash = '#/jobs'");
      row = await app.waitForJobState('Spoken WAV again', 'Done');
      assert.match(await row.getText(), /Retranscription/);
      await app.screenshot('jobs-retranscribed');

      // A long import: paused while it runs, resumed, then cancelled.
      await importThroughDialog(app, files.long, 'Long planning call', 'WAV');
      row = await app.waitForJobState('Long planning call', 'Running');
      await (await row.findElement({ xpath: ".//button[normalize-space(.)='Pause']" })).click();
      row = await app.waitForJobState('Long planning call', 'Paused');
      await app.screenshot('jobs-paused');
      await (await row.findElement({ xpath: ".//button[normalize-space(.)='Resume']" })).click();
      row = await app.waitForJobState('Long planning call', 'Running');
      await (await row.findElement({ xpath: ".//button[normalize-space(.)='Cancel']" })).click();
      await app.waitForJobState('Long planning call', 'Cancelled');
      await app.screenshot('jobs-cancelled');

      // An import started during a recording waits, paused for it, and completes after the stop.
      await app.script("window.location.hash = '#/meetings'");
      await app.click('section.meetings button.primary');
      await app.waitForText('Stop recording', 'button');
      await app.script("window.location.hash = '#/jobs'");
      await importThroughDialog(app, files.wav, 'Imported while recording', 'WAV');
      // The backend keeps it queued while the recording runs (or pauses it, had it begun).
      await app.waitForXPath("//p[@class='job-note'][starts-with(normalize-space(.), 'Waits for the recording') or " +
        "starts-with(normalize-space(.), 'Paused for the recording')]");
      assert.match(await jobState(await app.jobRow('Imported while recording')), /^(Waiting to start|Paus)/);
      await app.screenshot('jobs-parked-for-recording');
      await app.script("window.location.hash = '#/meetings'");
      await app.click('section.meetings button.primary.danger');
      await app.waitForText('Start recording', 'button');
      await app.script("window.location.hash = '#/jobs'");
      await app.waitForJobState('Imported while recording', 'Done');
      await app.screenshot('jobs-after-recording');
    } finally {
      await app.stop();
    }
  });
