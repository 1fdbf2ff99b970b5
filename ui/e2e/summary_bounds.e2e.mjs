// Summaries that no model writes for a meeting, but a script or a model stuck in a loop can: thousands of emphasis
// delimiters, and quotes nested thousands deep. The meeting page opens with each at once (the first shown as plain
// text); a quote nested past the deepest level drawn keeps its rest, wrapped, inside that level and the pane. The
// time from asking for the meeting to its summary drawn is printed for each (the figure, not a limit), and a
// picture taken of each.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { World } from './harness.mjs';

// A summary as a model writes one, about 5 KB: sections, tables, tick boxes, a nested list, emphasis and links.
const ORDINARY = ('## Decisions\n\nThe team agreed to ship **version two** on Friday, after the *review* of the open points.\n\n' +
  '| Owner | Task | Due |\n|---|---|---|\n| Ann | Prepare the `release` notes | Thu |\n| Bo | Fix the [login](http://x/y) bug | Fri |\n\n' +
  '- [x] Agree on the date\n- [ ] Send the notes to ~~everyone~~ the customer\n  - with the _new_ prices\n\n').repeat(14);

// Shapes that once held the window up for seconds, though within every bound counted before parsing: HTML openers
// that never close (32 KB each), a table of 250 rows of 64 cells, and 128 lines of lists nested 32 deep.
const to32k = (unit) => unit.repeat(Math.floor((32 * 1024) / unit.length));
const ROW = `${'|a'.repeat(63)}|\n`;
const SLOW = {
  'html-pi': to32k('a <?'),
  // The same with its blanks doubled: drawn plain, every run of them kept as written.
  'html-pi-spaced': to32k('a  <?'),
  'html-declaration': to32k('a <!A'),
  'html-comment': to32k('a <!--'),
  table: `${ROW}${'|-'.repeat(63)}|\n${ROW.repeat(248)}`,
  'nested-lists': `${'- '.repeat(32)}deep words\n`.repeat(128),
};

// The first meeting opened, with the same summary as the next, starts the page up cold: the next one's figure is the
// one a person meets from then on.
const SUMMARIES = {
  'ordinary-first': ORDINARY,
  ordinary: ORDINARY,
  // The slowest that is still drawn as Markdown: a long summary as a model writes one, and the largest table the
  // parser's bound lets through.
  'ordinary-20k': ORDINARY.repeat(4) + ORDINARY.slice(0, ORDINARY.length * 2 / 7),
  'table-within': `${ROW}${'|-'.repeat(63)}|\n${ROW.repeat(52)}`,
  ...SLOW,
  delimiters: '*_'.repeat(8000),
  quotes: `${'>'.repeat(8000)} deep words`,
  nested: `${'>'.repeat(400)} ${'deep words '.repeat(40)}`,
};

let world;
before(async () => {
  world = await World.create('summary-bounds', { screen: '1280x800' });
});
after(async () => {
  await world?.close();
});

// Opens the meeting and answers the milliseconds until its summary is drawn, measured in the page (null when it is
// not drawn within 25 s).
const opened = (app, id) => app.session.executeAsyncScript(
  `const done = arguments[arguments.length - 1];
   const since = performance.now();
   window.location.hash = '#/meeting/' + arguments[0];
   const look = () => document.querySelector('.summary .markdown')
     ? requestAnimationFrame(() => done(Math.round(performance.now() - since)))
     : performance.now() - since > 25000 ? done(null) : setTimeout(look, 5);
   look();`, id);

test('a degenerate summary opens at once, and deep nesting stays inside the pane', async () => {
  const app = await world.launch();
  try {
    await app.passFirstLaunch();
    for (const [id, markdown] of Object.entries(SUMMARIES)) {
      await app.invoke('api_save_transcript', {
        meetingId: id,
        meetingTitle: `Summary: ${id}`,
        transcripts: [{ id: 'r0', text: 'a line', timestamp: '2026-12-18T10:00:00Z', audio_start_time: 0, audio_end_time: 1, sequence_id: 0 }],
      });
      await app.invoke('api_save_meeting_summary', { meetingId: id, summary: { markdown } });
    }
    const drawn = {};
    for (const id of Object.keys(SUMMARIES)) {
      await app.script("window.location.hash = '#/meetings'");
      await app.waitFor('section.meetings');
      drawn[id] = await opened(app, id);
      drawn[`${id} plain`] = await app.script("return !!document.querySelector('.summary .md-plain-note')");
      console.log(`summary "${id}" (${SUMMARIES[id].length} characters) drawn ${drawn[id]} ms after the meeting was asked for` +
        (drawn[`${id} plain`] ? ', as plain text' : ''));
      if (drawn[id] !== null) {
        await app.script("document.querySelector('.summary .markdown').scrollIntoView({ block: 'start' })");
        await app.screenshot(`summary-${id}`);
      }
    }
    // The last one, nested 400 deep, is drawn 32 levels deep: its rest wraps inside the deepest level, in the pane.
    const fit = await app.script(`const md = document.querySelector('.summary .markdown');
      const rest = md.querySelector('.md-deep');
      const pane = md.getBoundingClientRect();
      const r = rest.getBoundingClientRect();
      return { depth: md.querySelectorAll('blockquote').length, right: r.right, paneRight: pane.right,
        wide: md.scrollWidth - md.clientWidth, lines: Math.round(r.height / parseFloat(getComputedStyle(rest).lineHeight)) };`);
    console.log(`the quote nested 400 deep: ${JSON.stringify(fit)}`);
    assert.ok(drawn.delimiters !== null && drawn['delimiters plain'], JSON.stringify(drawn));
    assert.ok(drawn.ordinary !== null && !drawn['ordinary plain'], JSON.stringify(drawn));
    assert.ok(drawn.quotes !== null && drawn.nested !== null, JSON.stringify(drawn));
    for (const id of Object.keys(SLOW)) assert.ok(drawn[id] !== null, JSON.stringify(drawn));
    assert.equal(fit.depth, 32, JSON.stringify(fit));
    assert.ok(fit.right <= fit.paneRight + 1 && fit.wide <= 1, JSON.stringify(fit));
    assert.ok(fit.lines > 2, JSON.stringify(fit));
  } finally {
    await app.stop();
  }
});

// The quit question, raised by the program as the tray's Quit raises it while a job runs, after the person last
// used the mouse: the choice it focused has a ring.
test('the quit question opened on its own rings its focused choice', async () => {
  const app = await world.launch();
  try {
    await app.waitFor('section.meetings');
    await app.click('a[href="#/jobs"]');
    await app.script(`window.__corvane_emit('quit-blocked-by-active-work',
      { has_recording: false, active_job_count: 1, has_transfer: false, transfer_kind: null, held_audio: [], held_audio_in_memory_s: 0, held_audio_rebuilt: true })`);
    await app.waitFor('.quit-question');
    const ring = await app.script(`const a = document.activeElement;
      const s = getComputedStyle(a);
      return { focused: a.textContent, style: s.outlineStyle, width: s.outlineWidth };`);
    console.log(`the quit question's focused choice: ${JSON.stringify(ring)}`);
    await app.screenshot('quit-question');
    assert.equal(ring.focused, 'Keep running');
    assert.equal(ring.style, 'solid', JSON.stringify(ring));
  } finally {
    await app.stop();
  }
});
