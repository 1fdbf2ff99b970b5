// The settings place in the real window: every section opened and pictured; a change saved in each section and
// shown again after a relaunch; the summaries' custom endpoint (Settings > Summary) tested against a loopback server that answers and a port where
// nothing listens; a recorded meeting moved to a new recordings folder with the transfer's progress, after which
// it still opens; and a retention preview shown before the sweep that removes exactly what it showed.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import webdriver from 'selenium-webdriver';

import { eventually, freePort, World } from './harness.mjs';

const { Key } = webdriver;

const run = promisify(execFile);
const SOURCE = process.env.CORVANE_SOURCE_DIR ?? new URL('../..', import.meta.url).pathname;
const SECTIONS = ['general', 'transcription', 'summary', 'speakers', 'notifications', 'detection', 'shortcut',
  'privacy', 'diagnostics'];

let world;
let endpoint; // a loopback server that answers the connection test's chat request
before(async () => {
  world = await World.create('settings');
  // A generated Whisper "tiny" of the real format where a download puts it, so a recording has its model.
  const models = path.join(world.appData, 'models');
  fs.mkdirSync(models, { recursive: true, mode: 0o700 });
  await run('/usr/bin/python3', [path.join(SOURCE, 'scripts/make_ggml_whisper.py'), path.join(models, 'ggml-tiny.bin'),
    'tiny', '--terse']);
  endpoint = http.createServer((request, response) => {
    request.resume();
    request.on('end', () => {
      response.writeHead(request.url === '/v1/chat/completions' ? 200 : 404, { 'content-type': 'application/json' });
      response.end('{"choices":[]}');
    });
  });
  await new Promise((resolve) => endpoint.listen(0, '127.0.0.1', resolve));
});
after(async () => {
  endpoint?.close();
  await world?.close();
});

const ANALYTICS = '//label[normalize-space(.)="Send anonymous usage counts"]/input';
const SEEN = '//dl[@aria-label="Feature discovery"]//dd[normalize-space(.)="0.1.0"]';
const PILL = '//label[normalize-space(.)="Show the recording pill"]/input';
const section = (name) => `section.section[data-section="${name}"]`;
const form = (label) => `form[aria-label="${label}"]`;

async function open(app, name) {
  await app.script(`window.location.hash = '#/settings/${name}'`);
  await app.waitFor(section(name));
}

// A form's checkbox by its label's text.
function checkbox(formLabel, text) {
  return `//form[@aria-label="${formLabel}"]//label[normalize-space(.)="${text}"]/input[@type="checkbox"]`;
}

// Picks an option of a select as a user does, so the page hears its change.
async function choose(app, css, value) {
  await app.waitFor(css);
  await app.script(
    `const s = document.querySelector(arguments[0]); s.value = arguments[1]; s.dispatchEvent(new Event('change', { bubbles: true }));`,
    css, value);
}

async function checked(app, xpath) {
  return (await app.waitForXPath(xpath)).isSelected();
}

