// From a fresh home to the first recorded meeting, in the real window: the database made at the first launch,
// the onboarding walked from `welcome` to `all_set` (left half way once, and resumed at its step after a
// relaunch), a spoken phrase recorded from the microphone and listed; then a relaunch that goes straight to the
// meetings place, where the tray's "Settings" path and a meeting link lead to their routes.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { World } from './harness.mjs';

const run = promisify(execFile);
const SOURCE = process.env.CORVANE_SOURCE_DIR ?? new URL('../..', import.meta.url).pathname;

let world;
before(async () => {
  world = await World.create('first-launch');
  // The speech model: a generated Whisper "tiny" of the real format and size, placed where a download puts it,
  // so the model step shows it as already downloaded. Its weights are random and it decodes little.
  const models = path.join(world.appData, 'models');
  fs.mkdirSync(models, { recursive: true, mode: 0o700 });
  await run('/usr/bin/python3', [path.join(SOURCE, 'scripts/make_ggml_whisper.py'), path.join(models, 'ggml-tiny.bin'),
    'tiny', '--terse']);
});
after(async () => {
  await world?.close();
});

// The microphone track of the one meeting folder under the default recordings root.
async function microphoneTrack() {
  const root = path.join(world.home, 'corvane-recordings');
  const folders = fs.readdirSync(root);
  assert.equal(folders.length, 1, `meeting folders: ${folders}`);
  return path.join(root, folders[0], 'audio_mic.mp4');
}

// The loudest sample of an audio file in dB below full scale, as ffmpeg's volumedetect measures it.
async function loudestDb(file) {
  const { stderr } = await run('ffmpeg', ['-hide_banner', '-nostats', '-i', file, '-af', 'volumedetect', '-f', 'null', '-']);
  const found = /max_volume: (-?[\d.]+) dB/.exec(stderr);
  assert.ok(found, stderr);
  return Number(found[1]);
}

const step = (name) => `section.onboarding[data-step="${name}"]`;

// Shows a step, saves its picture and goes on with its primary button.
async function walk(app, name) {
  await app.waitFor(step(name));
  await app.screenshot(`onboarding-${name}`);
  await app.click(`${step(name)} button.primary`);
}

test('a fresh home walks the first launch to all_set, resuming a walk left half way, and records a meeting',
  async () => {
    let app = await world.launch();
    try {
      // No database yet: the first launch offers to make one.
      await app.waitFor('section.first-launch');
      await app.screenshot('first-launch-database');
      await app.click('section.first-launch button.primary');
      await walk(app, 'welcome');
      await walk(app, 'permissions');
      await app.waitFor(step('llm_choice'));
    } finally {
      await app.stop();
    }

    // Left at `llm_choice`: the relaunch resumes there, the database already made.
    app = await world.launch();
    try {
      await app.waitFor(step('llm_choice'));
      await app.screenshot('resumed-llm_choice');
      await app.click(`${step('llm_choice')} button.primary`);
      await walk(app, 'ollama_setup');

      // The placed model is shown as downloaded and taken for transcripts.
      await app.waitFor(step('model_download'));
      await app.waitForText('Already downloaded: tiny');
      const use = await app.session.findElements({ css: 'button[aria-label="Use tiny"]' });
      if (use.length > 0) await use[0].click();
      await app.waitForText('Ready for transcripts: tiny');
      await walk(app, 'model_download');

      await walk(app, 'completion');
      await walk(app, 'zyle_features');
      await walk(app, 'all_set');
      await app.waitFor('section.meetings');
      assert.equal(await app.waitForHash('#/meetings'), '#/meetings');
      await app.screenshot('meetings-empty');

      // A phrase spoken into the microphone while recording.
      const wav = path.join(world.root, 'phrase.wav');
      await run('espeak-ng', ['-w', wav, 'Hello from the first meeting of Corvane Zyle.']);
      await app.click('section.meetings button.primary');
      await app.waitForText('Stop recording', 'button');
      await app.screenshot('recording');
      await world.playIntoMicrophone(wav);
      await app.click('section.meetings button.primary.danger');
      await app.waitForText('Start recording', 'button');
      const item = await app.waitFor('ul.meeting-list li');
      await app.screenshot('meetings-listed');
      assert.ok((await item.getText()).length > 0);
      const [meeting] = await app.invoke('api_get_meetings');
      assert.equal(meeting.status, 'completed');
      // The microphone's track holds the phrase, not silence (about -90 dB).
      assert.ok(await loudestDb(await microphoneTrack()) > -20);
    } finally {
      await app.stop();
    }
  });

test('a relaunch goes straight to the meetings place, and the tray path and a meeting link lead to their routes',
  async () => {
    const app = await world.launch();
    try {
      await app.waitFor('section.meetings ul.meeting-list li');
      assert.equal((await app.session.findElements({ css: 'section.onboarding, section.first-launch' })).length, 0);
      await app.screenshot('relaunch-meetings');

      // The tray's "Settings" item loads the path /settings.
      await app.script("window.location.assign('/settings')");
      await app.waitForPage();
      assert.equal(await app.waitForHash('#/settings/general'), '#/settings/general');
      await app.screenshot('settings-general');

      // A meeting link given to a second launch reaches this instance, which opens the meeting.
      const meetings = await app.invoke('api_get_meetings');
      assert.ok(meetings.length >= 1);
      const id = meetings[0].id;
      await app.invoke('set_deeplink_enabled', { enabled: true });
      const second = await world.secondLaunch([`corvanezyle://meeting/${encodeURIComponent(id)}`]);
      assert.equal(second.code, 0);
      assert.equal(await app.waitForHash(`#/meeting/${encodeURIComponent(id)}`), `#/meeting/${encodeURIComponent(id)}`);
      await app.screenshot('meeting-from-link');
    } finally {
      await app.stop();
    }
  });
