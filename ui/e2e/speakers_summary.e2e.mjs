// A meeting's speakers and summary in the real window. The meeting has two generated voices, and the generated
// diarization model set is installed in this world's application-data folder. Speaker detection runs to its
// end; both speakers are renamed and a row is moved to a speaker added by hand, saved together, then one speaker
// is merged into the other; the names show in the transcript and stay after a relaunch and a transcript
// save. A summary is generated through an OpenAI-compatible stub on loopback with a chosen template, its
// progress seen, the result rendered, edited and saved, and still there after a relaunch; a stub that fails shows
// its error on a meeting that had no summary. A second meeting of the same voices, named by hand, is transcribed
// again with a generated Whisper model from its own place, with words typed into a row's editor meanwhile: the new
// transcript replaces the old, the typed words stay on screen until discarded, and the voices keep their names.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { World, eventually } from './harness.mjs';

const run = promisify(execFile);
const SOURCE = process.env.CORVANE_SOURCE_DIR ?? path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const SUMMARY = '# Quarterly plan review\n\n## Decisions\n- The budget numbers are **ready**\n';

// An OpenAI-compatible chat endpoint on loopback: it answers every completion with SUMMARY after a pause (so the
// page shows the run), or, while `failing`, with a server error.
function startStub() {
  const stub = { failing: false, bodies: [] };
  stub.server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      stub.bodies.push(body);
      setTimeout(() => {
        res.setHeader('content-type', 'application/json');
        if (stub.failing) {
          res.statusCode = 500;
          res.end(JSON.stringify({ error: { message: 'the stub model is overloaded' } }));
          return;
        }
        res.end(JSON.stringify({
          id: 'c1', object: 'chat.completion', created: 0, model: 'stub-model',
          choices: [{ index: 0, message: { role: 'assistant', content: SUMMARY }, finish_reason: 'stop' }],
          usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 },
        }));
      }, 1500);
    });
  });
  return new Promise((resolve) => stub.server.listen(0, '127.0.0.1', () => resolve(stub)));
}

let world;
let stub;
let folder;
let fixture;
before(async () => {
  world = await World.create('speakers_summary');
  const made = path.join(world.root, 'fixture');
  await run('/usr/bin/python3', [path.join(SOURCE, 'src/diarization/tests/make_meeting_fixture.py'), made]);
  fixture = JSON.parse(fs.readFileSync(path.join(made, 'fixture.json'), 'utf8'));
  fs.cpSync(path.join(made, 'resources/resources/models/diarization'), path.join(world.appData, 'models/diarization'),
    { recursive: true });
  folder = path.join(world.home, 'corvane-recordings', 'Two voices');
  fs.mkdirSync(folder, { recursive: true });
  await run('ffmpeg', ['-loglevel', 'error', '-f', 'f32le', '-ar', '16000', '-ac', '1', '-i', path.join(made, 'speech.f32'),
    '-c:a', 'aac', '-y', path.join(folder, 'audio.mp4')]);
  stub = await startStub();
});
after(async () => {
  stub?.server.close();
  await world?.close();
});

// Every row of the transcript as [id, speaker shown], in order: its box renders only the rows in view, so it is
// scrolled through from top to bottom.
const rowsShown = (app) =>
  app.session.executeAsyncScript(`const done = arguments[arguments.length - 1];
    const box = document.querySelector('.transcript-box');
    const rows = new Map();
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    (async () => {
      for (let top = 0; ; top += box.clientHeight / 2) {
        box.scrollTop = top;
        await frame();
        for (const s of box.querySelectorAll('.segment')) {
          rows.set(s.dataset.segmentId, s.querySelector('.segment-speaker')?.textContent ?? '');
        }
        if (top >= box.scrollHeight) break;
      }
      box.scrollTop = 0;
      done([...rows]);
    })();`);

