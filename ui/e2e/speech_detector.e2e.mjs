// A recording whose speech detector cannot start (its model file is missing) in the real window: the notice
// area says that the recording goes on without a live transcript, and the recording records, stops and keeps its
// audio as any other.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { World } from './harness.mjs';

const run = promisify(execFile);
const PLACE = 'section.place.recording';
const NOTICE = 'The speech detector could not start. Recording continues.';

let world;
before(async () => {
  world = await World.create('speech_detector');
  await world.placeGeneratedWhisper();
});
after(async () => {
  await world?.close();
});

test('a speech detector without its model is said in the notice area and the recording goes on', async () => {
  const missing = path.join(world.root, 'no-model', 'silero_vad_v5.onnx');
  const app = await world.launch({ env: { CORVANE_VAD_MODEL: missing } });
  try {
    await app.passFirstLaunch({ model: 'tiny' });
    await app.go('#/recording');
    await app.click(`${PLACE} .start-form button[type="submit"]`);
    await app.waitForText('Pause', 'button');
    const notice = await app.see(NOTICE);
    assert.ok((await notice.getText()).includes(missing), await notice.getText());
    await app.screenshot('live-transcription-off-notice');
    assert.match(world.appLog(), /Live transcription is off for this recording/);

    const id = await app.invoke('get_recording_meeting_id');
    await world.playIntoMicrophone(await world.speech('unheard', 'Nobody transcribes this, but it is kept.'));
    await app.click(`${PLACE} .running button.danger`);
    await app.waitForHash(`#/meeting/${encodeURIComponent(id)}`);
    await app.screenshot('live-transcription-off-meeting');
    const meeting = (await app.invoke('api_get_meetings')).find((m) => m.id === id);
    assert.equal(meeting?.status, 'completed', JSON.stringify(meeting));
    const folder = await app.invoke('api_get_meeting_folder_path', { meetingId: id });
    assert.ok(fs.existsSync(path.join(folder, 'audio.mp4')), `no audio in ${folder}`);
    const { stdout } = await run('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0',
      path.join(folder, 'audio_mic.mp4')]);
    assert.ok(Number(stdout.trim()) > 1, `the microphone track lasts ${stdout.trim()} s`);
  } finally {
    await app.stop();
  }
});
