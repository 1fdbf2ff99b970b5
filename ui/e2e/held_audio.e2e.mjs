// A recording stopped on a full disk in the real window: its audio, held in memory, is said to wait for room in
// the notice area and on the meeting's page (which offers no recovery of it), also after the page is loaded again;
// a quit meanwhile asks first and names the meeting; once space is freed the audio is written, the notices go,
// the meeting's page plays it, and a quit no longer asks. The recordings folder is a small tmpfs mounted inside the test's
// own mount namespace (in_own_network.sh gives every end-to-end test one), so filling it touches nothing else.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { World, eventually } from './harness.mjs';
import { fill, mountSmallDisk, unmountSmallDisk } from './small_disk.mjs';

const run = promisify(execFile);
const PLACE = 'section.place.recording';
const WAITING = 'is waiting for room on the disk';
const PAGE_WAITING = 'The audio of this meeting is waiting for room on the disk.';
// The stop's and the recording's words of audio not written, which the waiting notice stands in place of.
const NOT_SAVED = 'Could not write to the recordings folder, so no audio was saved.';
const CANT_WRITE = "Corvane can't write the audio file.";

let world;
let disk;
before(async () => {
  world = await World.create('held_audio');
  await world.placeGeneratedWhisper();
});
after(async () => {
  if (disk) await unmountSmallDisk(disk);
  await world?.close();
});


// The window's Quit (Ctrl+Q) asks the same gate as the tray's Quit, which the world's missing session bus keeps
// off screen.
async function askToQuit() {
  const env = world.env();
  const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '^Corvane Zyle$'], { env });
  await run('xdotool', ['mousemove', '--window', stdout.trim().split('\n')[0], '400', '300', 'key', 'ctrl+q'], { env });
}

test('audio held on a full disk is said, guards the quit, and is written once space is freed', async (t) => {
  disk = path.join(world.root, 'small-disk');
  try {
    await mountSmallDisk(disk, '72m');
  } catch (error) {
    disk = undefined;
    t.skip(`no tmpfs can be mounted here: ${error.message}`);
    return;
  }
  const app = await world.launch();
  try {
    await app.passFirstLaunch({ model: 'tiny' });
    // The recordings go to the small disk, as Settings > General moves them.
    await app.invoke('transfer_recordings', { mode: 'move', destination: disk, overwrite: false });
    const root = (await app.invoke('get_recording_preferences')).recordings_root;
    assert.ok(root.startsWith(disk), root);
    await app.go('#/recording');
    await app.click(`${PLACE} .start-form button[type="submit"]`);
    await app.waitForText('Pause', 'button');
    const id = await app.invoke('get_recording_meeting_id');
    await world.playIntoMicrophone(await world.speech('held', 'This part is spoken before the disk is full.'));
    const filler = fill(disk);
    await new Promise((resolve) => setTimeout(resolve, 4000));
    await app.click(`${PLACE} .running button.danger`);
    await app.waitForHash(/^#\/meeting\//);

    const notice = await app.see(WAITING);
    const seen = Date.now();
    // The meeting is named as its row shows it.
    const title = (await app.invoke('api_get_meetings')).find((m) => m.id === id)?.title;
    assert.match(title ?? '', /^New Meeting · \d{1,2}:\d{2} (AM|PM)$/);
    const said = await notice.getText();
    assert.ok(said.includes(`The audio of "${title}" is waiting for room on the disk. Free some space and keep Corvane open; it is saved as soon as it fits. (`), said);
    assert.match(said, /\(\d+\.\d MB free, about \d+\.\d MB needed\)/);
    // The meeting's page, opened at the stop, says the same and offers nothing to recover.
    await app.see(PAGE_WAITING);
    const page = () => app.script('return document.body.innerText');
    // One notice says it, in plain words: neither that the audio was not saved nor what ffmpeg printed.
    for (const gone of ['Recover the audio', NOT_SAVED, CANT_WRITE, 'Cause:', 'FFmpeg', 'chars>', '.partial']) {
      assert.ok(!(await page()).includes(gone), `shown: ${gone}\n${await page()}`);
    }
    await app.screenshot('audio-waiting-notice');

    await askToQuit();
    const question = await app.waitFor('.quit-question[role="alertdialog"]');
    const asked = await question.getText();
    assert.ok(asked.includes(`Still in progress: the audio of "${title}" waiting for room on the disk.`), asked);
    // Nothing was on the disk yet (the disk filled before the first checkpoint): all of it is held in memory.
    assert.match(asked, /Quitting anyway loses \d+\.\d s of it, held only in memory;/);
    await app.screenshot('quit-question-names-the-held-audio');
    assert.ok(app.program.running, 'the quit was let through');
    await app.press('Keep running');
    // Unlike the warnings that leave by themselves, it stays for as long as the audio waits.
    await new Promise((resolve) => setTimeout(resolve, Math.max(0, seen + 10000 - Date.now())));
    assert.ok((await page()).includes(WAITING), 'the notice left while the audio waits');
    // A page loaded meanwhile (the tray's "Settings" loads it again) is told again.
    await app.script("window.location.assign('/settings')");
    await app.waitForHash('#/settings/general');
    await app.waitForPage();
    assert.equal(await app.see(WAITING).then((n) => n.getText()), said);
    await app.go(`#/meeting/${id}`);
    await app.see(PAGE_WAITING);

    fs.rmSync(filler);
    await eventually('the held audio written', async () => {
      const meeting = (await app.invoke('api_get_meetings')).find((m) => m.id === id);
      return meeting?.status === 'completed' ? meeting : null;
    }, 60000);
    const folder = await app.invoke('api_get_meeting_folder_path', { meetingId: id });
    assert.ok(fs.existsSync(path.join(folder, 'audio.mp4')), `no audio in ${folder}`);
    await eventually('the notice withdrawn', async () => !(await page()).includes(WAITING));
    // The meeting's page plays the audio written, and nothing says any more that it was not saved.
    await app.waitFor('section.place.meeting audio[aria-label="Meeting audio"]');
    for (const gone of [PAGE_WAITING, 'This meeting has no saved audio.', 'Recover the audio', NOT_SAVED, CANT_WRITE,
      'This recording was interrupted']) {
      assert.ok(!(await page()).includes(gone), `still shown: ${gone}\n${await page()}`);
    }
    await app.screenshot('audio-saved-notice-withdrawn');

    await askToQuit();
    const status = await eventually('the program ended', () => (app.program.running ? null : app.program.status), 60000);
    assert.equal(status.code, 0, JSON.stringify(status));
  } finally {
    await app.stop();
  }
});
