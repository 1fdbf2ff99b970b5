// What the launch clean-up offers reaches the page: with recordings left in the default folder while recordings
// go elsewhere, the launch sends its offer shortly after the start, whether or not the page listens yet, and the
// notice area names both folders.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { World } from './harness.mjs';

let world;
before(async () => {
  world = await World.create('launch_notices');
});
after(async () => {
  await world?.close();
});

test('a second store of recordings found at launch is said in the notice area', async () => {
  const elsewhere = path.join(world.home, 'recordings-elsewhere');
  let app = await world.launch();
  let old;
  let now;
  try {
    await app.passFirstLaunch();
    old = await app.invoke('get_default_recordings_folder_path');
    fs.mkdirSync(old, { recursive: true });
    fs.mkdirSync(elsewhere, { recursive: true });
    // The recordings move elsewhere, as Settings > General moves them.
    await app.invoke('transfer_recordings', { mode: 'move', destination: elsewhere, overwrite: false });
    now = (await app.invoke('get_recording_preferences')).recordings_root;
    assert.ok(now.startsWith(elsewhere), now);
  } finally {
    await app.stop();
  }
  fs.mkdirSync(path.join(old, 'Old meeting'), { recursive: true });
  fs.writeFileSync(path.join(old, 'Old meeting', 'audio.mp4'), 'kept');

  app = await world.launch();
  try {
    const notice = await app.see(`Recordings are also kept in “${old}”.`);
    const text = await notice.getText();
    assert.ok(text.includes(`Recordings now go to “${now}”`), text);
    await app.screenshot('double-store-notice');
    assert.ok(fs.existsSync(path.join(old, 'Old meeting', 'audio.mp4')), 'the offered folder was touched');
  } finally {
    await app.stop();
  }
});
