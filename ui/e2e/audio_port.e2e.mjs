// Another program holds the audio server's port (127.0.0.1:9876, the one the page's security policy admits media
// from): the program cannot serve its recordings, and the meeting page says so in those words, not that a decoder
// is missing. The page learns it from the backend's "audio-server-state" and hands no recording's path or token to
// the port. The test holds the port itself, in its own network namespace, and counts what reaches it.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { World, eventually } from './harness.mjs';

const run = promisify(execFile);
const TAKEN = "The audio cannot be played: the program's audio port, 9876, is in use by another program. Close that program, then open the meeting again.";

let world;
let holder;
const reached = [];
before(async () => {
  world = await World.create('audio-port');
  holder = net.createServer((socket) => {
    socket.on('data', (chunk) => reached.push(chunk.toString('latin1')));
    socket.on('error', () => {});
    reached.push('(a connection)');
  });
  await new Promise((resolve, reject) => {
    holder.once('error', reject);
    holder.listen({ host: '127.0.0.1', port: 9876, exclusive: true }, resolve);
  });
});
after(async () => {
  holder?.close();
  await world?.close();
});

test('a taken audio port is named as such, and nothing is sent to it', async () => {
  const folder = path.join(world.home, 'corvane-recordings', 'Port taken');
  fs.mkdirSync(folder, { recursive: true });
  await run('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=3', '-c:a', 'aac', '-y',
    path.join(folder, 'audio.mp4')]);
  const app = await world.launch();
  try {
    await app.passFirstLaunch();
    // The database is taken in hand a moment after the first launch made it.
    await eventually('the meeting saved', () => app.invoke('api_save_transcript', {
      meetingId: 'taken',
      meetingTitle: 'Port taken',
      transcripts: [{ id: 'r0', text: 'A line to play.', timestamp: '2026-12-18T10:00:00Z', audio_start_time: 0,
        audio_end_time: 2, sequence_id: 0 }],
      folderPath: folder,
    }).then(() => true, () => false));
    await app.go('#/meeting/taken');
    await app.waitForText('A line to play.', 'span');
    await app.waitForText(TAKEN, 'p');
    assert.equal((await app.session.findElements({ css: 'audio[aria-label="Meeting audio"]' })).length, 0);
    await app.screenshot('meeting-audio-port-taken');
    assert.match(world.appLog(), /Failed to bind audio server to 127\.0\.0\.1:9876: Address already in use/);
    // A moment for a request the page might still send; none comes.
    await new Promise((r) => setTimeout(r, 1000));
    assert.deepEqual(reached, []);
  } finally {
    await app.stop();
  }
});
