// Long titles fit, at the smallest window (1024 x 640): a meetings row shows its title on one or two lines with
// an ellipsis inside its row and names the whole title on hover; the meeting page's title field and the recording
// place's name field show the whole title. The transcript search's hits stay inside their box above the meetings
// list, say how many there are, and show their last hit whole. A picture of each.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { after, before, test } from 'node:test';
import { promisify } from 'node:util';

import { World, eventually } from './harness.mjs';

const run = promisify(execFile);
const LONG = ('Quarterly planning review with the product, design and engineering leads about the roadmap, the hiring ' +
  'plan, the budget and the open risks that came up in the last two weeks').slice(0, 157);

let world;
before(async () => {
  world = await World.create('long-titles', { screen: '1280x800' });
});
after(async () => {
  await world?.close();
});

async function resize(app, width, height) {
  const [id] = await world.visibleWindows('Corvane Zyle');
  await run('xdotool', ['windowsize', id, String(width), String(height)], { env: world.env() });
  await eventually(`the page at ${width} wide`, async () => (await app.script('return window.innerWidth')) === width);
}

const frames = (app) => app.session.executeAsyncScript(
  'const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');

test('long titles fit their rows and fields, and the search hits stay in their box', async () => {
  assert.equal(LONG.length, 157);
  const app = await world.launch();
  try {
    await app.passFirstLaunch();
    for (let m = 0; m < 8; m++) {
      await app.invoke('api_save_transcript', {
        meetingId: `m${m}`,
        meetingTitle: m === 7 ? LONG : `Meeting ${m}`,
        transcripts: Array.from({ length: 5 }, (_, i) => ({ id: `m${m}-s${i}`, text: `line ${i}: the budget again`,
          timestamp: '2026-12-18T10:00:00Z', audio_start_time: i * 4, audio_end_time: i * 4 + 3, sequence_id: i })),
      });
    }
    await app.script('window.location.reload()');
    await app.waitForPage();
    await app.waitFor('section.meetings');
    await resize(app, 1024, 640);

    // The list: every drawn title lies within its row, on at most two lines, and says the whole title on hover.
    await app.waitFor('.meeting-list .meeting-title');
    await frames(app);
    const rows = await app.script(`return [...document.querySelectorAll('.meeting-list li')].map((li) => {
      const t = li.querySelector('.meeting-title');
      const r = li.getBoundingClientRect();
      const b = t.getBoundingClientRect();
      const line = parseFloat(getComputedStyle(t).lineHeight);
      return { text: t.textContent, hover: li.querySelector('a').title, inside: b.top >= r.top - 0.5 && b.bottom <= r.bottom + 0.5,
        lines: Math.round(b.height / line), clipped: t.scrollHeight > t.clientHeight + 1 };
    })`);
    const long = rows.find((r) => r.text === LONG);
    assert.ok(long, JSON.stringify(rows));
    for (const r of rows) assert.ok(r.inside && r.lines <= 2, JSON.stringify(r));
    assert.ok(long.clipped, 'the long title is cut with an ellipsis at two lines');
    assert.equal(long.hover, LONG);
    await app.screenshot('meetings-long-title');

    // The search: a word of every meeting's every row.
    await app.type('form.search input', 'budget');
    await app.click('form.search button');
    await app.waitForText('40 hits', '*');
    await frames(app);
    const boxes = await app.script(`const hits = document.querySelector('.search-results-box');
      const list = document.querySelector('.meeting-list').closest('.virtual-list');
      hits.scrollTop = hits.scrollHeight;
      const h = hits.getBoundingClientRect();
      const l = list.getBoundingClientRect();
      return { hitsBottom: h.bottom, listTop: l.top };`);
    await frames(app);
    const scrolled = await app.script(`const hits = document.querySelector('.search-results-box');
      const h = hits.getBoundingClientRect();
      const last = hits.querySelector('li[data-index="39"]').getBoundingClientRect();
      return { boxTop: h.top, boxBottom: h.bottom, lastBottom: last.bottom, lastTop: last.top };`);
    assert.ok(boxes.hitsBottom <= boxes.listTop + 0.5, JSON.stringify(boxes));
    assert.ok(scrolled.lastBottom <= scrolled.boxBottom + 0.5 && scrolled.lastTop >= scrolled.boxTop - 0.5, JSON.stringify(scrolled));
    await app.screenshot('search-hits-in-their-box');

    // The meeting page's title field shows the whole title.
    await app.go('#/meeting/m7');
    await app.waitFor('.meeting-title-input');
    await frames(app);
    const field = await app.script(`const f = document.querySelector('.meeting-title-input');
      return { value: f.value, cut: f.scrollHeight > f.clientHeight + 1 || f.scrollWidth > f.clientWidth + 1 };`);
    assert.deepEqual(field, { value: LONG, cut: false });
    await app.screenshot('meeting-long-title');

    // The recording place's name field likewise.
    await app.go('#/recording');
    await app.waitFor('.start-form');
    await app.type('.start-form .meeting-name', LONG);
    await frames(app);
    const name = await app.script(`const f = document.querySelector('.start-form .meeting-name');
      return { value: f.value, cut: f.scrollHeight > f.clientHeight + 1 || f.scrollWidth > f.clientWidth + 1 };`);
    assert.deepEqual(name, { value: LONG, cut: false });
    await app.screenshot('recording-long-name');
  } finally {
    await app.stop();
  }
});
