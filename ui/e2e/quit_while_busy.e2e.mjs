// Quits while work still runs that no quit question counts: "Quit anyway" during a recording, and every way of
// quitting while a summary waits on a provider that accepts its request and never answers (half of them after
// the provider sent the answer's head and a first piece). Each quit ends the program cleanly (exit 0, no crash
// record) within a few seconds; the next launch finds the recording's audio up to the quit, and each summary
// left for its repair: failed as interrupted by an app restart.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { SOURCE_DIR, World, eventually } from './harness.mjs';

const run = promisify(execFile);
const PLACE = 'section.place.recording';
// How long a quit may take, from the asking to the program's end.
const QUIT_LIMIT_MS = 5000;
// glibc fills what is freed (MALLOC_PERTURB_), so a use of freed memory in the teardown faults every time rather
// than only when the memory was taken again.
const PERTURBED = { MALLOC_PERTURB_: '165' };

// A chat endpoint on loopback that takes every request and never finishes its answer: with `head` set it sends
// the answer's head and a first piece of its body, then nothing more.
function startSilentProvider() {
  const provider = { head: false, requests: 0, sockets: new Set() };
  provider.server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      provider.requests += 1;
      if (provider.head) {
        res.writeHead(200, { 'content-type': 'application/json' });
        res.write('{"id":"c1","object":"chat.completion","choices":[');
      }
    });
  });
  provider.server.on('connection', (socket) => {
    provider.sockets.add(socket);
    socket.on('close', () => provider.sockets.delete(socket));
  });
  return new Promise((resolve) => provider.server.listen(0, '127.0.0.1', () => resolve(provider)));
}

let world;
let provider;
before(async () => {
  world = await World.create('quit-while-busy');
  await world.placeGeneratedWhisper();
  provider = await startSilentProvider();
});
after(async () => {
  for (const socket of provider?.sockets ?? []) socket.destroy();
  provider?.server.close();
  await world?.close();
});

// Asks for a quit with `quit` and waits for the program's end: answers how it ended and how long that took.
async function quitAndTime(app, quit) {
  const asked = Date.now();
  await quit();
  let timer;
  const status = await Promise.race([app.program.exited,
    new Promise((resolve) => { timer = setTimeout(() => resolve(null), 120000); })]);
  clearTimeout(timer);
  return { status, ms: Date.now() - asked };
}

function crashRecords() {
  const crashes = path.join(world.appData, 'logs', 'crashes');
  return fs.existsSync(crashes) ? fs.readdirSync(crashes) : [];
}

// Past the first launch's walk (done by hand on the world's first launch), on the meetings place.
async function meetingsShown(app, { model = null } = {}) {
  const place = await eventually('the first place', () => app.script(`return document.querySelector('section.meetings')
    ? 'meetings' : document.querySelector('section.first-launch') ? 'first' : null`));
  if (place === 'first') await app.passFirstLaunch({ model });
}

async function mainWindow() {
  const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '^Corvane Zyle$'], { env: world.env() });
  return stdout.trim().split('\n')[0];
}

test('"Quit anyway" during a recording ends at once and cleanly, and keeps the audio up to the quit', async () => {
  const app = await world.launch({ env: PERTURBED });
  let id;
  let recorded = 0;
  let quit;
  try {
    await meetingsShown(app, { model: 'tiny' });
    await app.go('#/recording');
    await app.click(`${PLACE} .start-form button[type="submit"]`);
    await app.waitForText('Pause', 'button');
    id = await app.invoke('get_recording_meeting_id');
    await world.playIntoMicrophone(await world.speech('before-quit', 'Everything said before the quit is kept.'));
    await new Promise((resolve) => setTimeout(resolve, 3000));
    recorded = (await app.invoke('get_recording_state')).active_duration;
    // What the page calls once the person chose "Quit anyway"; its answer may never come.
    quit = await quitAndTime(app, () => app.script("window.corvane.invoke('force_quit_app').catch(() => {});"));
  } finally {
    await app.stop();
  }
  console.log(`quit-to-exit time during a recording: ${quit.ms} ms`);
  assert.deepEqual(quit.status, { code: 0, signal: null }, app.log().slice(-4000));
  assert.ok(quit.ms < QUIT_LIMIT_MS, `the quit took ${quit.ms} ms\n${world.appLog().slice(-8000)}`);
  assert.deepEqual(crashRecords(), []);

  const sessions = () => world.appLog().split('\n').filter((line) => line.includes('[PREV_SESSION]'));
  const seen = sessions().length;
  const next = await world.launch();
  try {
    await next.waitFor('section.meetings');
    assert.match(await eventually("the next launch's previous-session line", () => sessions()[seen]), /verdict=clean /);
    const meeting = (await next.invoke('api_get_meetings')).find((m) => m.id === id);
    assert.ok(meeting, `meeting ${id} is listed`);
    const folder = await next.invoke('api_get_meeting_folder_path', { meetingId: id });
    const { stdout } = await run('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0',
      path.join(folder, 'audio_mic.mp4')]);
    const kept = Number(stdout.trim());
    // The track runs a few seconds short of the recording's clock after any stop.
    assert.ok(recorded > 4 && kept >= recorded - 5, `kept ${kept} s of a recording of ${recorded} s`);
  } finally {
    await next.stop();
  }
});

