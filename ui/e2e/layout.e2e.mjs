// Every place of the window at the sizes people use, from the smallest the window allows (1024 x 640) to a full
// 1920 x 1080 screen, and with the text scaled by 1.25 as a desktop's large-text setting does: nothing sticks out
// of its pane or the window, and no horizontal scroll bar appears. A picture of every place at the smallest and the
// largest size. The page's content-security policy is watched all the while: no style or script of the places is
// refused. One launch on a display of 1920 x 1080.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { eventually, World } from './harness.mjs';

const run = promisify(execFile);

const SECTIONS = ['general', 'transcription', 'summary', 'speakers', 'notifications', 'detection', 'shortcut',
  'privacy', 'integrations', 'apps-and-scripts', 'diagnostics'];
const PLACES = [
  ['meetings', '#/meetings', 'section.meetings'],
  ['meeting', '#/meeting/layout-1', 'ul.transcript'],
  ['recording', '#/recording', 'section.place.recording'],
  ['jobs', '#/jobs', 'section.jobs'],
  ...SECTIONS.map((s) => [`settings-${s}`, `#/settings/${s}`, 'section.settings']),
];

let world;
before(async () => {
  world = await World.create('layout', { screen: '1920x1080' });
});
after(async () => {
  await world?.close();
});

async function mainWindow() {
  const [id] = await world.visibleWindows('Corvane Zyle');
  assert.ok(id, 'the main window is not shown');
  return id;
}

// Resizes the X window and waits for the page to have the new width.
async function resize(app, width, height) {
  await run('xdotool', ['windowsize', await mainWindow(), String(width), String(height)], { env: world.env() });
  await eventually(`the page at ${width} wide`, async () =>
    (await app.script('return window.innerWidth')) === width);
}

// What is wrong with the place as laid out: a horizontal scroll bar (of the document or of any box that scrolls)
// and elements that reach past the right edge of the pane that holds them.
const PROBLEMS = `
  const out = [];
  const name = (e) => e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') +
    (typeof e.className === 'string' && e.className ? '.' + e.className.trim().split(/\\s+/).join('.') : '');
  const root = document.scrollingElement;
  if (root.scrollWidth > root.clientWidth + 1) out.push('the window scrolls sideways: ' + root.scrollWidth);
  for (const e of document.querySelectorAll('body *')) {
    const style = getComputedStyle(e);
    if (style.display === 'none' || style.visibility === 'hidden') continue;
    if (/(auto|scroll)/.test(style.overflowX) && e.scrollWidth > e.clientWidth + 1) {
      out.push(name(e) + ' scrolls sideways (' + e.scrollWidth + ' > ' + e.clientWidth + ')');
    }
  }
  // A text box's placeholder fits in it whole.
  const canvas = document.createElement('canvas').getContext('2d');
  for (const i of document.querySelectorAll('input[placeholder], textarea[placeholder]')) {
    if (i.value || i.clientWidth === 0) continue;
    const s = getComputedStyle(i);
    canvas.font = s.font;
    const room = i.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
    if (canvas.measureText(i.placeholder).width > room + 1) out.push(name(i) + "'s placeholder is cut: " + i.placeholder);
  }
  // A group's legend stays on its border as wide as its words, and its controls lie inside the border.
  for (const f of document.querySelectorAll('fieldset')) {
    const box = f.getBoundingClientRect();
    if (box.width === 0) continue;
    const left = box.left + parseFloat(getComputedStyle(f).borderLeftWidth);
    const legend = f.querySelector(':scope > legend');
    if (legend) {
      const words = document.createRange();
      words.selectNodeContents(legend);
      if (legend.getBoundingClientRect().width > words.getBoundingClientRect().width + 24) {
        out.push(name(f) + "'s legend stretches over its border");
      }
    }
    for (const c of f.querySelectorAll(':scope > :not(legend)')) {
      const r = c.getBoundingClientRect();
      if (r.width > 0 && r.left < left + 1) out.push(name(c) + ' lies on the border of ' + name(f));
    }
  }
  for (const pane of document.querySelectorAll('.content, .sidebar')) {
    const edge = pane.getBoundingClientRect().right;
    for (const e of pane.querySelectorAll('*')) {
      const r = e.getBoundingClientRect();
      if (r.width > 0 && r.height > 0 && r.right > edge + 1 && e.closest('.virtual-list') === null) {
        out.push(name(e) + ' reaches past ' + name(pane) + ' (' + Math.round(r.right) + ' > ' + Math.round(edge) + ')');
      }
    }
  }
  return [...new Set(out)].slice(0, 12);`;

async function visitAll(app, label, { pictures }) {
  const problems = [];
  for (const [place, hash, css] of PLACES) {
    await app.go(hash);
    await app.waitFor(css);
    // Two frames: the place has laid out what it read.
    await app.session.executeAsyncScript(
      'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
    for (const p of await app.script(PROBLEMS)) problems.push(`${label} ${place}: ${p}`);
    if (pictures) await app.screenshot(`${label}-${place}`);
  }
  return problems;
}

test('every place lays out from 1024 x 640 to 1920 x 1080 and with large text', async (t) => {
  const app = await world.launch();
  try {
    await app.passFirstLaunch();
    await app.invoke('api_save_transcript', {
      meetingId: 'layout-1', meetingTitle: 'A meeting with a long enough title to need the room it is given',
      transcripts: Array.from({ length: 40 }, (_, i) => ({ id: `s${i}`, text: `line ${i}: we talked about the plan ` +
        'for the next quarter and who takes which part of it', timestamp: '2026-12-18T10:00:00Z',
        audio_start_time: i * 4, audio_end_time: i * 4 + 3, sequence_id: i, speaker: i % 2 ? 'system' : 'mic' })),
    });
    // The Automation API on once, so that Apps & scripts shows the command-line client's permissions.
    await app.go('#/settings/integrations');
    await app.flip('Automation API');
    await app.waitForText('Permissions of', 'legend');
    await app.script(`window.__refused = [];
      document.addEventListener('securitypolicyviolation',
        (e) => window.__refused.push(e.violatedDirective + ' ' + (e.blockedURI || 'inline') + ' ' + e.sample));`);

    const problems = [];
    for (const [width, height, pictures] of [[1024, 640, true], [1280, 800, false], [1920, 1080, true]]) {
      await resize(app, width, height);
      problems.push(...await visitAll(app, `${width}x${height}`, { pictures }));
    }
    await resize(app, 1024, 640);
    // The desktop's large text: the page's text one and a quarter times its size.
    await app.script("document.documentElement.style.fontSize = '18.75px'");
    problems.push(...await visitAll(app, '1024x640-text1.25', { pictures: false }));
    await app.go('#/settings/transcription');
    await app.screenshot('1024x640-text1.25-settings-transcription');
    await app.go('#/meetings');
    await app.screenshot('1024x640-text1.25-meetings');

    const refused = await app.script('return window.__refused');
    t.diagnostic(`${PLACES.length} places at 3 sizes and with large text; policy refusals: ${refused.length}`);
    assert.deepEqual(refused, []);
    assert.deepEqual(problems, []);
  } finally {
    await app.stop();
  }
});
