// A new user's first session in the real window, in one go: the first launch and the whole onboarding, a recording
// made and stopped in the recording place, its meeting opened and played (its time advances after play and after
// a seek) and a row edited to 1,500 characters read whole, then a second recording started from the meetings
// place, whose recording place shows its own controls and lines (none of the first's), and its stop.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { World, eventually } from './harness.mjs';

const run = promisify(execFile);
const PLACE = 'section.place.recording';
const LINES = `${PLACE} ol.transcript li`;

let world;
before(async () => {
  world = await World.create('new-user');
  await world.placeGeneratedWhisper();
});
after(async () => {
  await world?.close();
});

const step = (name) => `section.onboarding[data-step="${name}"]`;

async function walk(app, name) {
  await app.waitFor(step(name));
  await app.screenshot(`onboarding-${name}`);
  await app.click(`${step(name)} button.primary`);
}

async function lineCount(app) {
  return (await app.session.findElements({ css: LINES })).length;
}

// Speaks into the microphone until the live transcript shows a line (the generated model answers only some
// stretches, and the backend drops a text that repeats a recent one).
async function speakUntilALine(app, wav) {
  for (let round = 0; round < 8 && (await lineCount(app)) === 0; round += 1) {
    await world.playIntoMicrophone(wav);
    await new Promise((resolve) => setTimeout(resolve, 3000));
  }
  await app.waitFor(LINES);
}

// The player's time once it has moved past `from` while playing.
async function advancesPast(app, from) {
  try {
    return await eventually(`the player past ${from} s`, async () => {
      const t = await app.script("return document.querySelector('audio').currentTime");
      return t > from + 0.2 ? t : null;
    });
  } catch (error) {
    const state = await app.script(`const a = document.querySelector('audio');
      return { paused: a.paused, time: a.currentTime, ready: a.readyState, network: a.networkState,
        error: a.error && a.error.code, player: document.querySelector('.player')?.textContent }`);
    error.message += ` ${JSON.stringify(state)}`;
    throw error;
  }
}

test('first launch, onboarding, a recording and its meeting played, then a second recording from the meetings place',
  async () => {
    const app = await world.launch();
    try {
      await app.waitFor('section.first-launch');
      await app.click('section.first-launch button.primary');
      for (const name of ['welcome', 'permissions', 'llm_choice', 'ollama_setup']) await walk(app, name);
      await app.waitFor(step('model_download'));
      await app.waitForText('Already downloaded: tiny');
      const use = await app.session.findElements({ css: 'button[aria-label="Use tiny"]' });
      if (use.length > 0) await use[0].click();
      await app.waitForText('Ready for transcripts: tiny');
      for (const name of ['model_download', 'completion', 'zyle_features', 'all_set']) await walk(app, name);
      await app.waitFor('section.meetings');

      const wav = path.join(world.root, 'speech.wav');
      await run('espeak-ng', ['-w', wav, 'Good morning everyone, this is the first meeting we record together.']);

      // The first recording, in its own place.
      await app.go('#/recording');
      await app.click(`${PLACE} .start-form button[type="submit"]`);
      await app.waitForText('Pause', 'button');
      await speakUntilALine(app, wav);
      await app.screenshot('first-recording');
      const first = await app.invoke('get_recording_meeting_id');
      await app.click(`${PLACE} .running button.danger`);
      await app.waitForHash(`#/meeting/${encodeURIComponent(first)}`);

      // Its meeting plays, and goes on playing from where it is sought to.
      await eventually('the audio loaded', () =>
        app.script("const a = document.querySelector('audio'); return a.readyState >= 2 && a.duration > 3"));
      // A transcript row's play button, pressed as a person does (a page's own play() is refused without one).
      await app.click('button.segment-play');
      await advancesPast(app, 0);
      await app.screenshot('meeting-playing');
      // The seek is made paused and the play resumed once it has landed: on a loaded machine a seek made while the
      // pipeline played was seen to leave it waiting for data at the new place.
      await app.script("const a = document.querySelector('audio'); a.pause(); a.currentTime = 2.5;");
      await eventually('the seek landed', () => app.script(
        "const a = document.querySelector('audio'); return !a.seeking && Math.abs(a.currentTime - 2.5) < 0.2"));
      await app.script("document.querySelector('audio').play()");
      await advancesPast(app, 2.5);
      await app.script("document.querySelector('audio').pause()");

      // A row edited to 1,500 characters and saved reads whole in its place, without opening "Edit" again.
      const long = Array.from({ length: 30 }, (_, i) => `Sentence ${i + 1} of a long answer that goes on.`).join(' ')
        .padEnd(1500, ' and on').slice(0, 1500);
      await app.click('button.segment-edit');
      await app.script(`const t = document.querySelector('.segment-editor textarea');
        t.value = ${JSON.stringify(long)}; t.dispatchEvent(new Event('input', { bubbles: true }));`);
      await app.click('.segment-editor button[type="submit"]');
      await app.press('Save changes');
      await app.waitForText('The transcript is saved.');
      const row = await app.script(`const t = [...document.querySelectorAll('ul.transcript .segment-text')]
          .find((e) => e.textContent.length >= 1500);
        if (!t) return null;
        const li = t.closest('li').getBoundingClientRect(), r = t.getBoundingClientRect();
        return { chars: t.textContent.length, inside: r.top >= li.top - 1 && r.bottom <= li.bottom + 1,
          clipped: t.scrollHeight > t.clientHeight + 1, editors: document.querySelectorAll('.segment-editor').length };`);
      assert.ok(row && row.chars === 1500 && row.inside && !row.clipped && row.editors === 0, JSON.stringify(row));
      await app.script("document.querySelector('ul.transcript .segment-text').scrollIntoView({ block: 'start' })");
      await app.screenshot('meeting-long-row');

      // The second recording, started from the meetings place; the recording place is opened after the start.
      await app.go('#/meetings');
      await app.press('Start recording');
      await app.waitForText('Stop recording', 'button');
      const second = await eventually('the second recording', async () => {
        const id = await app.invoke('get_recording_meeting_id');
        return id && id !== first ? id : null;
      });
      await app.go('#/recording');
      await app.waitForText('Pause', 'button');
      assert.equal(await app.text(`${PLACE} .status`), 'Recording');
      assert.equal(await app.session.findElement({ css: `${PLACE} .running button.danger` }).isEnabled(), true);
      assert.equal(await lineCount(app), 0, 'the first recording\'s lines are still shown');
      assert.equal((await app.session.findElements({ css: `${PLACE} .stop-outcome` })).length, 0);
      await app.screenshot('second-recording-opened');
      await speakUntilALine(app, wav);
      await app.screenshot('second-recording-lines');

      await app.click(`${PLACE} .running button.danger`);
      await app.waitForHash(`#/meeting/${encodeURIComponent(second)}`);
      await app.screenshot('second-meeting');
      const meetings = await app.invoke('api_get_meetings');
      assert.deepEqual(meetings.map((m) => m.status), ['completed', 'completed']);
    } finally {
      await app.stop();
    }
  });
