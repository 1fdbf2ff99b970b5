// The desktop's dark style from the first frame: with the desktop set to prefer dark through the portal's Settings
// ("org.freedesktop.appearance" "color-scheme" = 1), the main window's first picture is dark; when the desktop
// switches to light while the program runs, every window follows (the page's prefers-color-scheme and each
// window's theme variant). The world has a private session bus with a stand-in of the portal on it.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { World, eventually } from './harness.mjs';

const run = promisify(execFile);
const HERE = path.dirname(new URL(import.meta.url).pathname);
const PORTAL = ['--session', '--dest', 'org.freedesktop.portal.Desktop', '--object-path', '/org/freedesktop/portal/desktop'];

let world;
let bus;
before(async () => {
  world = await World.create('dark-style');
  bus = await world.startSessionBus();
  world.spawn('portal', '/usr/bin/python3', ['-m', 'dbusmock', '--template', path.join(HERE, 'settings_portal.py'),
    '-p', JSON.stringify({ 'color-scheme': 1 })], { env: bus });
  await eventually('the portal stand-in', async () => {
    const { stdout } = await run('gdbus', ['call', ...PORTAL, '--method', 'org.freedesktop.portal.Settings.ReadOne',
      'org.freedesktop.appearance', 'color-scheme'], { env: world.env(bus) }).catch(() => ({ stdout: '' }));
    return stdout.includes('uint32 1');
  });
});
after(async () => {
  await world?.close();
});

// The mean colour of a picture, [r, g, b] from 0 to 255.
async function meanColour(file) {
  const { stdout } = await run('ffmpeg', ['-loglevel', 'error', '-i', file, '-vf', 'scale=1:1:flags=area', '-f', 'rawvideo',
    '-pix_fmt', 'rgb24', '-'], { encoding: 'buffer' });
  return [...stdout.subarray(0, 3)];
}
const brightness = ([r, g, b]) => (r + g + b) / 3;

// The theme variant of an X window as GTK sets it: "dark", or none (the theme's own, light) otherwise.
async function variant(id) {
  const { stdout } = await run('xprop', ['-id', id, '_GTK_THEME_VARIANT'], { env: world.env() });
  return stdout.match(/"(\w+)"/)?.[1] === 'dark' ? 'dark' : 'light';
}

test('the first picture is dark when the desktop prefers dark, and every window follows a switch to light', async () => {
  const app = await world.launch({ env: bus });
  try {
    // The first picture the person sees: the first launch's page, before anything else was shown.
    await app.waitFor('section.first-launch');
    const first = await app.screenshot('first-frame-dark');
    assert.ok(brightness(await meanColour(first)) < 90, `the first picture is not dark: ${await meanColour(first)}`);
    assert.equal(await app.script("return matchMedia('(prefers-color-scheme: dark)').matches"), true);
    const [main] = await world.visibleWindows('Corvane Zyle');
    assert.equal(await variant(main), 'dark');

    await app.passFirstLaunch();
    await app.invoke('show_recording_overlay');
    const [pill] = await eventually('the pill', async () => {
      const found = await world.visibleWindows('Corvane Recording');
      return found.length ? found : null;
    });
    assert.equal(await variant(pill), 'dark');

    await run('gdbus', ['call', ...PORTAL, '--method', 'org.freedesktop.portal.Settings.SetColorScheme', '2'],
      { env: world.env(bus) });
    await eventually('the page light', async () =>
      (await app.script("return matchMedia('(prefers-color-scheme: dark)').matches")) === false);
    assert.equal(await variant(main), 'light');
    assert.equal(await variant(pill), 'light');
    // The pill, drawn over the main window in the picture, is taken away first.
    await app.invoke('hide_recording_overlay');
    await eventually('the pill hidden', async () => (await world.visibleWindows('Corvane Recording')).length === 0);
    const light = await app.screenshot('switched-to-light');
    assert.ok(brightness(await meanColour(light)) > 160, `the window did not turn light: ${await meanColour(light)}`);
  } finally {
    await app.stop();
  }
});