// The names the transcript shows and the name of one row, once that row shows `wanted`.
async function namesOnce(app, row, wanted) {
  let rows = [];
  await app.session.wait(async () => {
    rows = await rowsShown(app);
    return rows.some(([id, name]) => id === row && name === wanted);
  }, 60_000, `row ${row} never showed ${wanted}`);
  return new Set(rows.map(([, name]) => name));
}

// Adds the speaker `name` by hand and moves the row `row` (the `at`-th of the transcript) to it, unsaved.
async function moveToNewSpeaker(app, row, at, name) {
  await app.type('form.speaker-add input', name);
  await app.click('form.speaker-add button');
  await app.waitForText(`${name} is added`);
  await app.script(`const box = document.querySelector('.transcript-box');
    box.scrollTop = ${at} * 64; box.scrollIntoView();`);
  await app.click(`[data-segment-id="${row}"] .segment-body`);
  await app.waitForText('The row at');
  await app.click('form.speaker-move button[type="submit"]');
  await app.waitForText('The row has its new speaker.');
}

// The names of the meeting's speakers as its speaker list shows them.
async function speakerNames(app) {
  const inputs = await app.session.findElements({ css: 'ul.speaker-list li input' });
  return Promise.all(inputs.map((input) => input.getAttribute('value')));
}

async function summaryShown(app) {
  const heading = await app.waitForXPath('//section[@aria-label="Summary"]//h3[contains(., "Decisions")]');
  return heading.getText();
}