test('each section is shown, saves a change that a relaunch shows again, and tests a custom endpoint', async () => {
  const flipped = {}; // each record's switch as it was saved
  let app = await world.launch();
  try {
    // A database and a finished onboarding, so the page opens on its places.
    await app.waitFor('section.first-launch');
    await app.invoke('initialize_fresh_database');
    await app.invoke('complete_onboarding');
    await app.script('window.location.reload()');
    await app.waitForPage();
    await app.waitFor('section.meetings');

    for (const name of SECTIONS) {
      await open(app, name);
      await app.screenshot(`settings-${name}`);
    }

    // General: retention after 90 days.
    await open(app, 'general');
    await app.type(`${form('Retention')} .number-field input`, '90');
    await app.click(`${form('Retention')} button[type="submit"]`);
    await app.see('Recordings older than 90 days go.');

    // Transcription: voice activity off, saved as soon as it is switched.
    await open(app, 'transcription');
    await app.waitForXPath(checkbox('Voice activity', 'Smooth the speech detection (off: only the silence that ends speech counts)')).then((e) => e.click());
    await app.see('Voice activity saved.');
    // Custom words: a list of words to edit, each with its category and threshold.
    await app.waitFor(`${form('Custom words')} ul[aria-label="Custom words"]`);
    await app.script(`document.querySelector('form[aria-label="Custom words"]').scrollIntoView()`);
    await app.screenshot('custom-words');

    // Summary: the summaries' custom endpoint tested against a server that answers and a closed port.
    await open(app, 'summary');
    const { port } = endpoint.address();
    await app.type(`${form('Custom endpoint')} input[type="url"]`, `http://127.0.0.1:${port}/v1`);
    await app.type(`${form('Custom endpoint')} input[type="text"]`, 'stub-model');
    await app.click(`${form('Custom endpoint')} button[type="submit"]`);
    await app.see('Endpoint saved.');
    await app.click(`${form('Custom endpoint')} button[type="button"]`);
    await app.see('The endpoint answered in');
    await app.screenshot('custom-endpoint-answered');
    const closed = await freePort();
    await app.type(`${form('Custom endpoint')} input[type="url"]`, `http://127.0.0.1:${closed}/v1`);
    await app.click(`${form('Custom endpoint')} button[type="button"]`);
    const refused = await app.see('The endpoint did not answer: ');
    assert.match(await refused.getText(), /Connection failed/);
    await app.screenshot('custom-endpoint-refused');
    // Saved again with the answering server, which is what the relaunch shows.
    await app.type(`${form('Custom endpoint')} input[type="url"]`, `http://127.0.0.1:${port}/v1`);
    await app.click(`${form('Custom endpoint')} button[type="submit"]`);
    await app.see('Endpoint saved.');
    await app.screenshot('summary-custom-endpoint');

    // Summary: Ollama with its own address.
    await choose(app, `${form('Summary model')} select`, 'ollama');
    await app.type(`${form('Summary model')} input[type="text"]`, 'llama3.2:1b');
    await app.click(`${form('Summary model')} button[type="submit"]`);
    await app.see('Summary model saved.');

    // Speakers, notifications, detection and the shortcut: one switch each turned over, saved with its record at
    // once.
    for (const [name, record, field] of [
      ['speakers', 'Speaker diarization', 'Find who spoke when in each meeting'],
      ['notifications', 'Notification settings', 'Notifications about recordings'],
      ['detection', 'Meeting detection', 'Detect meetings from the microphone in use'],
      ['shortcut', 'Shortcut settings', 'Register the shortcut when the program starts'],
    ]) {
      await open(app, name);
      flipped[record] = !(await checked(app, checkbox(record, field)));
      await app.waitForXPath(checkbox(record, field)).then((e) => e.click());
      await app.see(`${record} saved.`);
    }
    await app.waitForXPath(PILL).then((e) => e.click());
    await app.see('The pill shows while recording.');
    await app.see('unsupported here');

    // Privacy: analytics switched on (the page switches it on again at the next launch). Diagnostics: what's new
    // marked seen.
    await open(app, 'privacy');
    await app.waitForXPath(ANALYTICS).then((e) => e.click());
    // Without an analytics key in this build nothing is sent, and the box keeps the choice.
    await app.see('You agreed, but this build has no analytics service configured');
    assert.equal(await checked(app, ANALYTICS), true);
    await app.screenshot('privacy-agreed');
    await open(app, 'diagnostics');
    await app.waitForXPath('//button[starts-with(normalize-space(.), "Mark what")]').then((e) => e.click());
    await app.waitForXPath(SEEN);
  } finally {
    await app.stop();
  }

  app = await world.launch();
  try {
    await app.waitFor('section.meetings');
    await open(app, 'general');
    assert.equal(await (await app.waitFor(`${form('Retention')} .number-field input`)).getAttribute('value'), '90');
    await open(app, 'transcription');
    assert.equal(await checked(app, checkbox('Voice activity', 'Smooth the speech detection (off: only the silence that ends speech counts)')), false);
    await open(app, 'summary');
    assert.equal(await (await app.waitFor(`${form('Custom endpoint')} input[type="text"]`)).getAttribute('value'), 'stub-model');
    assert.equal(await (await app.waitFor(`${form('Summary model')} select`)).getAttribute('value'), 'ollama');
    await open(app, 'speakers');
    assert.equal(await checked(app, checkbox('Speaker diarization', 'Find who spoke when in each meeting')), flipped['Speaker diarization']);
    await open(app, 'notifications');
    assert.equal(await checked(app, checkbox('Notification settings', 'Notifications about recordings')),
      flipped['Notification settings']);
    await open(app, 'detection');
    assert.equal(await checked(app, checkbox('Meeting detection', 'Detect meetings from the microphone in use')), flipped['Meeting detection']);
    await open(app, 'shortcut');
    assert.equal(await checked(app, checkbox('Shortcut settings', 'Register the shortcut when the program starts')), flipped['Shortcut settings']);
    assert.equal(await checked(app, PILL), true);
    // Without an analytics key in this build the backend reports analytics off, but the consent is kept.
    await open(app, 'privacy');
    await app.waitForXPath(ANALYTICS);
    assert.equal(await app.script("return window.localStorage.getItem('corvane.analytics')"), 'on');
    await app.see('You agreed, but this build has no analytics service configured');
    await open(app, 'diagnostics');
    await app.waitForXPath(SEEN);
    await app.screenshot('settings-after-relaunch');
  } finally {
    await app.stop();
  }
});

