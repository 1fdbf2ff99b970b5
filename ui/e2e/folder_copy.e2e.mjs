// A rename and a retranscription on a full disk in the real window: both are saved in the database and say, where
// the person did them, that the meeting folder's copy could not be written; the folder keeps its old files until
// space is back, and the next launch writes them from the rows. The recordings folder is a small tmpfs mounted
// inside the test's own mount namespace (in_own_network.sh gives every end-to-end test one).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { World, eventually } from './harness.mjs';
import { fill, mountSmallDisk, unmountSmallDisk } from './small_disk.mjs';

const PLACE = 'section.place.recording';
const UNWRITTEN = "Saved; the meeting folder's copy could not be written: the disk is full";

let world;
let disk;
before(async () => {
  world = await World.create('folder_copy');
  await world.placeGeneratedWhisper();
});
after(async () => {
  if (disk) await unmountSmallDisk(disk);
  await world?.close();
});


const json = (file) => JSON.parse(fs.readFileSync(file, 'utf8'));
// The segments of the folder's transcript by id (the generated model says one word, whatever it hears).
const fileRows = (folder) => json(path.join(folder, 'transcripts.json')).segments.map((s) => s.id);

test('a rename and a retranscription on a full disk say the folder copy is not written, and the next launch writes it', async (t) => {
  disk = path.join(world.root, 'small-disk');
  try {
    await mountSmallDisk(disk, '72m');
  } catch (error) {
    disk = undefined;
    t.skip(`no tmpfs can be mounted here: ${error.message}`);
    return;
  }
  let app = await world.launch();
  let id;
  let folder;
  let filler;
  try {
    await app.passFirstLaunch({ model: 'tiny' });
    await app.invoke('transfer_recordings', { mode: 'move', destination: disk, overwrite: false });
    // A short meeting recorded onto the small disk while it has room.
    await app.go('#/recording');
    await app.type(`${PLACE} .start-form .meeting-name`, 'Weekly');
    await app.click(`${PLACE} .start-form button[type="submit"]`);
    await app.waitForText('Pause', 'button');
    id = await app.invoke('get_recording_meeting_id');
    await world.playIntoMicrophone(await world.speech('weekly', 'This meeting is recorded so that it can be transcribed again.'));
    await app.click(`${PLACE} .running button.danger`);
    await app.waitForHash(`#/meeting/${encodeURIComponent(id)}`);
    await eventually('the meeting saved', async () => {
      const meeting = (await app.invoke('api_get_meetings')).find((m) => m.id === id);
      return meeting?.status === 'completed' ? meeting : null;
    });
    folder = await app.invoke('api_get_meeting_folder_path', { meetingId: id });
    await eventually('the folder written', () => fs.existsSync(path.join(folder, 'transcripts.json')));
    const before = { name: json(path.join(folder, 'metadata.json')).meeting_name, rows: fileRows(folder) };

    filler = fill(disk);
    // The rename, from the meeting's title.
    await app.type('section.place.meeting .meeting-title-input', 'Budget review');
    await app.click('section.place.meeting .title-form button[type="submit"]');
    await app.see(UNWRITTEN);
    await app.screenshot('rename-folder-copy-unwritten');
    // The retranscription, from the meeting's own place, with the generated model.
    await app.click('.retranscribe-entry button');
    await app.waitFor('#retranscribe-provider');
    await app.script(`const p = document.querySelector('#retranscribe-provider');
      if (p.value !== 'localWhisper') { p.value = 'localWhisper'; p.dispatchEvent(new Event('change', { bubbles: true })); }`);
    await app.waitFor('#retranscribe-model option[value="tiny"]');
    await app.script(`const s = document.querySelector('#retranscribe-model'); s.value = 'tiny';
      s.dispatchEvent(new Event('change', { bubbles: true }));`);
    await app.click('form.retranscribe button.primary');
    await app.waitForText('The retranscription is queued.');
    await (await app.waitForXPath("//a[normalize-space(.)='Follow it in Jobs']")).click();
    const row = await app.waitForJobState('Budget review', 'Done');
    assert.ok((await row.getText()).includes(UNWRITTEN), await row.getText());
    await app.screenshot('retranscription-folder-copy-unwritten');

    // The rows hold the new title and transcript; the folder still holds the old ones.
    const meeting = await app.invoke('api_get_meeting', { meetingId: id });
    assert.equal(meeting.title, 'Budget review');
    const rows = meeting.transcripts.map((s) => s.id);
    assert.ok(rows.length > 0 && rows.every((r) => !before.rows.includes(r)), `${rows} / ${before.rows}`);
    assert.equal(json(path.join(folder, 'metadata.json')).meeting_name, before.name);
    assert.deepEqual(fileRows(folder), before.rows);

    fs.rmSync(filler);
    filler = undefined;
    await app.stop();
    // The next launch writes the folder from the rows.
    app = await world.launch();
    await app.waitFor('section.meetings');
    assert.equal(json(path.join(folder, 'metadata.json')).meeting_name, 'Budget review');
    assert.deepEqual(fileRows(folder), rows);
    assert.match(fs.readFileSync(path.join(folder, 'transcripts.txt'), 'utf8'), /^Transcript: Budget review\n/);
  } finally {
    if (filler) fs.rmSync(filler, { force: true });
    await app.stop();
  }
});
