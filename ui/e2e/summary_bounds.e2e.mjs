// Summaries as a meeting's can be, up to the longest the page parses (prose, bullets, a table of 250 items, sections
// as a model writes them, each at 20, 28 and 32 KB), and summaries that no model writes for a meeting but a script or
// a model stuck in a loop can: HTML openers that never close, a table of 250 rows of 64 cells, lists nested 32 deep
// on 128 lines, thousands of emphasis delimiters, quotes nested thousands deep. The meeting page shows each text at
// once and draws it as Markdown when the parser's worker answers: every ordinary one is drawn as Markdown, every
// degenerate one is shown with all of its characters. Printed for each (the figures, not limits): the milliseconds
// from asking for the meeting to its text shown and to its summary drawn, and the longest frame meanwhile (the
// longest time between two of the window's frames). A quote nested past the deepest level drawn keeps its rest,
// wrapped, inside that level and the pane. A picture is taken of each.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { eventually, World } from './harness.mjs';
import { DEGENERATE, ORDINARY } from './summary_shapes.mjs';

// A summary as a model writes one, about 5 KB: sections, tables, tick boxes, a nested list, emphasis and links.
const SHORT = ('## Decisions\n\nThe team agreed to ship **version two** on Friday, after the *review* of the open points.\n\n' +
  '| Owner | Task | Due |\n|---|---|---|\n| Ann | Prepare the `release` notes | Thu |\n| Bo | Fix the [login](http://x/y) bug | Fri |\n\n' +
  '- [x] Agree on the date\n- [ ] Send the notes to ~~everyone~~ the customer\n  - with the _new_ prices\n\n').repeat(14);

// What an ordinary summary drawn as Markdown holds, by kind.
const MARKDOWN_OF = {
  prose: 'p',
  bullets: 'ul > li',
  table: 'table tbody tr',
  sections: 'h3, table, blockquote, input[type="checkbox"], .md-link',
};

