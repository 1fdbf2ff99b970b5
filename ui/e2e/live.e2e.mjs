// The running recording in the real window: each level meter of the recording place rises while speech plays into
// its side and falls back in silence; and a quit asked for during a recording, answered with "Stop recording and
// quit", keeps the whole recording.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { World, eventually } from './harness.mjs';

const run = promisify(execFile);
const PLACE = 'section.place.recording';

let world;
before(async () => {
  world = await World.create('live');
  await world.placeGeneratedWhisper();
});
after(async () => {
  await world?.close();
});

async function startHere(app) {
  await app.go('#/recording');
  await app.click(`${PLACE} .start-form button[type="submit"]`);
  await app.waitForText('Pause', 'button');
}

// The meter's value (0 to 100) as the page shows it.
async function meter(app, index) {
  return app.script(
    `return Number(document.querySelectorAll('${PLACE} .meters [role="meter"]')[arguments[0]].getAttribute('aria-valuenow'))`,
    index);
}

// The highest value each meter showed while `play` ran, sampled every 100 ms.
async function peaksWhile(app, play) {
  const peaks = [0, 0];
  let playing = true;
  const sampling = (async () => {
    while (playing) {
      for (const index of [0, 1]) peaks[index] = Math.max(peaks[index], await meter(app, index));
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  })();
  try {
    await play();
  } finally {
    playing = false;
    await sampling;
  }
  return peaks;
}

// Takes a picture of the place a moment into `playing`, then waits for its end.
async function whileShown(app, playing, place) {
  await new Promise((resolve) => setTimeout(resolve, 1500));
  await app.screenshot(place);
  await playing;
}

async function fallsBack(app, index) {
  return eventually(`meter ${index} back at 0`, async () => (await meter(app, index)) === 0);
}

// The length in seconds of a meeting's microphone track, as ffprobe reads it.
async function microphoneTrackSeconds(app, id) {
  const folder = await app.invoke('api_get_meeting_folder_path', { meetingId: id });
  const { stdout } = await run('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0',
    path.join(folder, 'audio_mic.mp4')]);
  return Number(stdout.trim());
}

test('each level meter rises while speech plays into its side and falls back in silence', async () => {
  const app = await world.launch();
  try {
    await app.passFirstLaunch({ model: 'tiny' });
    await startHere(app);
    const labels = await app.script(
      `return [...document.querySelectorAll('${PLACE} .meters [role="meter"]')].map((m) => m.getAttribute('aria-label'))`);
    assert.deepEqual(labels, ['Host level', 'Guest level']);
    const speech = await world.speech('speech', 'This sentence is spoken so that the level meter has something to show.');

    const [micPeak, otherWhileMic] = await peaksWhile(app, () => whileShown(app, world.playIntoMicrophone(speech),
      'meters-microphone-speaking'));
    assert.ok(micPeak >= 3, `microphone meter peaked at ${micPeak}`);
    assert.ok(otherWhileMic <= 1, `the system meter moved to ${otherWhileMic} while only the microphone spoke`);
    await fallsBack(app, 0);

    const [micWhileSystem, systemPeak] = await peaksWhile(app, () => whileShown(app, world.playIntoOutput(speech),
      'meters-system-speaking'));
    assert.ok(systemPeak >= 3, `system meter peaked at ${systemPeak}`);
    assert.ok(micWhileSystem <= 1, `the microphone meter moved to ${micWhileSystem} while only the output spoke`);
    await fallsBack(app, 1);
    await app.screenshot('meters-silence');

    await app.click(`${PLACE} .running button.danger`);
    await app.waitForHash(/^#\/meeting\//);
  } finally {
    await app.stop();
  }
});


test('a quit during a recording says what quitting anyway loses, and "Stop recording and quit" keeps it all',
  async () => {
    const app = await world.launch();
    let recorded = 0;
    let kept = 0;
    try {
      await app.waitFor('section.meetings');
      await startHere(app);
      const id = await app.invoke('get_recording_meeting_id');
      await world.playIntoMicrophone(await world.speech('before-quit', 'Everything said before the quit is kept in the meeting.'));
      await new Promise((resolve) => setTimeout(resolve, 4000));
      // The window's Quit (Ctrl+Q) asks the same gate as the tray's Quit, which the world's missing session bus
      // keeps off screen.
      const env = world.env();
      const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '^Corvane Zyle$'], { env });
      const window = stdout.trim().split('\n')[0];
      await run('xdotool', ['mousemove', '--window', window, '400', '300', 'key', 'ctrl+q'], { env });
      const banner = await app.waitFor('.quit-question[role="alertdialog"]');
      assert.match(await banner.getText(), /Quitting anyway stops the recording and keeps its audio/);
      await app.screenshot('quit-banner');
      recorded = (await app.invoke('get_recording_state')).active_duration;
      await app.press('Stop recording and quit');
      const status = await eventually('the program ended', () => (app.program.running ? null : app.program.status),
        120000);
      assert.equal(status.code, 0, JSON.stringify(status));
      // Nothing was left for a later launch to recover.
      const relaunched = await world.launch();
      try {
        await relaunched.waitFor('section.meetings ul.meeting-list li');
        const meeting = (await relaunched.invoke('api_get_meetings')).find((m) => m.id === id);
        assert.equal(meeting?.status, 'completed', JSON.stringify(meeting));
        kept = await microphoneTrackSeconds(relaunched, id);
        await relaunched.screenshot('after-stop-and-quit');
      } finally {
        await relaunched.stop();
      }
    } finally {
      await app.stop();
    }
    // What was recorded up to the question is in the meeting's microphone track. The track runs a few seconds short
    // of the recording's clock after any stop, one from the recording place too.
    assert.ok(recorded > 8 && kept >= recorded - 5, `kept ${kept} s of a recording of ${recorded} s`);
  });