// Every way a person or the desktop quits, each while a summary waits on the silent provider.
const ROADS = [
  { name: '"Quit anyway"', quit: (app) => app.script("window.corvane.invoke('force_quit_app').catch(() => {});") },
  { name: 'Ctrl+Q', quit: async () => {
    await run('xdotool', ['mousemove', '--window', await mainWindow(), '400', '300', 'key', 'ctrl+q'], { env: world.env() });
  } },
  { name: 'SIGTERM', quit: (app) => app.program.process.kill('SIGTERM') },
  { name: 'SIGINT', quit: (app) => app.program.process.kill('SIGINT') },
  { name: 'the window closed, then SIGTERM', quit: async (app) => {
    await run('/usr/bin/python3', [path.join(SOURCE_DIR, 'ui/e2e/close_window.py'), await mainWindow()],
      { env: world.env() });
    await eventually('the main window hidden', async () => !(await mainWindow().catch(() => '')), 10000);
    app.program.process.kill('SIGTERM');
  } },
];

test('every quit while a summary waits on a provider that never answers ends within seconds', async () => {
  const endpoint = `http://127.0.0.1:${provider.server.address().port}/v1`;
  const times = [];
  let app = await world.launch({ env: PERTURBED });
  // The summaries started so far, each with the quit that interrupted it.
  const left = [];
  try {
    await meetingsShown(app);
    await app.invoke('api_save_custom_openai_config', { request: { endpoint, apiKey: 'silent-key', model: 'silent' } });
    await app.invoke('api_save_model_config', { provider: 'custom-openai', model: 'silent', whisperModel: 'tiny' });
    for (const [n, road] of ROADS.entries()) {
      const meetingId = `silent-${n}`;
      await app.invoke('api_save_transcript', { meetingId, meetingTitle: `Waiting summary ${n}`, transcripts: [
        { id: 's0', text: 'The plan for the quarter is agreed.', timestamp: '2026-12-18T10:00:00Z',
          audio_start_time: 0, audio_end_time: 2, sequence_id: 0 }] });
      provider.head = n % 2 === 1;
      const asked = provider.requests;
      await app.invoke('api_process_transcript', { text: 'The plan for the quarter is agreed.', model: 'custom-openai',
        modelName: 'silent', meetingId, templateId: 'standard_meeting' });
      await eventually('the summary request at the provider', () => provider.requests > asked, 30000);
      left.push({ meetingId, road: road.name });

      const quit = await quitAndTime(app, () => road.quit(app));
      await app.stop();
      times.push(`${road.name}${provider.head ? ' (answer begun)' : ''}: ${quit.ms} ms`);
      assert.deepEqual(quit.status, { code: 0, signal: null }, `${road.name}: ${app.log().slice(-4000)}`);
      assert.ok(quit.ms < QUIT_LIMIT_MS, `${road.name}: the quit took ${quit.ms} ms\n${world.appLog().slice(-8000)}`);
      assert.deepEqual(crashRecords(), [], road.name);

      app = await world.launch({ env: PERTURBED });
      await app.waitFor('section.meetings');
      for (const earlier of left) {
        const summary = await app.invoke('api_get_summary', { meetingId: earlier.meetingId });
        assert.deepEqual({ status: summary.status, error: summary.error },
          { status: 'failed', error: 'Summary generation was interrupted by an app restart' }, earlier.road);
      }
    }
  } finally {
    await app.stop();
    console.log(`quit-to-exit times: ${times.join('; ')}`);
  }
});
