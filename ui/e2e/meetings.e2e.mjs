// The meetings place and one meeting in the real window, on a fresh home filled through the program's own save
// command: a thousand meetings and one of five thousand segments with its audio. The list opens and scrolls, the
// search opens a meeting at the matched segment, a click on a segment plays the audio from its start, a title and
// a segment edited and saved are still there after a relaunch, and a delete with the files takes the row and the
// folder. The times the two places take to open are reported, not asserted (the benchmarks hold the goals).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { eventually, World } from './harness.mjs';

const run = promisify(execFile);
const MEETINGS = 1000;
const SEGMENTS = 5000;
const FOUND = 3210; // the one segment that holds the searched word
const PLAYED = 5; // the segment whose click plays the audio

let world;
let folder;
before(async () => {
  world = await World.create('meetings');
  folder = path.join(world.home, 'corvane-recordings', 'The long meeting_2026-12-18_10-00');
  fs.mkdirSync(folder, { recursive: true });
  // Two minutes of a tone: enough to seek into; segments later than the audio are not played. A WAV file, which
  // the web view's media stack decodes wherever it runs (an AAC decoder is an optional system package).
  await run('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=120', '-ac', '1',
    '-ar', '16000', '-y', path.join(folder, 'audio.wav')]);
});
after(async () => {
  await world?.close();
});

function longTranscript() {
  return Array.from({ length: SEGMENTS }, (_, i) => ({
    id: `seg_${i}`,
    text: i === FOUND ? 'we meet at the zebra crossing' : `line ${i} of the long meeting`,
    timestamp: '2026-12-18T10:00:00Z',
    audio_start_time: i * 2,
    audio_end_time: i * 2 + 1.5,
    duration: 1.5,
    speaker: i % 2 ? 'system' : 'mic',
    sequence_id: i,
  }));
}

// A fresh home: the database made and the onboarding marked done through their commands, then the meetings saved
// in batches from the page.
async function fill(app) {
  await app.waitFor('section.first-launch');
  await app.invoke('initialize_fresh_database');
  await app.invoke('complete_onboarding');
  await app.session.manage().setTimeouts({ script: 600_000 });
  const answer = await app.session.executeAsyncScript(
    `const [count, transcript, folder] = arguments;
     const done = arguments[arguments.length - 1];
     const save = (args) => window.corvane.invoke('api_save_transcript', args);
     (async () => {
       for (let i = 0; i < count; i += 20) {
         await Promise.all(Array.from({ length: Math.min(20, count - i) }, (_, k) => {
           const n = String(i + k).padStart(4, '0');
           return save({ meetingId: 'e2e-' + n, meetingTitle: 'Meeting ' + n, transcripts: [
             { id: 's0', text: 'short meeting ' + n, timestamp: '2026-12-18T10:00:00Z', audio_start_time: 0,
               audio_end_time: 1, sequence_id: 0 }] });
         }));
       }
       await save({ meetingId: 'long', meetingTitle: 'The long meeting', transcripts: transcript, folderPath: folder });
     })().then(() => done({ ok: true }), (error) => done({ err: String(error) }));`,
    MEETINGS, longTranscript(), folder);
  assert.deepEqual(answer, { ok: true });
}

// Moves to a route and answers the milliseconds until `css` is in the document.
async function openTimed(app, hash, css) {
  return app.session.executeAsyncScript(
    `const [hash, css] = arguments;
     const done = arguments[arguments.length - 1];
     const t0 = performance.now();
     window.location.hash = hash;
     const look = () => document.querySelector(css) ? done(performance.now() - t0) : requestAnimationFrame(look);
     look();`,
    hash, css);
}

// Searches from the meetings place as a person does (the box emptied, the word typed, "Search" pressed) and answers
// the milliseconds from the press until the first hit is drawn.
async function searchTimed(app, query) {
  return app.session.executeAsyncScript(
    `const [query] = arguments;
     const done = arguments[arguments.length - 1];
     const box = document.querySelector('input[type="search"]');
     const type = (text) => {
       Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(box, text);
       box.dispatchEvent(new Event('input', { bubbles: true }));
     };
     type('');
     requestAnimationFrame(() => {
       type(query);
       requestAnimationFrame(() => {
         const t0 = performance.now();
         document.querySelector('form.search button[type="submit"]').click();
         const look = () => document.querySelector('ul.search-results li a')
           ? requestAnimationFrame(() => done(performance.now() - t0)) : requestAnimationFrame(look);
         look();
       });
     });`, query);
}

