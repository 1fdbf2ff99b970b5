// The meeting page in the real window: a meeting recorded by the program plays its own AAC audio (it loads, its
// time advances while it plays, and a seek lands), a transcript row of 1,500 characters shows all of its text
// without "Edit", and a summary's Markdown table is drawn as a table.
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
  world = await World.create('meeting-page');
  await world.placeGeneratedWhisper();
});
after(async () => {
  await world?.close();
});

// Records a few seconds of a voice into the microphone from the recording place and answers the meeting's id
// once the stop has opened it.
async function record(app, name) {
  await app.script("window.location.hash = '#/recording'");
  await app.waitFor(`${PLACE} form.start-form`);
  await app.type(`${PLACE} .start-form .meeting-name`, name);
  await app.click(`${PLACE} .start-form button[type="submit"]`);
  await app.waitForText('Pause', 'button');
  const wav = path.join(world.root, 'voice.wav');
  await run('espeak-ng', ['-v', 'en-us', '-w', wav, 'This meeting is recorded so that it can be played back later on.']);
  await world.playIntoMicrophone(wav);
  await world.playIntoMicrophone(wav);
  const id = await app.invoke('get_recording_meeting_id');
  await app.click(`${PLACE} .running button.danger`);
  await app.waitForHash(`#/meeting/${encodeURIComponent(id)}`);
  return id;
}

const audio = (app, body) => app.script(`const a = document.querySelector('audio[aria-label="Meeting audio"]'); ${body}`);

// Waits as `eventually` does; a failure names what the player stood at, which tells a stalled pipeline (its
// time still, ready state 2) from a source that failed.
async function playerEventually(app, what, body) {
  return eventually(what, () => audio(app, body)).catch(async (error) => {
    const state = await audio(app, `return { src: a.src, paused: a.paused, seeking: a.seeking, time: a.currentTime,
      ready: a.readyState, network: a.networkState, error: a.error && a.error.code,
      buffered: [...Array(a.buffered.length).keys()].map((i) => [a.buffered.start(i), a.buffered.end(i)]) }`).catch(() => null);
    error.message += ` ${JSON.stringify(state)}`;
    throw error;
  });
}

const LONG = Array.from({ length: 30 }, (_, i) => `Sentence ${i + 1} of the long answer, which goes on and on.`)
  .join(' ')
  .slice(0, 1500)
  .replace(/.$/, '!');

test('a recorded meeting plays and seeks; a long row shows all its text; a summary table is a table', async () => {
  const app = await world.launch();
  try {
    await app.passFirstLaunch({ model: 'tiny' });
    const id = await record(app, 'Played back');

    // The recording's own audio: AAC in audio.mp4, which this window decodes.
    assert.notEqual(await app.script(`return document.createElement('audio').canPlayType('audio/mp4; codecs="mp4a.40.2"')`), '');
    const path_ = await app.invoke('api_get_meeting_audio_path', { meetingId: id });
    assert.match(path_, /audio\.mp4$/);
    await app.waitFor('audio[aria-label="Meeting audio"]');
    await playerEventually(app, 'the audio loaded', 'return a.readyState >= 1 && a.duration > 2');
    assert.equal((await app.session.findElements({ css: '.player [role="alert"]' })).length, 0);
    await audio(app, 'a.muted = true; a.play();');
    const started = await playerEventually(app, 'the time advancing', 'return !a.paused && a.currentTime > 0.3 ? a.currentTime : null');
    await app.screenshot('meeting-audio-playing');
    await audio(app, 'a.pause(); a.currentTime = 1.5;');
    const seeked = await playerEventually(app, 'the seek landed', 'return !a.seeking && Math.abs(a.currentTime - 1.5) < 0.2 ? a.currentTime : null');
    await audio(app, 'a.play();');
    await playerEventually(app, 'playing on from the seek', 'return a.currentTime > 1.8 ? a.currentTime : null');
    await audio(app, 'a.pause();');
    await app.screenshot('meeting-audio-seeked');
    assert.ok(started > 0 && seeked > 1.3);

    // A meeting with a row of 1,500 characters between short ones, and a summary with a table.
    await app.invoke('api_save_transcript', {
      meetingId: 'long-row',
      meetingTitle: 'Long row',
      transcripts: [0, 1, 2, 3].map((i) => ({
        id: `r${i}`,
        text: i === 1 ? LONG : `short line ${i}`,
        timestamp: '2026-12-18T10:00:00Z',
        audio_start_time: i * 10,
        audio_end_time: i * 10 + 9,
        sequence_id: i,
      })),
    });
    await app.invoke('api_save_meeting_summary', {
      meetingId: 'long-row',
      summary: { markdown: '## Actions\n\n| Owner | Task |\n|---|---|\n| Ann | Send the **notes** |\n| Bo | Book the room |\n' },
    });
    await app.script("window.location.hash = '#/meeting/long-row'");
    await app.waitForText('short line 3', 'span');
    const rows = await app.script(`return [...document.querySelectorAll('ul.transcript > li')].map((li) => {
      const r = li.getBoundingClientRect();
      const t = li.querySelector('.segment-text');
      const tr = t.getBoundingClientRect();
      return { top: r.top, bottom: r.bottom, textTop: tr.top, textBottom: tr.bottom, clipped: t.scrollHeight > t.clientHeight + 1,
        lineHeight: parseFloat(getComputedStyle(t).lineHeight) || 20, chars: t.textContent.length };
    });`);
    assert.equal(rows.length, 4);
    const long = rows[1];
    assert.equal(long.chars, 1500);
    assert.ok(!long.clipped, JSON.stringify(long));
    // The whole text lies inside its row, the row is many lines high, and the next row starts below it.
    assert.ok(long.textBottom <= long.bottom + 1 && long.textTop >= long.top - 1, JSON.stringify(long));
    assert.ok(long.textBottom - long.textTop > 5 * long.lineHeight, JSON.stringify(long));
    assert.ok(rows[2].top >= long.bottom - 1, JSON.stringify(rows));
    // The picture: the transcript's box at the top of the window, scrolled to the long row's start.
    await app.script(`const box = document.querySelector('.transcript-box');
      box.scrollIntoView({ block: 'start' });
      box.scrollTop = [...box.querySelectorAll('ul.transcript > li')].find((li) => li.textContent.length > 1000).offsetTop;`);
    await app.screenshot('meeting-long-row');

    const cells = await app.script("return [...document.querySelectorAll('.summary .markdown table tr')].map((r) => [...r.children].map((c) => c.tagName + ':' + c.textContent))");
    assert.deepEqual(cells, [['TH:Owner', 'TH:Task'], ['TD:Ann', 'TD:Send the notes'], ['TD:Bo', 'TD:Book the room']]);
    await app.script("document.querySelector('.summary .markdown table').scrollIntoView({ block: 'center' })");
    await app.screenshot('meeting-summary-table');
  } finally {
    await app.stop();
  }
});
