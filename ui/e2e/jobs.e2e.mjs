// Imports and their jobs in the real window: a spoken WAV and an MP4 chosen in the file dialog (answered here
// through the X display), their progress followed to the end, the new meetings listed and opened; a
// retranscription with another generated model followed to its end; a long import paused, resumed and cancelled
// from its row; and an import started during a recording, which waits for the recording and completes after the
// stop. One launch; the first launch is finished through the bridge.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { eventually, jobState, WAIT_MS, World } from './harness.mjs';

const run = promisify(execFile);
const SOURCE = process.env.CORVANE_SOURCE_DIR ?? new URL('../..', import.meta.url).pathname;

let world;
const files = {};
before(async () => {
  world = await World.create('jobs');
  // The file dialog opens on a folder, never on its "Recent" list: a path entered there, once a file it lists was
  // chosen before, is not taken.
  fs.mkdirSync(path.join(world.config, 'gtk-3.0'), { recursive: true });
  fs.writeFileSync(path.join(world.config, 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-recent-files-enabled=false\n');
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

// Answers the open dialog that the page's "Choose a file…" raised. The dialog is the shown window whose role GTK
// sets to "GtkFileChooserDialog". The path goes into its location field in one paste (no typed keys for a
// loaded machine to drop or for the field's completion to race), and the field is read back through the
// selection it claims once all its text is selected: only a field that holds exactly the path is confirmed.
async function answerFileDialog(file) {
  const env = world.env();
  const dialog = await eventually('the file dialog', async () => {
    for (const id of await visibleWindows(env)) {
      const { stdout: role } = await run('xprop', ['-id', id, 'WM_WINDOW_ROLE'], { env }).catch(() => ({ stdout: '' }));
      if (role.includes('"GtkFileChooserDialog"')) return id;
    }
    return null;
  });
  const clip = path.join(world.root, 'dialog-path.txt');
  fs.writeFileSync(clip, file);
  // xclip serves the clipboard from a process of its own until another program takes the clipboard over.
  await new Promise((resolve, reject) => {
    spawn('xclip', ['-selection', 'clipboard', '-i', clip], { env, stdio: 'ignore' })
      .on('error', reject)
      .on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`xclip ended with ${code}`))));
  });
  const deadline = Date.now() + WAIT_MS;
  for (let confirm = 1; ; ++confirm) {
    // A confirm that was taken late closes the dialog while the field is filled again: nothing is left to answer.
    const filled = await eventually(`the file dialog's location field to hold ${file}`, async () => {
      if ((await mapState(env, dialog)) !== 'IsViewable') return 'closed';
      await run('xdotool', ['mousemove', '--window', dialog, '20', '20'], { env });
      await run('xdotool', ['windowfocus', '--sync', dialog], { env });
      await run('xdotool', ['key', 'ctrl+l', 'ctrl+a', 'ctrl+v', 'ctrl+a'], { env });
      const { stdout } = await run('xclip', ['-o', '-selection', 'primary'], { env, timeout: 5000 });
      return stdout === file ? 'filled' : null;
    });
    if (filled === 'closed') return;
    const { stdout: focused } = await run('xdotool', ['getwindowfocus'], { env });
    await run('xdotool', ['key', 'End', 'Return'], { env });
    const closed = await eventually('the file dialog to close', async () => (await mapState(env, dialog)) !== 'IsViewable',
      10000).catch(() => false);
    if (closed) return;
    console.log(`# the file dialog stayed open after confirm ${confirm} of ${file} (focus on ${focused.trim()}, dialog ${dialog})`);
    if (Date.now() > deadline) {
      // The whole screen, dialog and all, for the one who reads the failure.
      await run('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-i', env.DISPLAY, '-frames:v', '1', '-y',
        path.join(world.screenshots, 'file-dialog-left-open.png')], { env }).catch(() => {});
      throw new Error(`the file dialog did not take ${file}`);
    }
  }
}

// The dialog's map state as the X server tells it ("IsViewable", "IsUnMapped"; "gone" once it is destroyed). Only
// the server's own answer counts: a failed query throws, so a waiting caller asks again rather than take the
// dialog for closed and drive the page while the dialog still holds it.
async function mapState(env, id) {
  try {
    const { stdout } = await run('xwininfo', ['-id', id], { env });
    const state = /Map State: (\w+)/.exec(stdout);
    if (!state) throw new Error(`xwininfo told no map state for ${id}`);
    return state[1];
  } catch (error) {
    if (/No such window/.test(`${error.stderr ?? ''}`)) return 'gone';
    throw error;
  }
}

async function visibleWindows(env) {
  const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--classname', '.'], { env })
    .catch(() => ({ stdout: '' }));
  return stdout.trim().split('\n').filter(Boolean);
}

// Chooses a file through the dialog, checks what the page shows of it, names the meeting and starts the import
// with the generated model; answers the row of the new job.
async function importThroughDialog(app, file, title, format) {
  await app.click('section.import-panel > button');
  await answerFileDialog(file);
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
    // WebKit's own allocator (libpas) of this distribution's WebKitGTK aborts the program now and then, on the
    // main thread inside WebKit, just after the import dialog answers during the recording below; no thread of
    // ours is in WebKit then, and with WebKit on the system allocator ("Malloc=1") the abort never came in 56
    // loaded runs. This test checks the imports and their jobs, so its program runs WebKit on the system
    // allocator until that abort is understood.
    const app = await world.launch({ env: { Malloc: '1' } });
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

      // The WAV: its progress seen on the way, then done, and its meeting opened from the row.
      await importThroughDialog(app, files.wav, 'Spoken WAV', 'WAV');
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