test('a recorded meeting moves to a new folder and still opens; retention removes what its preview showed', async () => {
  const app = await world.launch();
  try {
    await app.waitFor('section.meetings');
    await app.invoke('api_save_transcript_config', { provider: 'localWhisper', model: 'tiny' });
    const wav = path.join(world.root, 'phrase.wav');
    await run('espeak-ng', ['-w', wav, 'A meeting to move and then to sweep.']);
    await app.click('section.meetings button.primary');
    await app.see('Stop recording', 'button');
    await world.playIntoMicrophone(wav);
    await app.click('section.meetings button.primary.danger');
    await app.waitFor('ul.meeting-list li');
    const [meeting] = await app.invoke('api_get_meetings');

    // Moved to a new folder, with the progress the backend sends. While the stopped recording still settles the
    // transfer is refused in words; it is asked again until the recording has ended.
    // A new, empty folder, as the folder chooser gives one.
    const target = path.join(world.home, 'elsewhere');
    fs.mkdirSync(target, { mode: 0o700 });
    await open(app, 'general');
    await app.type(`${form('Transfer the recordings')} input[type="text"]`, target);
    await eventually('the transfer', async () => {
      await app.click(`${form('Transfer the recordings')} button[type="submit"]`);
      await eventually('its answer', async () => {
        const text = await app.text(form('Transfer the recordings'));
        return /are now in|were not transferred/.test(text);
      });
      const text = await app.text(form('Transfer the recordings'));
      if (/are now in/.test(text)) return true;
      assert.match(text, /while a recording is in progress/);
      await new Promise((resolve) => setTimeout(resolve, 2000));
      return false;
    });
    await app.screenshot('transfer-done');
    const folder = await app.invoke('api_get_meeting_folder_path', { meetingId: meeting.id });
    assert.ok(folder.startsWith(target), folder);
    assert.ok(fs.existsSync(path.join(folder, 'audio_mic.mp4')));
    const again = await app.invoke('api_get_meeting', { meetingId: meeting.id });
    assert.equal(again.id, meeting.id);

    // Retention after 0 days: the preview lists the meeting, and the sweep takes its audio and nothing else.
    await app.script(`window.location.hash = '#/meetings'`);
    await open(app, 'general');
    // The field still shows the days saved before: selected whole by keys, deleted and typed over, and checked
    // before the save. (The driver's clear() empties a field without the input event a person's keys send, and
    // the page then draws its own copy back.)
    const days = `${form('Retention')} .number-field input`;
    await (await app.waitFor(days)).click();
    await app.session.actions({ async: true }).keyDown(Key.CONTROL).keyDown('a').keyUp('a').keyUp(Key.CONTROL)
      .keyDown(Key.BACK_SPACE).keyUp(Key.BACK_SPACE).sendKeys('0').perform();
    await eventually('the days typed', () => app.script(`return document.querySelector(${JSON.stringify(days)}).value === '0'`));
    await app.click(`${form('Retention')} button[type="submit"]`);
    await app.see('Recordings older than 0 days go.');
    await app.see("Show what would go", 'button').then((e) => e.click());
    const listed = await app.waitFor(`[aria-label="Retention preview"] li[data-meeting="${meeting.id}"]`);
    assert.ok((await listed.getText()).length > 0);
    assert.equal((await app.session.findElements({ css: '[aria-label="Retention preview"] li' })).length, 1);
    assert.ok(fs.existsSync(path.join(folder, 'audio_mic.mp4')), 'nothing goes before the sweep');
    await app.screenshot('retention-preview');
    await app.see('Remove these now', 'button').then((e) => e.click());
    await app.see('Removed: the audio of 1 meeting, 0 whole meetings.');
    assert.equal(fs.existsSync(path.join(folder, 'audio_mic.mp4')), false);
    assert.equal((await app.invoke('api_get_meeting', { meetingId: meeting.id })).id, meeting.id);
  } finally {
    await app.stop();
  }
});