test('speakers found, reviewed and kept; a summary generated, edited and kept; a failing provider said', async () => {
  const endpoint = `http://127.0.0.1:${stub.server.address().port}/v1`;
  let moved; // the row moved by hand
  let rows; // the rows as detection left them
  let app = await world.launch();
  try {
    await app.waitFor('section.first-launch');
    await app.invoke('initialize_fresh_database');
    await app.invoke('complete_onboarding');
    await app.invoke('save_speaker_diarization_config', { config: { enabled: true } });
    await app.invoke('api_save_custom_openai_config', { request: { endpoint, apiKey: 'stub-key', model: 'stub-model' } });
    await app.invoke('api_save_model_config', { provider: 'custom-openai', model: 'stub-model', whisperModel: 'large-v3' });
    await app.invoke('api_save_transcript', { meetingId: 'two', meetingTitle: 'Two voices', transcripts: fixture.segments,
      folderPath: folder });
    await app.script('window.location.reload()');
    await app.waitForPage();
    await app.waitFor('section.meetings');
    await app.script("window.location.hash = '#/meeting/two'");

    // Detection runs as a job to its end and finds the two voices; the job has its row in Jobs, and the transcript
    // is drawn again with the speakers found.
    await app.click('section.speakers .section-header button');
    await app.waitForText('Found 2 speakers.');
    let found = await app.session.findElements({ css: 'ul.speaker-list li' });
    assert.equal(found.length, 2);
    assert.equal((await rowsShown(app)).filter(([, name]) => name === 'Host').length, 0, 'rows still on the microphone side');
    await app.screenshot('speakers-found');
    const detection = (await app.invoke('jobs_list')).find((j) => j.kind === 'diarization' && j.meetingId === 'two');
    assert.ok(detection, 'no speaker detection job');
    assert.equal(detection.origin, 'desktop');
    await app.go('#/jobs');
    await app.waitForJobState(detection.displayTitle, 'Done', 30_000);
    await app.screenshot('speakers-job');
    await app.go('#/meeting/two');
    await app.waitFor('ul.speaker-list li');
    found = await app.session.findElements({ css: 'ul.speaker-list li' });

    // A speaker's clip plays from the meeting's AAC audio: its time advances.
    await (await app.waitForXPath('//ul[@class="speaker-list"]//button[starts-with(., "Play clip of")]')).click();
    await app.waitFor('audio[aria-label="Speaker clip"]');
    await eventually('the clip playing', () => app.script(`const a = document.querySelector('audio[aria-label="Speaker clip"]');
      a.muted = true;
      return a.error === null && a.played.length > 0 && a.played.end(0) - a.played.start(0) > 0.2;`));
    assert.equal((await app.session.findElements({ css: 'section.speakers [role="alert"]' })).length, 0);

    // Both renamed and the last row of the second speaker moved to a speaker added by hand, saved together.
    const [first, second] = await Promise.all(found.map((li) => li.getAttribute('data-speaker-id')));
    const [firstName, secondName] = await Promise.all(found.map((li) => li.findElement({ css: 'input' }).getAttribute('value')));
    rows = await rowsShown(app);
    moved = rows.findLast(([, name]) => name === secondName)[0];
    const movedAt = rows.findIndex(([id]) => id === moved);
    await app.type(`li[data-speaker-id="${first}"] input`, 'Ann');
    await app.type(`li[data-speaker-id="${second}"] input`, 'Bo');
    await moveToNewSpeaker(app, moved, movedAt, 'Cy');
    await app.screenshot('speakers-review');
    await app.click('section.speakers .edit-bar button.primary');
    await app.waitForText('The speakers are saved.');
    assert.deepEqual(await namesOnce(app, moved, 'Cy'), new Set(['Ann', 'Bo', 'Cy']));
    await app.screenshot('transcript-with-names');

    // Bo merged into Ann: Bo's rows are Ann's.
    await app.script(`const select = document.querySelector('li[data-speaker-id="${second}"] select');
      select.value = '${first}'; select.dispatchEvent(new Event('change', { bubbles: true }));`);
    await app.waitForText('Merged into Ann');
    await app.click('section.speakers .edit-bar button.primary');
    await app.waitForText('The speakers are saved.');
    await app.session.wait(async () => !(await rowsShown(app)).some(([, name]) => name === 'Bo'), 60_000, 'Bo is still shown');
    assert.deepEqual(await namesOnce(app, moved, 'Cy'), new Set(['Ann', 'Cy']));
    assert.ok(![firstName, secondName].includes('Ann'));
    await app.screenshot('speakers-merged');

    // A summary with a chosen template: its run shown, then its result.
    await app.script(`const select = document.querySelector('section.summary select');
      select.value = 'project_sync'; select.dispatchEvent(new Event('change', { bubbles: true }));`);
    await app.click('section.summary .section-header button.primary');
    await app.waitForText('Writing the summary');
    await app.screenshot('summary-running');
    assert.equal(await summaryShown(app), 'Decisions');
    // The prompt asked for the chosen template's sections, with the speakers' names in the transcript.
    assert.ok(stub.bodies.some((b) => b.includes('Milestones & Status')), 'the project sync template was not used');
    assert.ok(stub.bodies.some((b) => b.includes('Ann:')), 'the transcript was sent without the names');
    await app.screenshot('summary');
    await app.click('section.summary button.summary-edit');
    await app.waitFor('textarea[aria-label="Summary text"]');
    await app.script(`const area = document.querySelector('textarea[aria-label="Summary text"]');
      area.value = '## Decisions\\n- Ship on Friday\\n';
      area.dispatchEvent(new Event('input', { bubbles: true }));`);
    await app.click('section.summary .summary-editor button.primary');
    await app.waitForText('The summary is saved.');
    await app.waitForText('Ship on Friday', 'li');
  } finally {
    await app.stop();
  }

  app = await world.launch();
  try {
    await app.waitFor('section.meetings');
    await app.script("window.location.hash = '#/meeting/two'");
    await app.waitForText('Ship on Friday', 'li');
    assert.deepEqual(await namesOnce(app, moved, 'Cy'), new Set(['Ann', 'Cy']));
    await app.screenshot('meeting-after-relaunch');

    // A transcript save keeps the speakers.
    const edited = rows[0][0];
    await app.click(`[data-segment-id="${edited}"] button.segment-edit`);
    await app.type('textarea[aria-label="Segment text"]', 'the budget numbers are ready today');
    await app.click('form.segment-editor button.primary');
    await app.click('.place.meeting > .edit-bar button.primary');
    await app.waitForText('The transcript is saved.');
    await app.script('window.location.reload()');
    await app.waitForPage();
    await app.waitForText('the budget numbers are ready today', 'span');
    assert.deepEqual(await namesOnce(app, moved, 'Cy'), new Set(['Ann', 'Cy']));

    // A provider that fails, on a meeting without a summary (a failed regeneration keeps the one from before):
    // the error is shown where the summary is.
    stub.failing = true;
    await app.invoke('api_save_transcript', { meetingId: 'other', meetingTitle: 'Another meeting',
      transcripts: fixture.segments.slice(0, 1) });
    await app.script("window.location.hash = '#/meeting/other'");
    await app.click('[data-meeting-id="other"] section.summary .section-header button.primary');
    const alert = await app.waitForXPath('//section[@aria-label="Summary"]//*[@role="alert"]');
    assert.match(await alert.getText(), /The summary failed: .*the stub model is overloaded/);
    await app.screenshot('summary-failed');
  } finally {
    await app.stop();
  }
});

