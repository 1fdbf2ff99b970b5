// The meeting page's player says that it is starting: from a press of play, and from a seek, until the time first
// moves, "Loading the audio…" shows beside it. The audio is a meeting's own kind (AAC at 192 kb/s, its index at
// the front, as the recording's merge writes it). The time from the press to the first progress is reported (a
// figure, not a limit). A picture of the player while it starts.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { World, eventually } from './harness.mjs';

const run = promisify(execFile);

let world;
before(async () => {
  world = await World.create('player-start');
});
after(async () => {
  await world?.close();
});

// Watches the player from now on: when the loading words showed and went, and when its time moved on from `from`
// (where it stands now, or where a seek about to be made lands), in ms from now. The words are read from every
// change the page makes to them, not once a frame: a seek that lands at once shows them for less than a frame.
// The time counts as moved only once the element has said that it starts (`starts`: "play" for a press, "seeking"
// for a seek), the first a page can hear of it: WebKit may already report a position of a few milliseconds while
// its pipeline starts, before it dispatches "play", and until a seek is made the player still plays from where it
// stood, which is not the progress after the seek.
const watch = (app, starts, from = null) => app.script(`const a = document.querySelector('audio[aria-label="Meeting audio"]');
  const status = document.querySelector('.player-loading');
  const t0 = performance.now();
  const starts = arguments[0];
  const from = arguments[1] ?? a.currentTime;
  const landing = arguments[1] !== null;
  const seen = window.__seen = { shown: null, gone: null, moved: null, started: null };
  a.addEventListener(starts, () => { seen.started = performance.now() - t0; }, { once: true });
  const words = () => {
    const now = performance.now() - t0;
    if (seen.shown === null && status.textContent === 'Loading the audio…') seen.shown = now;
    if (seen.shown !== null && seen.gone === null && status.textContent === '') seen.gone = now;
  };
  const words_seen = new MutationObserver(words);
  words_seen.observe(status, { childList: true, characterData: true, subtree: true });
  words();
  const poll = () => {
    const now = performance.now() - t0;
    const on = landing ? a.currentTime > from : a.currentTime !== from;
    if (seen.moved === null && seen.started !== null && !a.seeking && on && !a.paused) seen.moved = now;
    if ((seen.gone !== null && seen.moved !== null) || now > 20000) {
      words_seen.disconnect();
      seen.state = { paused: a.paused, time: a.currentTime, ready: a.readyState, error: a.error && a.error.code };
      seen.done = true;
      return;
    }
    requestAnimationFrame(poll);
  };
  requestAnimationFrame(poll);`, starts, from);
const watched = (app) => eventually('the player watched', () => app.script('return window.__seen.done ? window.__seen : null'), 30000);

// A press of the player's own play button, as a person clicks it (its controls' second button, after the
// fifteen seconds back).
async function pressPlay(app) {
  const el = await app.waitFor('audio[aria-label="Meeting audio"]');
  const { width } = await el.getRect();
  await app.session.actions().move({ origin: el, x: Math.round(-width / 2) + 56, y: 0 }).click().perform();
}

test('the player says it is starting from the press until the first progress, and after a seek', async (t) => {
  const folder = path.join(world.home, 'corvane-recordings', 'Played');
  fs.mkdirSync(folder, { recursive: true });
  await run('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'sine=frequency=300:duration=90:sample_rate=48000',
    '-ac', '2', '-c:a', 'aac', '-b:a', '192k', '-profile:a', 'aac_low', '-movflags', '+faststart', '-f', 'mp4', '-y',
    path.join(folder, 'audio.mp4')]);
  const app = await world.launch();
  try {
    await app.passFirstLaunch();
    // The database is taken in hand a moment after the first launch made it.
    await eventually('the meeting saved', () => app.invoke('api_save_transcript', {
      meetingId: 'played', meetingTitle: 'Played',
      transcripts: [{ id: 'r0', text: 'A line to play.', timestamp: '2026-12-18T10:00:00Z', audio_start_time: 0,
        audio_end_time: 2, sequence_id: 0 }],
      folderPath: folder,
    }).then(() => true, () => false));
    await app.go('#/meeting/played');
    await app.waitFor('audio[aria-label="Meeting audio"]');
    await eventually('the audio loaded', () =>
      app.script('const a = document.querySelector("audio"); return a.readyState >= 1 && a.duration > 80'));
    await watch(app, 'play');
    await pressPlay(app);
    const play = await watched(app);
    await watch(app, 'seeking', 60);
    await app.script('document.querySelector("audio").currentTime = 60;');
    const seek = await watched(app);
    await app.script('document.querySelector("audio").pause()');
    t.diagnostic(`first progress after play: ${Math.round(play.moved)} ms; after a seek: ${Math.round(seek.moved)} ms`);
    // The page's words come in the same task as the event that starts the element, the progress in a frame after
    // it; both may read the same millisecond.
    for (const [what, seen] of [['play', play], ['seek', seek]]) {
      assert.ok(seen.shown !== null && seen.shown <= seen.moved, `${what}: ${JSON.stringify(seen)}`);
      assert.ok(seen.gone !== null, `${what}: ${JSON.stringify(seen)}`);
    }
    // The words while it starts, in a picture.
    await app.script('document.querySelector("audio").currentTime = 10;');
    await pressPlay(app);
    await app.waitForText('Loading the audio…', 'span').catch(() => null);
    await app.screenshot('player-starting');
    await app.script('document.querySelector("audio").pause()');
    // The meeting opened again: a player of its own, which no press has touched.
    await app.go('#/meetings');
    await app.go('#/meeting/played');
    await eventually('the audio loaded again', () =>
      app.script('const a = document.querySelector("audio"); return a !== null && a.readyState >= 1 && a.duration > 80'));
    // A play the page starts itself, away from any press (a speaker's clip waits for its file and the audio server
    // before it plays, in a player of its own): the window lets its own pages start sound.
    await app.script('const a = document.querySelector("audio"); a.currentTime = 5; a.play().catch((e) => (window.__refused = String(e)));');
    await eventually('the page-started play playing', () => app.script(
      'const a = document.querySelector("audio"); return window.__refused ?? (!a.paused && a.currentTime > 5.2);'))
      .then((played) => assert.equal(played, true));
    await app.script('document.querySelector("audio").pause()');
  } finally {
    await app.stop();
  }
});
