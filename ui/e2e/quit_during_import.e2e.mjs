// A quit while an import still transcribes: the interface's "Quit anyway" (force_quit_app, which skips the job
// drain) and the desktop's SIGTERM after it, with the import's job still waiting for its pipeline when the
// program goes down. The engine is a slow stand-in (a generated Whisper model that decodes a full window of noise
// for every stretch of a long file), so the import is surely mid-transcription then. The program exits 0; the
// next launch finds no crash, a clean previous session, no job, no meeting and no unfinished import left.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { eventually, SOURCE_DIR, World } from './harness.mjs';

const run = promisify(execFile);
const TITLE = 'Quit while importing';

let world;
let long;
before(async () => {
  world = await World.create('quit-during-import');
  const models = path.join(world.appData, 'models');
  fs.mkdirSync(models, { recursive: true, mode: 0o700 });
  // Not terse: every call decodes a whole window of tokens, which makes the engine slow.
  await run('/usr/bin/python3', [path.join(SOURCE_DIR, 'scripts/make_ggml_whisper.py'), path.join(models, 'ggml-tiny.bin'),
    'tiny']);
  const spoken = path.join(world.root, 'spoken.wav');
  long = path.join(world.root, 'long.wav');
  await run('espeak-ng', ['-w', spoken, 'Good morning. This is the weekly planning call of the import team.']);
  await run('ffmpeg', ['-loglevel', 'error', '-stream_loop', '60', '-i', spoken, '-c', 'copy', '-y', long]);
});
after(async () => {
  await world?.close();
});

test('a quit while an import transcribes exits 0 and the next launch finds the import undone', async () => {
  // glibc fills what is freed (MALLOC_PERTURB_), so a use of freed memory in the teardown faults every time
  // rather than only when the memory was taken again.
  const app = await world.launch({ env: { MALLOC_PERTURB_: '165' } });
  let status;
  try {
    await app.invoke('initialize_fresh_database');
    await app.invoke('complete_onboarding');
    await app.invoke('start_import_audio_command', { sourcePath: long, title: TITLE, provider: 'localWhisper',
      model: 'tiny' });
    const progress = async () => {
      const job = (await app.invoke('jobs_list')).find((j) => j.displayTitle === TITLE);
      return job?.state === 'running' && job.stage === 'transcribing' ? Number(job.progress) : null;
    };
    // A first stretch transcribed, so the engine is loaded and busy with the next one.
    const first = await eventually('the import to transcribe', progress, 180000);
    await eventually('the first stretch to be transcribed', async () => (await progress()) > first, 300000);
    await new Promise((resolve) => setTimeout(resolve, 1000));
    // "Quit anyway": the program goes down without waiting for its jobs; its answer may never come.
    await app.script("window.corvane.invoke('force_quit_app').catch(() => {});");
  } finally {
    status = await app.stop();
  }
  assert.deepEqual({ code: status.code, signal: status.signal }, { code: 0, signal: null }, app.log().slice(-4000));
  assert.match(world.appLog(), /Force quit confirmed by user/);

  const sessions = () => world.appLog().split('\n').filter((line) => line.includes('[PREV_SESSION]'));
  const before = sessions().length;
  const next = await world.launch();
  try {
    await next.waitForPage();
    const verdict = await eventually("the next launch's previous-session line", () => sessions()[before]);
    assert.match(verdict, /verdict=clean /);
    const crashes = path.join(world.appData, 'logs', 'crashes');
    assert.deepEqual(fs.existsSync(crashes) ? fs.readdirSync(crashes) : [], []);
    assert.deepEqual((await next.invoke('jobs_list')).map((j) => j.displayTitle), []);
    assert.ok(!(await next.invoke('api_get_meetings')).some((m) => m.title === TITLE));
    // Whichever ended the import (its own cancel, or the launch's repair of an interrupted one), no record of it is
    // left for a later launch.
    const state = path.join(world.appData, 'import_state.json');
    const records = fs.existsSync(state) ? JSON.parse(fs.readFileSync(state, 'utf8')).unfinished_imports ?? [] : [];
    assert.deepEqual(records, []);
  } finally {
    const last = await next.stop();
    assert.deepEqual({ code: last.code, signal: last.signal }, { code: 0, signal: null });
  }
});