// The names given by hand outlive a new transcription of the meeting with another model: a detected voice
// keeps its name, and a name that has no voice of its own (a speaker added by hand) is the one the finished
// job counts as not carried over. Runs on the world the test above set up (database, speaker
// detection switched on).
test('a retranscription replaces the transcript and keeps the names given by hand', async () => {
  const again = path.join(world.home, 'corvane-recordings', 'Said again');
  fs.mkdirSync(again, { recursive: true });
  fs.copyFileSync(path.join(folder, 'audio.mp4'), path.join(again, 'audio.mp4'));
  await world.placeGeneratedWhisper();
  const app = await world.launch();
  try {
    await app.waitFor('section.meetings');
    await app.invoke('api_save_transcript', { meetingId: 'again', meetingTitle: 'Said again', transcripts: fixture.segments,
      folderPath: again });
    await app.script("window.location.hash = '#/meeting/again'");
    await app.click('section.speakers .section-header button');
    await app.waitForText('Found 2 speakers.');
    const found = await app.session.findElements({ css: 'ul.speaker-list li' });
    const [first, second] = await Promise.all(found.map((li) => li.getAttribute('data-speaker-id')));
    const rows = await rowsShown(app);
    await app.type(`li[data-speaker-id="${first}"] input`, 'Ann');
    await app.type(`li[data-speaker-id="${second}"] input`, 'Bo');
    await moveToNewSpeaker(app, rows.at(-1)[0], rows.length - 1, 'Cy');
    await app.click('section.speakers .edit-bar button.primary');
    await app.waitForText('The speakers are saved.');
    assert.deepEqual(new Set(await speakerNames(app)), new Set(['Ann', 'Bo', 'Cy']));

    // Words typed into a row's editor, not yet done, while the meeting is transcribed again: the job replaces every
    // row, and the words stay on screen, said as such, until the person discards them.
    await app.script(`const box = document.querySelector('.transcript-box');
      box.scrollTop = 0; box.scrollIntoView();`);
    await app.click(`[data-segment-id="${rows[0][0]}"] button.segment-edit`);
    await app.type('textarea[aria-label="Segment text"]', 'words typed while the job ran');

    // Transcribed again, whole, with the generated model, from the meeting's own place.
    await app.click('.retranscribe-entry button');
    // The form starts from the engine in use; this world's is not Whisper, so the person picks it first.
    await app.waitFor('#retranscribe-provider');
    await app.script(`const p = document.querySelector('#retranscribe-provider');
      if (p.value !== 'localWhisper') { p.value = 'localWhisper'; p.dispatchEvent(new Event('change', { bubbles: true })); }`);
    await app.waitFor('#retranscribe-model option[value="tiny"]');
    await app.script(`const s = document.querySelector('#retranscribe-model'); s.value = 'tiny';
      s.dispatchEvent(new Event('change', { bubbles: true }));`);
    await app.screenshot('retranscribe-form');
    await app.click('form.retranscribe button.primary');
    await app.waitForText('The retranscription is queued.');
    // The job's end, up to the jobs list's own bound.
    await eventually('the typed words kept over the new rows',
      () => app.script("return document.querySelector('form.segment-rewritten') !== null"), 180000);
    const rewritten = await app.waitFor('form.segment-rewritten');
    await app.script("document.querySelector('form.segment-rewritten').scrollIntoView({ block: 'center' })");
    assert.match(await rewritten.getText(), /changed while you edited it: a job rewrote the transcript\. Your text is kept here\./);
    assert.equal(await app.script("return document.querySelector('form.segment-rewritten textarea').value"),
      'words typed while the job ran');
    await app.screenshot('typed-words-kept-over-new-rows');
    await app.click('form.segment-rewritten button[type="button"]');
    // The queued words and their link went with the job: the rest is read in the jobs place.
    assert.equal(await app.script("return document.body.textContent.includes('The retranscription is queued.')"), false);
    await app.script("window.location.hash = '#/jobs'");
    const row = await app.waitForJobState('Said again', 'Done');
    assert.match(await row.getText(), /Retranscription/);
    assert.match(await row.getText(), /; 1 speaker name could not be carried over/);
    await app.screenshot('retranscription-done');

    // The new transcript is the generated model's, and its rows carry the kept name, not a default one. (The
    // voice-activity detector hears only the low voice of these two: the high one is band-limited to 1500-2100
    // Hz, so every new row is the first voice's, and the list shows the speakers that own rows.)
    await app.script("window.location.hash = '#/meeting/again'");
    await app.waitFor('section.speakers ul.speaker-list li');
    assert.deepEqual(await speakerNames(app), ['Ann']);
    const after = await rowsShown(app);
    assert.ok(after.length > 0, 'the new transcript has no rows');
    for (const [id, name] of after) assert.equal(name, 'Ann', `row ${id}`);
    const kept = after.filter(([id]) => rows.some(([old]) => old === id));
    assert.deepEqual(kept, [], 'rows of the old transcript are still shown');
    // The generated model says one word, whatever it hears.
    const texts = await app.script(`return [...document.querySelectorAll('.transcript-box .segment-text')]
      .map((e) => e.textContent.trim())`);
    assert.deepEqual([...new Set(texts)], ['the']);
    await app.screenshot('retranscribed-meeting');

    // An edit finished with "Done" and not saved when a retranscription started elsewhere (here by a command, as
    // from the Jobs place or a script) replaces its row: its words stay on screen with the row that now holds its
    // time, no change is counted that "Save changes" could not send, and applied to the new row they save.
    await app.click(`[data-segment-id="${after[0][0]}"] button.segment-edit`);
    await app.type('textarea[aria-label="Segment text"]', 'a finished edit');
    await app.click('form.segment-editor button.primary');
    await app.waitForText('1 unsaved change');
    await app.invoke('start_retranscription_command', { meetingId: 'again', meetingFolderPath: again, displayTitle: 'Said again',
      provider: 'localWhisper', model: 'tiny', force: false });
    await eventually('the finished edit kept over the new rows',
      () => app.script("return document.querySelector('form.segment-rewritten') !== null"), 180000);
    const finished = await app.waitFor('form.segment-rewritten');
    await app.script("document.querySelector('form.segment-rewritten').scrollIntoView({ block: 'center' })");
    assert.match(await finished.getText(), /changed before your edit of it was saved: a job rewrote the transcript\. Your text is kept here\./);
    assert.equal(await app.script("return document.querySelector('form.segment-rewritten textarea').value"), 'a finished edit');
    assert.equal(await app.script("return document.querySelector('section.meeting > .edit-bar')"), null);
    await app.screenshot('finished-edit-kept-over-new-rows');
    await app.click('form.segment-rewritten button.primary');
    await app.waitForText('1 unsaved change');
    await app.click('section.meeting > .edit-bar button.primary');
    await app.waitForText('The transcript is saved.');
  } finally {
    await app.stop();
  }
});
