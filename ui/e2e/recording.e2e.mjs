// A recording in the real window: started in the recording place with a chosen microphone and a name, two voices
// played into the microphone and into the output while it records, the microphone's text in the live transcript
// and the output's speech transcribed as the system side, paused and resumed,
// stopped from the place with the stop's progress seen and the meeting opened; the pill on screen while it
// records and gone after the stop; then a second recording stopped from the pill itself.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { World, eventually } from './harness.mjs';

const PILL_TITLE = 'Corvane Recording';
const PLACE = 'section.place.recording';

let world;
before(async () => {
  world = await World.create('recording');
  await world.placeGeneratedWhisper();
});
after(async () => {
  await world?.close();
});

// Past the first launch (the walk itself is the first-launch test's), with the pill switched on: it is off until
// the user switches it on.
async function ready(app) {
  await app.passFirstLaunch({ model: 'tiny' });
  await app.invoke('set_pill_enabled', { enabled: true });
}

// Records the stop's progress events in the page, so that a stop faster than a screenshot is still seen.
async function watchStopProgress(app) {
  await app.script(`window.__stopProgress = [];
    window.corvane.listen('recording-shutdown-progress', (e) => window.__stopProgress.push(e.payload));`);
}

async function pillShown() {
  return (await world.visibleWindows(PILL_TITLE)).length > 0;
}

async function startHere(app, name) {
  await app.script("window.location.hash = '#/recording'");
  await app.waitFor(`${PLACE} form.start-form`);
  const microphones = await app.invoke('get_audio_devices');
  const chosen = microphones.find((d) => d.device_type === 'Input' && /virtmic|remap/i.test(d.name))
    ?? microphones.find((d) => d.device_type === 'Input');
  assert.ok(chosen, JSON.stringify(microphones));
  await app.script(`const select = document.querySelector('${PLACE} .start-form select');
    select.value = arguments[0];
    select.dispatchEvent(new Event('change', { bubbles: true }));`, chosen.name);
  await app.type(`${PLACE} .start-form .meeting-name`, name);
  await app.screenshot(`recording-start-${name}`);
  await app.click(`${PLACE} .start-form button[type="submit"]`);
  await app.waitForText('Pause', 'button');
  return chosen.name;
}

test('a recording made in its place: chosen microphone, both sides heard, pause, stop with progress, the meeting',
  async () => {
    const app = await world.launch();
    try {
      await ready(app);
      const microphone = await startHere(app, 'Voices');
      assert.equal(await eventually('the pill', pillShown), true);
      await app.screenshot('recording-live');

      const [near, far] = await Promise.all([
        world.speech('near', 'Good morning, this is the microphone speaking about the budget.', 'en-us'),
        world.speech('far', 'And this is the other side of the call answering from the speakers.', 'en-gb'),
      ]);
      // One side after the other (the echo canceller takes what the output plays out of the microphone's side).
      // The generated model answers every stretch with the same few words, and the backend drops a text that
      // repeats one of the last it showed: the microphone's text is shown, and the output's speech is seen
      // reaching the transcription as the system side.
      for (let round = 0; round < 6; round += 1) {
        if ((await app.session.findElements({ css: `${PLACE} ol.transcript li[data-side="mic"]` })).length > 0) break;
        await world.playIntoMicrophone(near);
        await new Promise((resolve) => setTimeout(resolve, 3000));
      }
      const line = await app.waitFor(`${PLACE} ol.transcript li[data-side="mic"]`);
      assert.ok((await line.getText()).length > 0);
      await world.playIntoOutput(far);
      await eventually('the output transcribed as the system side', () => /speaker=system/.test(world.appLog()));
      await app.screenshot('recording-transcript');

      await app.click(`${PLACE} .running .actions button:not(.danger)`);
      await app.waitForText('Resume', 'button');
      assert.equal(await app.text(`${PLACE} .status`), 'Paused');
      await app.screenshot('recording-paused');
      await app.click(`${PLACE} .running .actions button:not(.danger)`);
      await app.waitForText('Pause', 'button');

      await watchStopProgress(app);
      const id = await app.invoke('get_recording_meeting_id');
      await app.click(`${PLACE} .running button.danger`);
      assert.equal(await app.waitForHash(`#/meeting/${encodeURIComponent(id)}`), `#/meeting/${encodeURIComponent(id)}`);
      await app.screenshot('recording-stopped-meeting');
      const stages = (await app.script('return window.__stopProgress')).map((p) => p.stage);
      assert.ok(stages.includes('stopping_audio') && stages.at(-1) === 'complete', stages.join(','));
      assert.equal(await eventually('the pill gone', async () => !(await pillShown())), true);

      const [meeting] = await app.invoke('api_get_meetings');
      assert.equal(meeting.title, 'Voices');
      assert.ok(microphone.length > 0);

      // Stopped from the pill: the pill's own stop command, then the pill is gone and the place opens the meeting.
      await startHere(app, 'From the pill');
      assert.equal(await eventually('the pill', pillShown), true);
      await app.invoke('overlay_stop_recording');
      await app.waitForHash(/^#\/meeting\//);
      assert.equal(await eventually('the pill gone', async () => !(await pillShown())), true);
      await app.screenshot('stopped-from-the-pill');
    } finally {
      await app.stop();
    }
  });
