// The recording place's choices that outlast a recording, in the real window: the microphone picked is the one the
// place starts with after a relaunch; and a stop whose live transcription lags (a transcription server on loopback
// that takes the audio and never answers) is offered the end of its wait, which the user takes: the stop goes on,
// the meeting opens, and its transcript keeps the part left out as a gap ended by the user.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';

import { World, eventually } from './harness.mjs';

const PLACE = 'section.place.recording';
const MICROPHONE = `${PLACE} .start-form select`;
const END_WAIT = 'Stop waiting, keep what is transcribed';

let world;
let server;
const held = [];
let asked = 0;

before(async () => {
  world = await World.create('recording_choices');
  // The transcription service: every audio it is sent is held unanswered, so the live transcription lags.
  server = http.createServer((request, response) => {
    request.resume();
    if (request.url === '/v1/audio/transcriptions') {
      asked += 1;
      held.push(response);
      return;
    }
    response.writeHead(request.url === '/v1/models' ? 200 : 404, { 'content-type': 'application/json' });
    response.end('{"data":[{"id":"whisper-1"}]}');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
});
after(async () => {
  for (const response of held) response.destroy();
  server?.close();
  await world?.close();
});

async function openPlace(app) {
  await app.go('#/recording');
  await app.waitFor(`${PLACE} form.start-form`);
}

async function pick(app, name) {
  await app.script(`const select = document.querySelector('${MICROPHONE}');
    select.value = arguments[0];
    select.dispatchEvent(new Event('change', { bubbles: true }));`, name);
}

const inputs = async (app) =>
  (await app.invoke('get_audio_devices')).filter((d) => d.device_type === 'Input').map((d) => d.name);

const shownMicrophone = (app) => app.script(`return document.querySelector('${MICROPHONE}').value`);

test('the microphone picked in the recording place is the one it starts with after a relaunch', async () => {
  let app = await world.launch();
  let chosen;
  try {
    await app.passFirstLaunch();
    await openPlace(app);
    const names = await inputs(app);
    // One that is not the system's default source, so that the default cannot pass for it.
    chosen = names.find((name) => !/virtmic|remap/i.test(name)) ?? names[0];
    assert.ok(chosen, JSON.stringify(names));
    await app.waitFor(`${MICROPHONE} option[value="${chosen}"]`);
    await pick(app, chosen);
    await eventually('the pick stored', async () =>
      (await app.invoke('get_recording_preferences')).preferred_mic_device === chosen);
  } finally {
    await app.stop();
  }

  app = await world.launch();
  try {
    await app.waitFor('section.meetings');
    await openPlace(app);
    assert.equal(await eventually('the stored microphone chosen', async () =>
      ((await shownMicrophone(app)) === chosen ? chosen : null)), chosen);
    await app.screenshot('microphone-kept-after-relaunch');
  } finally {
    await app.stop();
  }
});

test("a stop's wait for a lagging transcription is ended by the user and the meeting keeps the gap", async () => {
  const app = await world.launch();
  try {
    await app.waitFor('section.meetings');
    await app.invoke('api_save_transcript_config', {
      provider: 'openai-compatible', model: 'whisper-1', baseUrl: `http://127.0.0.1:${server.address().port}`,
    });
    await openPlace(app);
    // The microphone the speech is played into (the last test kept another).
    const microphone = (await inputs(app)).find((name) => /virtmic|remap/i.test(name));
    assert.ok(microphone, JSON.stringify(await inputs(app)));
    await app.waitFor(`${MICROPHONE} option[value="${microphone}"]`);
    await pick(app, microphone);
    await app.click(`${PLACE} .start-form button[type="submit"]`);
    await app.waitForText('Pause', 'button');

    const speech = await world.speech('talk', 'This is a long sentence about the quarterly budget and the plans for the next year.');
    for (let round = 0; round < 6 && asked === 0; round += 1) {
      await world.playIntoMicrophone(speech);
      await new Promise((resolve) => setTimeout(resolve, 2000));
    }
    await eventually('audio sent to the transcription service', () => asked > 0);

    const id = await app.invoke('get_recording_meeting_id');
    await app.click(`${PLACE} .running button.danger`);
    await app.waitForXPath(`//button[normalize-space(.)="${END_WAIT}"]`);
    assert.match(await app.text(`${PLACE} .stop-progress`), /Processing (remaining )?transcript/);
    await app.screenshot('stop-waiting-for-the-transcript');
    await app.press(END_WAIT);

    const hash = `#/meeting/${encodeURIComponent(id)}`;
    assert.equal(await app.waitForHash(hash), hash);
    await app.screenshot('stop-wait-ended-meeting-opened');
    assert.match(world.appLog(), /\[TX_DRAIN\] end_requested active=true/);
    const { gaps } = await app.invoke('get_transcript_gaps', { meetingId: id });
    assert.ok(gaps.some((gap) => gap.reason === 'ended_by_user' && gap.chunks > 0), JSON.stringify(gaps));
  } finally {
    for (const response of held.splice(0)) response.destroy();
    await app.stop();
  }
});
