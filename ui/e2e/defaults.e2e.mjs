// Defaults that work, in the real window: with the generated Whisper "tiny" in use and German chosen as the meeting
// language in Settings > General, a file dropped on the window is imported with the choices the form offers, left
// as they are, and completes; and a recording started from the meetings place records German in its folder's
// metadata.json. One launch; the first launch is finished through the bridge.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { eventually, World } from './harness.mjs';

const run = promisify(execFile);

let world;
let spoken;
before(async () => {
  world = await World.create('defaults');
  await world.placeGeneratedWhisper();
  spoken = path.join(world.root, 'spoken.wav');
  await run('espeak-ng', ['-w', spoken, 'Good morning. This is the weekly planning call.']);
});
after(async () => {
  await world?.close();
});

// A drop of the file on the window, as the desktop's file manager sends it.
async function dropFile(app, file) {
  await app.script(`const drop = new Event('drop', { cancelable: true });
    Object.defineProperty(drop, 'dataTransfer', {
      value: { types: ['text/uri-list'], getData: () => 'file://' + encodeURI(arguments[0]) } });
    window.dispatchEvent(drop);`, file);
}

test('an import as offered completes, and a recording keeps the chosen language', async () => {
  const app = await world.launch();
  try {
    await app.click('section.first-launch button.primary');
    await app.waitFor('section.onboarding');
    await eventually('the transcript settings saved', () =>
      app.invoke('api_save_transcript_config', { provider: 'localWhisper', model: 'tiny' }).then(() => true, () => false));
    await app.invoke('complete_onboarding');
    await app.script('window.location.reload()');
    await app.waitForPage();
    await app.waitFor('section.meetings');

    // The meeting language, chosen where a person chooses it.
    await app.go('#/settings/general');
    const language = await app.waitForXPath('//label[contains(., "Language spoken in meetings")]/select');
    await app.script(`arguments[0].value = 'de'; arguments[0].dispatchEvent(new Event('change', { bubbles: true }));`,
      language);
    await app.waitForText('Language saved.');

    // The import form as it opens: the model in use, German, and nothing changed before "Import".
    await dropFile(app, spoken);
    await app.waitFor('form.import-form');
    await app.waitFor('#import-model option[value="tiny"]');
    const offered = await app.script(`return ['#import-provider', '#import-model', '#import-language']
      .map((id) => document.querySelector(id).value)`);
    assert.deepEqual(offered, ['localWhisper', 'tiny', 'de']);
    const models = await app.script(
      "return Array.from(document.querySelectorAll('#import-model option'), (o) => o.textContent)");
    assert.deepEqual(models, ['tiny']);
    await app.screenshot('import-as-offered');
    await app.click('form.import-form button.primary');
    await app.waitForJobState('spoken', 'Done');
    await app.screenshot('import-done');

    // A recording from the meetings place: its metadata.json carries the language chosen above.
    await app.go('#/meetings');
    await app.click('section.meetings .place-header button.primary');
    const id = await eventually('the recording', () => app.invoke('get_recording_meeting_id').catch(() => null));
    await world.playIntoMicrophone(spoken);
    await app.click('section.meetings .place-header button.danger');
    await app.waitForText('Start recording', 'button');
    const folder = await eventually('the meeting folder', () => app.invoke('api_get_meeting_folder_path', { meetingId: id })
      .catch(() => null));
    const metadata = JSON.parse(fs.readFileSync(path.join(folder, 'metadata.json'), 'utf8'));
    assert.equal(metadata.transcription.language, 'de');
    assert.equal(metadata.transcription.model, 'tiny');
  } finally {
    await app.stop();
  }
});
