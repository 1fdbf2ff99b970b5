// The program's GTK file dialog, answered through the X display as a person would: found among the shown
// windows, the path pasted into its location field and confirmed. Shared by the tests that import files.
//
//   prepareFileDialogs(world);                     // before the first launch of the world
//   await answerFileDialog(world, '/tmp/a.wav');   // once the page raised the dialog
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

import { eventually, WAIT_MS } from './harness.mjs';

const run = promisify(execFile);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The file dialog opens on a folder, never on its "Recent" list: a path entered there, once a file it lists was
// chosen before, is not taken.
export function prepareFileDialogs(world) {
  fs.mkdirSync(path.join(world.config, 'gtk-3.0'), { recursive: true });
  fs.writeFileSync(path.join(world.config, 'gtk-3.0', 'settings.ini'), '[Settings]\ngtk-recent-files-enabled=false\n');
}

// The shown file dialog: the window whose role GTK sets to "GtkFileChooserDialog"; waits `ms` for it.
export async function findFileDialog(world, ms = WAIT_MS) {
  const env = world.env();
  return eventually('the file dialog', async () => {
    for (const id of await visibleWindows(env)) {
      const { stdout: role } = await run('xprop', ['-id', id, 'WM_WINDOW_ROLE'], { env }).catch(() => ({ stdout: '' }));
      if (role.includes('"GtkFileChooserDialog"')) return id;
    }
    return null;
  }, ms);
}

// Answers the open dialog with `file`, after keeping it open `holdMs` (a person who takes their time). The path
// goes into its location field in one paste (no typed keys for a loaded machine to drop or for the field's
// completion to race), and the field is read back through the selection it claims once all its text is
// selected: only a field that holds exactly the path is confirmed.
export async function answerFileDialog(world, file, { holdMs = 0 } = {}) {
  const env = world.env();
  const dialog = await findFileDialog(world);
  if (holdMs > 0) await sleep(holdMs);
  const clip = path.join(world.root, 'dialog-path.txt');
  fs.writeFileSync(clip, file);
  // xclip serves the clipboard from a process of its own until another program takes the clipboard over.
  await new Promise((resolve, reject) => {
    spawn('xclip', ['-selection', 'clipboard', '-i', clip], { env, stdio: 'ignore' })
      .on('error', reject)
      .on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`xclip ended with ${code}`))));
  });
  const deadline = Date.now() + WAIT_MS;
  for (let confirm = 1; ; ++confirm) {
    // A confirm that was taken late closes the dialog while the field is filled again: nothing is left to answer.
    const filled = await eventually(`the file dialog's location field to hold ${file}`, async () => {
      if ((await mapState(env, dialog)) !== 'IsViewable') return 'closed';
      await run('xdotool', ['mousemove', '--window', dialog, '20', '20'], { env });
      await run('xdotool', ['windowfocus', '--sync', dialog], { env });
      await run('xdotool', ['key', 'ctrl+l', 'ctrl+a', 'ctrl+v', 'ctrl+a'], { env });
      const { stdout } = await run('xclip', ['-o', '-selection', 'primary'], { env, timeout: 5000 });
      return stdout === file ? 'filled' : null;
    });
    if (filled === 'closed') return;
    const { stdout: focused } = await run('xdotool', ['getwindowfocus'], { env });
    await run('xdotool', ['key', 'End', 'Return'], { env });
    const closed = await eventually('the file dialog to close', async () => (await mapState(env, dialog)) !== 'IsViewable',
      10000).catch(() => false);
    if (closed) return;
    console.log(`# the file dialog stayed open after confirm ${confirm} of ${file} (focus on ${focused.trim()}, dialog ${dialog})`);
    if (Date.now() > deadline) {
      // The whole screen, dialog and all, for the one who reads the failure.
      await run('ffmpeg', ['-loglevel', 'error', '-f', 'x11grab', '-i', env.DISPLAY, '-frames:v', '1', '-y',
        path.join(world.screenshots, 'file-dialog-left-open.png')], { env }).catch(() => {});
      throw new Error(`the file dialog did not take ${file}`);
    }
  }
}

// Closes the open dialog without choosing anything (Escape), and waits until it is gone from the screen.
export async function dismissFileDialog(world) {
  const env = world.env();
  const dialog = await findFileDialog(world);
  await eventually('the file dialog to close on Escape', async () => {
    if ((await mapState(env, dialog)) !== 'IsViewable') return true;
    await run('xdotool', ['windowfocus', '--sync', dialog], { env });
    await run('xdotool', ['key', 'Escape'], { env });
    return false;
  });
}

// The dialog's map state as the X server tells it ("IsViewable", "IsUnMapped"; "gone" once it is destroyed). Only
// the server's own answer counts: a failed query throws, so a waiting caller asks again rather than take the
// dialog for closed and drive the page while the dialog still holds it.
async function mapState(env, id) {
  try {
    const { stdout } = await run('xwininfo', ['-id', id], { env });
    const state = /Map State: (\w+)/.exec(stdout);
    if (!state) throw new Error(`xwininfo told no map state for ${id}`);
    return state[1];
  } catch (error) {
    if (/No such window/.test(`${error.stderr ?? ''}`)) return 'gone';
    throw error;
  }
}

async function visibleWindows(env) {
  const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--classname', '.'], { env })
    .catch(() => ({ stdout: '' }));
  return stdout.trim().split('\n').filter(Boolean);
}