// The first meeting opened, with the same summary as the next, starts the page (and the parser's worker) cold: the
// next one's figure is the one a person meets from then on.
const SUMMARIES = {
  'short-first': SHORT,
  short: SHORT,
  ...ORDINARY,
  ...DEGENERATE,
  // Blanks doubled all through: shown at once with every run of them kept as written.
  'html-pi-spaced': 'a  <?'.repeat(Math.floor((32 * 1024) / 5)),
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

// Opens the meeting and answers, measured in the page, the milliseconds until its text is shown and until its
// summary is drawn (no longer waiting for the parser: as Markdown, or as plain text for good), the longest frame
// from the ask until the frame after it was drawn, whether it stayed plain, and its text with the blanks squeezed
// out (null when it is not drawn within 25 s).
const opened = (app, id) => app.session.executeAsyncScript(
  `const done = arguments[arguments.length - 1];
   const since = performance.now();
   let shown = null;
   let frame = since;
   let longest = 0;
   const tick = (now) => {
     longest = Math.max(longest, now - frame);
     frame = now;
     if (ended === null) requestAnimationFrame(tick);
   };
   let ended = null;
   requestAnimationFrame(tick);
   window.location.hash = '#/meeting/' + arguments[0];
   const look = () => {
     const md = document.querySelector('.summary .markdown');
     if (md && shown === null) shown = performance.now() - since;
     if (md && md.getAttribute('aria-busy') === 'false') {
       const drawn = performance.now() - since;
       requestAnimationFrame(() => requestAnimationFrame((now) => {
         ended = now;
         longest = Math.max(longest, now - frame);
         const note = md.querySelector('.md-plain-note');
         const text = [...md.childNodes].filter((c) => c !== note).map((c) => c.textContent).join('');
         done({ shown: Math.round(shown), drawn: Math.round(drawn), longest: Math.round(longest), plain: !!note,
           text: text.replace(/\\s+/g, '') });
       }));
     } else if (performance.now() - since > 25000) {
       ended = 0;
       done(null);
     } else {
       setTimeout(look, 5);
     }
   };
   look();`, id);

test('every summary is shown at once, drawn as Markdown when ordinary, and deep nesting stays inside the pane', async () => {
  const app = await world.launch();
  try {
    await app.passFirstLaunch();
    for (const [id, markdown] of Object.entries(SUMMARIES)) {
      // The database's state is taken in hand a moment after the page hears it was made.
      await eventually('the meeting saved', () => app.invoke('api_save_transcript', {
        meetingId: id,
        meetingTitle: `Summary: ${id}`,
        transcripts: [{ id: 'r0', text: 'a line', timestamp: '2026-12-18T10:00:00Z', audio_start_time: 0, audio_end_time: 1, sequence_id: 0 }],
      }).then(() => true, () => false));
      await app.invoke('api_save_meeting_summary', { meetingId: id, summary: { markdown } });
    }
    const drawn = {};
    const rows = [];
    for (const id of Object.keys(SUMMARIES)) {
      await app.script("window.location.hash = '#/meetings'");
      await app.waitFor('section.meetings');
      const d = await opened(app, id);
      drawn[id] = d;
      const markdown = d && !d.plain ? await app.script(`return document.querySelectorAll(arguments[0]).length`,
        MARKDOWN_OF[id.split('-')[0]] ?? 'p, li, td, blockquote') : 0;
      rows.push(`| ${id} | ${SUMMARIES[id].length} | ${d?.shown ?? '-'} | ${d?.drawn ?? 'not drawn'} | ${d?.longest ?? '-'} | ` +
        `${d === null ? '-' : d.plain ? 'plain' : `Markdown (${markdown})`} |`);
      console.log(`summary "${id}" (${SUMMARIES[id].length} characters): ${JSON.stringify({ ...d, text: undefined, markdown })}`);
      if (d !== null) {
        drawn[id].markdown = markdown;
        await app.script("document.querySelector('.summary .markdown').scrollIntoView({ block: 'start' })");
        await app.screenshot(`summary-${id}`);
      }
    }
    console.log(['| summary | characters | shown (ms) | drawn (ms) | longest frame (ms) | drawn as |', '|---|---|---|---|---|---|',
      ...rows].join('\n'));
    // The last one, nested 400 deep, is drawn 32 levels deep: its rest wraps inside the deepest level, in the pane.
    const fit = await app.script(`const md = document.querySelector('.summary .markdown');
      const rest = md.querySelector('.md-deep');
      const pane = md.getBoundingClientRect();
      const r = rest.getBoundingClientRect();
      return { depth: md.querySelectorAll('blockquote').length, right: r.right, paneRight: pane.right,
        wide: md.scrollWidth - md.clientWidth, lines: Math.round(r.height / parseFloat(getComputedStyle(rest).lineHeight)) };`);
    console.log(`the quote nested 400 deep: ${JSON.stringify(fit)}`);
    const figures = JSON.stringify(drawn, (k, v) => (k === 'text' ? undefined : v));
    for (const id of Object.keys(SUMMARIES)) assert.ok(drawn[id] !== null, `${id} not drawn: ${figures}`);
    for (const id of ['short', ...Object.keys(ORDINARY)]) {
      assert.ok(!drawn[id].plain && drawn[id].markdown > 0, `${id} not drawn as Markdown: ${figures}`);
    }
    for (const id of Object.keys(ORDINARY).filter((k) => k.startsWith('table'))) assert.equal(drawn[id].markdown, 250, id);
    // The degenerate ones: never a table or a list of their markers, and every character shown.
    for (const id of ['table-250x64', 'lists-128x32', 'delimiters']) assert.ok(drawn[id].plain, `${id} drawn as Markdown: ${figures}`);
    for (const id of [...Object.keys(DEGENERATE), 'html-pi-spaced', 'delimiters']) {
      assert.equal(drawn[id].text, SUMMARIES[id].replace(/\s+/g, ''), `${id} not shown whole`);
    }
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