// Scrolls the transcript's box from its top to its end, `by` pixels an animation frame as a fast wheel does, and
// answers the frames' lengths in milliseconds (the time between one frame and the next).
async function scrollFrames(app, by) {
  return app.session.executeAsyncScript(
    `const [by] = arguments;
     const done = arguments[arguments.length - 1];
     const box = document.querySelector('.transcript-box');
     box.scrollTop = 0;
     const frames = [];
     let last = 0;
     const step = (t) => {
       if (last) frames.push(t - last);
       last = t;
       if (box.scrollTop + box.clientHeight >= box.scrollHeight - 1) return done(frames);
       box.scrollTop += by;
       requestAnimationFrame(step);
     };
     requestAnimationFrame(() => requestAnimationFrame(step));`, by);
}

const segmentWith = (text) => `//li[contains(@class, "virtual-row")][.//span[@class="segment-text" and contains(., "${text}")]]`;

test('a thousand meetings and a long one: list, search, playback, edits across a relaunch, delete', async (t) => {
  let app = await world.launch();
  try {
    await fill(app);
    // A page loaded afresh in Settings: the list is read from nothing when the meetings place opens.
    await app.script("window.location.hash = '#/settings/general'; window.location.reload()");
    await app.waitForPage();
    await app.waitFor('section.settings');

    const listMs = await openTimed(app, '#/meetings', 'section.meetings ul.meeting-list li');
    t.diagnostic(`the list of ${MEETINGS + 1} meetings opened in ${listMs.toFixed(0)} ms`);
    await app.screenshot('meetings');
    const rendered = (await app.session.findElements({ css: 'ul.meeting-list li' })).length;
    assert.ok(rendered < 100, `rows rendered: ${rendered}`);

    // Scrolled to its end, the list shows its oldest meeting.
    const meetings = await app.invoke('api_get_meetings');
    assert.equal(meetings.length, MEETINGS + 1);
    const oldest = meetings.at(-1).title;
    await app.script("const box = document.querySelector('.meeting-list-box'); box.scrollTop = box.scrollHeight;");
    await app.waitForText(oldest, 'span');
    await app.screenshot('meetings-scrolled');

    // A word in every meeting: the hits show at once, only those in view rendered. The time from the press to
    // the first hit on screen is reported beside the backend's answer alone (the command timed from the page), for
    // the first search after the launch and for the same search again.
    const coldMs = await searchTimed(app, 'meeting');
    const answerMs = await app.session.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       const t0 = performance.now();
       window.corvane.invoke('api_search_transcripts', { query: 'meeting' })
         .then((hits) => done([performance.now() - t0, hits.length]), (error) => done([-1, String(error)]));`);
    const warmMs = await searchTimed(app, 'meeting');
    const hitCount = Number(await app.script(
      "return document.querySelector('ul.search-results').getAttribute('data-count')"));
    const hitsRendered = (await app.session.findElements({ css: 'ul.search-results li' })).length;
    t.diagnostic(`"meeting" (in all ${MEETINGS + 1} meetings, ${hitCount} hits): first hits on screen in ` +
      `${coldMs.toFixed(0)} ms for the first search, ${warmMs.toFixed(0)} ms for the same search again; the ` +
      `backend's answer alone ${answerMs[0].toFixed(0)} ms; ${hitsRendered} hit rows rendered`);
    assert.equal(answerMs[1], hitCount);
    assert.ok(hitCount >= MEETINGS, `hits: ${hitCount}`);
    assert.ok(hitsRendered < 100, `hit rows rendered: ${hitsRendered}`);
    await app.screenshot('search-every-meeting');

    // The search finds the word and opens its segment.
    await app.type('input[type="search"]', 'zebra');
    await app.click('form.search button[type="submit"]');
    const hit = await app.waitFor('ul.search-results[data-count="1"] li a');
    await app.screenshot('search');
    // Its text as the page holds it: the driver's notion of shown text leaves out the one-line match that the
    // picture shows.
    assert.match(await hit.getAttribute('textContent'), /zebra/);
    await hit.click();
    await app.waitForHash('#/meeting/long');
    const current = await app.waitFor('.segment[aria-current="true"] .segment-text');
    assert.equal(await current.getText(), 'we meet at the zebra crossing');
    // Where the list put it, a third down its box, in the window.
    const inWindow = `const r = document.querySelector('.segment[aria-current="true"]').getBoundingClientRect();
      return r.top >= 0 && r.bottom <= window.innerHeight ? true : null;`;
    await eventually('the marked row in the window', () => app.script(inWindow), 5000);
    await app.screenshot('meeting-at-search-hit');

    // The long meeting opened afresh.
    await app.script("window.location.hash = '#/meetings'");
    await app.waitFor('section.meetings ul.meeting-list li');
    const meetingMs = await openTimed(app, '#/meeting/long', 'ul.transcript li .segment-text');
    t.diagnostic(`the meeting of ${SEGMENTS} segments opened in ${meetingMs.toFixed(0)} ms`);

    // Scrolled from its first row to its last, every row drawn and measured on the way: its frames' lengths.
    const frames = (await scrollFrames(app, 300)).sort((a, b) => a - b);
    t.diagnostic(`scrolling the ${SEGMENTS} segments end to end: ${frames.length} frames, the longest ` +
      `${frames.at(-1).toFixed(0)} ms, 95% within ${frames[Math.floor(frames.length * 0.95)].toFixed(0)} ms, ` +
      `the median ${frames[frames.length >> 1].toFixed(0)} ms`);
    await app.script("document.querySelector('.transcript-box').scrollTop = 0");

    // A click on a segment plays from its start.
    await app.waitFor('audio');
    await eventually('the audio metadata', () => app.script('return document.querySelector("audio").readyState >= 1'))
      .catch(async (error) => {
        const state = await app.script(`const a = document.querySelector('audio');
          return { src: a.src, network: a.networkState, error: a.error && a.error.code };`);
        // The server's port is fixed (the page's content-security policy names it): another program on this
        // machine may hold it.
        const bind = world.appLog().split('\n').filter((line) => line.includes('audio server')).slice(-3).join('\n');
        error.message += ` (${JSON.stringify(state)})\n${bind}`;
        throw error;
      });
    await (await app.waitForXPath(`${segmentWith(`line ${PLAYED} of`)}//div[@class="segment-body"]`)).click();
    const at = await eventually('the audio playing', async () => {
      const [time, paused] = await app.script('const a = document.querySelector("audio"); return [a.currentTime, a.paused];');
      return paused ? null : time;
    });
    assert.ok(Math.abs(at - PLAYED * 2) < 0.5, `currentTime ${at}`);
    await app.screenshot('meeting-playing');
    await app.script('document.querySelector("audio").pause()');

    // A title and a segment edited and saved.
    await app.type('.meeting-title-input', 'Renamed long meeting');
    await app.click('form.title-form button[type="submit"]');
    await app.waitForText('The title is saved.');
    await (await app.waitForXPath(`${segmentWith('line 2 of')}//button[contains(@class, "segment-edit")]`)).click();
    await app.type('textarea[aria-label="Segment text"]', 'line two, corrected');
    await app.click('form.segment-editor button.primary');
    await app.click('.edit-bar button.primary');
    await app.waitForText('The transcript is saved.');
    await app.screenshot('meeting-edited');
  } finally {
    await app.stop();
  }

  app = await world.launch();
  try {
    await app.waitFor('section.meetings ul.meeting-list li');
    await app.script("window.location.hash = '#/meeting/long'");
    await app.waitForText('line two, corrected', 'span');
    assert.equal(await app.script('return document.querySelector(".meeting-title-input").value'),
      'Renamed long meeting');
    await app.screenshot('meeting-after-relaunch');

    // Deleted with its files: the row and the folder go.
    await app.click('.meeting-actions button.danger');
    await app.click('[role="alertdialog"] input[type="checkbox"]');
    await app.screenshot('meeting-delete-confirm');
    await app.click('[role="alertdialog"] button.danger');
    await app.waitForHash('#/meetings');
    await eventually('the folder removed', () => !fs.existsSync(folder));
    const left = await app.invoke('api_get_meetings');
    assert.equal(left.length, MEETINGS);
    assert.ok(!left.some((m) => m.id === 'long'));
    await app.waitFor('section.meetings ul.meeting-list li');
    assert.equal((await app.session.findElements({ xpath: '//span[contains(., "Renamed long meeting")]' })).length, 0);
    await app.screenshot('meetings-after-delete');
  } finally {
    await app.stop();
  }
});
