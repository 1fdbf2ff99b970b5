// The interface by keyboard alone, in the real window: a new user goes from the first launch through the
// onboarding to a recording (started, paused, resumed and stopped), its meeting's transcript (rows moved along by
// arrows, a row's editor opened by Enter and left by Escape) and its summary, then the search hits and the
// meetings list by their keys, the retention days emptied by select-all and Backspace, a switch flipped by Space
// and Enter, and a second recording started and stopped from the meetings place. Only WebDriver key actions drive
// the page (no click, no script that clicks or focuses); scripts only read. At every step the test says where the
// focus is, checks that what has it is shown with the focus ring drawn in the ring's token colour, and that no
// element has a positive tabindex; a picture of each step is saved. A second test goes once round the Tab order
// of every place.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';

import webdriver from 'selenium-webdriver';

import { World, WAIT_MS, eventually } from './harness.mjs';

const { Key } = webdriver;
const SUMMARY = '# Weekly plan\n\n## Decisions\n- Ship on Friday\n';

// An OpenAI-compatible chat endpoint on loopback that answers every completion with SUMMARY.
function startStub() {
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify({
        id: 'c1', object: 'chat.completion', created: 0, model: 'stub-model',
        choices: [{ index: 0, message: { role: 'assistant', content: SUMMARY }, finish_reason: 'stop' }],
        usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 },
      }));
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

let world;
let stub;
before(async () => {
  world = await World.create('keyboard');
  await world.placeGeneratedWhisper();
  stub = await startStub();
});
after(async () => {
  stub?.close();
  await world?.close();
});

// What has the focus, read from the page.
const FOCUSED = `const e = document.activeElement;
  const ring = getComputedStyle(document.documentElement).getPropertyValue('--focus-ring').trim();
  const positive = [...document.querySelectorAll('[tabindex]')].filter((x) => x.tabIndex > 0).length;
  if (!e || e === document.body) return { none: true, positive };
  const r = e.getBoundingClientRect(), s = getComputedStyle(e);
  return {
    tag: e.tagName.toLowerCase(), cls: String(e.className), role: e.getAttribute('role'),
    name: (e.getAttribute('aria-label') || e.labels?.[0]?.textContent || e.textContent || '').replace(/\\s+/g, ' ').trim().slice(0, 80),
    value: 'value' in e ? e.value : null, checked: 'checked' in e ? e.checked : null,
    step: e.closest('section.onboarding')?.dataset.step ?? null,
    list: e.hasAttribute('data-row-focus') ? e.closest('ul')?.getAttribute('aria-label') : null,
    key: e.closest('li[data-key]')?.dataset.key ?? null,
    section: e.closest('section[aria-label]')?.getAttribute('aria-label') ?? null,
    shown: r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 && r.top < innerHeight && r.left < innerWidth
      && s.visibility !== 'hidden',
    outline: s.outlineStyle, width: parseFloat(s.outlineWidth),
    colour: s.outlineColor, ring, positive,
  };`;

const hexToRgb = (hex) => {
  const n = parseInt(hex.slice(1), 16);
  return `rgb(${(n >> 16) & 255}, ${(n >> 8) & 255}, ${n & 255})`;
};

async function focused(app) {
  return app.script(FOCUSED);
}

// What has the focus is shown, ringed in the token's colour, and no element jumps the Tab order.
function assertRinged(f, where) {
  assert.equal(f.positive, 0, `${where}: an element has a positive tabindex`);
  assert.ok(!f.none, `${where}: the focus is nowhere`);
  assert.ok(f.shown, `${where}: ${f.tag} "${f.name}" has the focus but is not shown`);
  assert.ok(f.outline === 'solid' && f.width >= 2 && f.colour === hexToRgb(f.ring),
    `${where}: ${f.tag} "${f.name}" has no focus ring (${f.outline} ${f.width}px ${f.colour}, ring ${f.ring})`);
}

// Presses keys one after another; a key given as [modifier, key] is pressed with the modifier held.
async function press(app, ...keys) {
  const actions = app.session.actions({ async: true });
  for (const k of keys) {
    if (Array.isArray(k)) actions.keyDown(k[0]).keyDown(k[1]).keyUp(k[1]).keyUp(k[0]);
    else actions.keyDown(k).keyUp(k);
  }
  await actions.perform();
}

async function typeKeys(app, text) {
  await app.session.actions({ async: true }).sendKeys(text).perform();
}

// Presses Tab (Shift+Tab with `back`) until the focus is on what `wanted` accepts, checking the ring at every
// stop on the way; a control still disabled is passed over, so the round goes on until it is enabled.
async function tabTo(app, what, wanted, { back = false } = {}) {
  const seen = [];
  const end = Date.now() + WAIT_MS;
  for (;;) {
    await press(app, back ? [Key.SHIFT, Key.TAB] : Key.TAB);
    const f = await focused(app);
    // Tab from the last control leaves the page a moment before it comes round to the first again.
    if (!f.none) assertRinged(f, `on the way to ${what}`);
    seen.push(f.none ? '(none)' : `${f.tag}:${f.name}`);
    if (!f.none && wanted(f)) return f;
    if (Date.now() > end) throw new Error(`Tab never reached ${what}; the focus went ${seen.slice(-40).join(' → ')}`);
  }
}

// The focus once it satisfies `wanted` (it follows a redraw that the page makes after a key).
async function focusBecomes(app, what, wanted) {
  let last;
  try {
    return await eventually(what, async () => {
      last = await focused(app);
      return wanted(last) ? last : null;
    });
  } catch (error) {
    error.message += ` (the focus: ${JSON.stringify(last)})`;
    throw error;
  }
}

const button = (name) => (f) => f.tag === 'button' && f.name === name;
const primaryOf = (step) => (f) => f.tag === 'button' && f.step === step && f.cls.split(' ').includes('primary');
const sidebarLink = (name) => (f) => f.tag === 'a' && f.name.startsWith(name) && f.section === null && !f.list;
const PLACE = 'section.place.recording';

test('a new user by keys alone: first launch, onboarding, a recording, its transcript and summary, the lists, the settings',
  async () => {
    const app = await world.launch();
    try {
      // The first launch: the new database.
      await app.waitFor('section.first-launch button.primary');
      await tabTo(app, '"Start with a new database"', button('Start with a new database'));
      await app.screenshot('first-launch');
      await press(app, Key.ENTER);

      // The onboarding: each step's heading takes the focus; Tab goes on to its controls and its primary button.
      const steps = ['welcome', 'permissions', 'llm_choice', 'ollama_setup', 'model_download', 'completion',
        'zyle_features', 'all_set'];
      for (const name of steps) {
        await app.waitFor(`section.onboarding[data-step="${name}"]`);
        await focusBecomes(app, `the heading of ${name}`, (f) => f.tag === 'h1' && f.step === name);
        if (name === 'llm_choice') {
          // The provider's radio buttons move by arrows; the choice goes back to the default before going on.
          const radio = await tabTo(app, 'the summary provider', (f) => f.tag === 'input' && f.checked);
          await press(app, Key.ARROW_DOWN);
          const next = await focused(app);
          assert.ok(next.checked && next.name !== radio.name, `the arrow left ${JSON.stringify(next)}`);
          await press(app, Key.ARROW_UP);
          assert.equal((await focused(app)).name, radio.name);
        }
        if (name === 'model_download') {
          await app.waitForText('Already downloaded: tiny');
          if ((await app.session.findElements({ css: 'button[aria-label="Use tiny"]' })).length > 0) {
            await tabTo(app, '"Use tiny"', (f) => f.tag === 'button' && f.name === 'Use tiny');
            await press(app, Key.SPACE);
          }
          await app.waitForText('Ready for transcripts: tiny');
        }
        const go = await tabTo(app, `the primary button of ${name}`, primaryOf(name));
        if (name === 'permissions') {
          // Shift+Tab goes back to the control before it, Tab forward again.
          await press(app, [Key.SHIFT, Key.TAB]);
          const before = await focused(app);
          assertRinged(before, 'Shift+Tab');
          assert.notEqual(before.name, go.name);
          await press(app, Key.TAB);
          assert.equal((await focused(app)).name, go.name);
        }
        await app.screenshot(`onboarding-${name}`);
        await press(app, Key.ENTER);
      }
      await app.waitFor('section.meetings');
      // The frame after the onboarding: the focus is on its content pane, from where Tab goes on.
      await focusBecomes(app, 'the content pane', (f) => f.tag === 'main');

      // What the world holds besides: a summary provider on the loopback stub, and meetings for the list's keys.
      const endpoint = `http://127.0.0.1:${stub.address().port}/v1`;
      await app.invoke('api_save_custom_openai_config', { request: { endpoint, apiKey: 'stub-key', model: 'stub-model' } });
      await app.invoke('api_save_model_config', { provider: 'custom-openai', model: 'stub-model', whisperModel: 'tiny' });
      for (let i = 0; i < 30; i += 1) {
        const n = String(i).padStart(2, '0');
        await app.invoke('api_save_transcript', { meetingId: `kb-${n}`, meetingTitle: `Meeting ${n}`, transcripts: [
          { id: 's0', text: `meeting ${n}`, timestamp: '2026-12-18T10:00:00Z', audio_start_time: 0, audio_end_time: 1,
            sequence_id: 0 }] });
      }

      // The recording place from the sidebar, its meeting named by keys, started, paused, resumed and stopped.
      await tabTo(app, 'the sidebar link "Recording"', sidebarLink('Recording'), { back: true });
      await press(app, Key.ENTER);
      await app.waitForHash('#/recording');
      await tabTo(app, 'the meeting name', (f) => f.tag === 'textarea' && f.name === 'Meeting name');
      await typeKeys(app, 'Keyboard walk');
      await tabTo(app, '"Start recording"', (f) => f.tag === 'button' && f.name === 'Start recording' && f.cls.includes('primary'));
      await app.screenshot('recording-start');
      await press(app, Key.ENTER);
      // The start form is gone: its recording's own controls have the focus.
      assertRinged(await focusBecomes(app, 'the Pause button', button('Pause')), 'after the start');
      await app.screenshot('recording-running');
      await press(app, Key.SPACE);
      await app.waitForText('Paused', 'span');
      assertRinged(await focusBecomes(app, 'the Resume button', button('Resume')), 'after the pause');
      await app.screenshot('recording-paused');
      await press(app, Key.ENTER);
      await focusBecomes(app, 'the Pause button again', button('Pause'));
      assert.equal(await app.text(`${PLACE} .status`), 'Recording');
      const wav = await world.speech('speech', 'Good morning everyone, this is the meeting we record by keys.');
      for (let round = 0; round < 8; round += 1) {
        if ((await app.session.findElements({ css: `${PLACE} ol.transcript li` })).length > 0) break;
        await world.playIntoMicrophone(wav);
        await new Promise((resolve) => setTimeout(resolve, 3000));
      }
      await app.waitFor(`${PLACE} ol.transcript li`);
      const id = await app.invoke('get_recording_meeting_id');
      await tabTo(app, '"Stop recording"', (f) => f.tag === 'button' && f.name === 'Stop recording');
      await app.screenshot('recording-stop');
      await press(app, Key.ENTER);
      await app.waitForHash(`#/meeting/${encodeURIComponent(id)}`);
      await focusBecomes(app, 'the content pane of the meeting', (f) => f.tag === 'main');

      // Its transcript: one stop of the Tab order, moved along by arrows, a row opened by Enter and left by Escape.
      const rows = await eventually('the transcript rows', async () => {
        const count = await app.script("return Number(document.querySelector('ul.transcript')?.dataset.count ?? 0)");
        return count > 0 ? count : null;
      });
      const first = await tabTo(app, 'the first transcript row', (f) => f.list === 'Transcript');
      const order = await app.invoke('api_get_meeting', { meetingId: id }).then((m) => m.transcripts.map((t) => t.id));
      assert.equal(order.length, rows);
      assert.equal(first.key, order[0]);
      await app.screenshot('transcript-row');
      await press(app, Key.END);
      assert.equal((await focusBecomes(app, 'the last row', (f) => f.list === 'Transcript' && f.key === order.at(-1))).key, order.at(-1));
      await press(app, Key.HOME);
      await focusBecomes(app, 'the first row again', (f) => f.list === 'Transcript' && f.key === order[0]);
      const text = await app.script(`return document.querySelector('[data-segment-id="${order[0]}"] .segment-text').textContent`);
      await press(app, Key.ENTER);
      await focusBecomes(app, 'the row\'s text box', (f) => f.tag === 'textarea' && f.name === 'Segment text');
      await typeKeys(app, ' not kept');
      await app.screenshot('transcript-editor');
      await press(app, Key.ESCAPE);
      assertRinged(await focusBecomes(app, 'the row after Escape', (f) => f.list === 'Transcript' && f.key === order[0]),
        'after Escape');
      assert.equal(await app.script(`return document.querySelector('[data-segment-id="${order[0]}"] .segment-text').textContent`), text);
      assert.equal((await app.session.findElements({ css: '.segment-editor' })).length, 0);
      await app.screenshot('transcript-after-escape');

      // Its summary, written by the stub; the button keeps the focus through the run.
      await tabTo(app, '"Generate summary"', (f) => f.tag === 'button' && f.name === 'Generate summary');
      await app.screenshot('summary-button');
      await press(app, Key.ENTER);
      await app.waitForXPath('//section[@aria-label="Summary"]//h3[contains(., "Decisions")]');
      assertRinged(await focusBecomes(app, '"Generate again"', button('Generate again')), 'after the summary');
      await app.screenshot('summary');

      // The meetings list by its keys, newest first; Enter opens the focused meeting.
      await tabTo(app, 'the sidebar link "Meetings"', sidebarLink('Meetings'), { back: true });
      await press(app, Key.ENTER);
      await app.waitForHash('#/meetings');
      const meetings = (await app.invoke('api_get_meetings')).map((m) => m.id);
      assert.equal(meetings.length, 31);
      // The search's hits are such a list too.
      await tabTo(app, 'the search box', (f) => f.tag === 'input' && f.name === 'Search the transcripts');
      await typeKeys(app, 'meeting');
      await press(app, Key.ENTER);
      await app.waitFor('ul.search-results li');
      const hit = await tabTo(app, 'the search hits', (f) => f.list === 'Search results');
      const hits = await app.script("return [...document.querySelectorAll('ul.search-results li')].map((li) => li.dataset.key)");
      assert.equal(hit.key, hits[0]);
      await press(app, Key.ARROW_DOWN);
      assertRinged(await focusBecomes(app, 'the second hit', (f) => f.list === 'Search results' && f.key === hits[1]), 'a hit');
      await app.screenshot('search-hits');
      const top = await tabTo(app, 'the meetings list', (f) => f.list === 'Meetings');
      assert.equal(top.key, meetings[0]);
      const page = await app.script(
        "return Math.max(1, Math.floor(document.querySelector('.meeting-list-box').clientHeight / 52))");
      const cases = [
        [Key.ARROW_DOWN, 1], [Key.ARROW_DOWN, 2], [Key.ARROW_UP, 1], [Key.END, 30], [Key.PAGE_UP, Math.max(0, 30 - page)],
        [Key.HOME, 0], [Key.PAGE_DOWN, Math.min(30, page)], [Key.HOME, 0], [Key.ARROW_UP, 0],
      ];
      for (const [k, at] of cases) {
        await press(app, k);
        const f = await focusBecomes(app, `row ${at} after ${JSON.stringify(k)}`, (g) => g.list === 'Meetings' && g.key === meetings[at]);
        assertRinged(f, `row ${at}`);
      }
      await press(app, Key.ARROW_DOWN);
      await app.screenshot('meetings-list');
      await press(app, Key.ENTER);
      await app.waitForHash(`#/meeting/${meetings[1]}`);
      await focusBecomes(app, 'the content pane of the opened meeting', (f) => f.tag === 'main');

      // Settings > General: the retention days typed, saved, then selected whole and deleted by Backspace.
      await tabTo(app, 'the sidebar link "Settings"', sidebarLink('Settings'), { back: true });
      await press(app, Key.ENTER);
      await app.waitForHash('#/settings/general');
      const days = 'form[aria-label="Retention"] .number-field input';
      await app.waitFor(days);
      await tabTo(app, 'the retention days', (f) => f.tag === 'input' && f.name.startsWith('Remove after'));
      await typeKeys(app, '90');
      await tabTo(app, '"Save retention"', button('Save retention'));
      await press(app, Key.ENTER);
      await app.see('Recordings older than 90 days go.');
      const field = await tabTo(app, 'the retention days again', (f) => f.tag === 'input' && f.name.startsWith('Remove after'),
        { back: true });
      assert.equal(field.value, '90');
      await press(app, [Key.CONTROL, 'a'], Key.BACK_SPACE);
      const emptied = await focusBecomes(app, 'the emptied days', (f) => f.tag === 'input' && f.value === '');
      assertRinged(emptied, 'the emptied days');
      await app.screenshot('retention-emptied');
      await tabTo(app, '"Save retention"', button('Save retention'));
      await press(app, Key.ENTER);
      await app.see('Recordings are kept.');
      assert.equal((await app.invoke('get_retention_config')).enabledDays, null);
      assert.equal(await app.script(`return document.querySelector(${JSON.stringify(days)}).value`), '');

      // Settings > Summary: a Save that is disabled while its save runs keeps the focus through it.
      await tabTo(app, 'the section link "Summary"', (f) => f.tag === 'a' && f.name === 'Summary');
      await press(app, Key.ENTER);
      await app.waitForHash('#/settings/summary');
      await tabTo(app, '"Save summary model"', button('Save summary model'));
      await press(app, Key.ENTER);
      await app.see('Summary model saved.');
      assertRinged(await focusBecomes(app, '"Save summary model" after its save', button('Save summary model')),
        'the Save after its save');

      // Settings > Integrations: the API's switch flipped on by Space, and off again by Enter.
      await tabTo(app, 'the section link "Integrations"', (f) => f.tag === 'a' && f.name === 'Integrations');
      await press(app, Key.ENTER);
      await app.waitForHash('#/settings/integrations');
      await app.see('Off: no app or script can reach Corvane');
      const api = (f) => f.role === 'switch' && f.name === 'Automation API';
      await tabTo(app, 'the API switch', api);
      await press(app, Key.SPACE);
      await app.see('On: serving at http://127.0.0.1:');
      assertRinged(await focusBecomes(app, 'the switch on by Space', (f) => api(f) && f.checked), 'the switch after Space');
      await app.screenshot('switch-space');
      await eventually('the switch enabled again', () =>
        app.script("return !document.querySelector('[role=switch]').disabled"));
      await press(app, Key.ENTER);
      await app.see('Off: no app or script can reach Corvane');
      assertRinged(await focusBecomes(app, 'the switch off by Enter', (f) => api(f) && !f.checked), 'the switch after Enter');
      await app.screenshot('switch-enter');

      // A second recording from the meetings place: its button keeps the focus through the start and the stop.
      await tabTo(app, 'the sidebar link "Meetings"', sidebarLink('Meetings'), { back: true });
      await press(app, Key.ENTER);
      await app.waitForHash('#/meetings');
      await tabTo(app, 'the meetings place\'s "Start recording"', button('Start recording'));
      await press(app, Key.ENTER);
      assertRinged(await focusBecomes(app, '"Stop recording" after the start', button('Stop recording')), 'after the start');
      await app.screenshot('meetings-recording');
      await world.playIntoMicrophone(wav);
      await press(app, Key.ENTER);
      const after = await focusBecomes(app, 'the focus after the stop',
        (f) => f.tag === 'main' || (f.tag === 'button' && f.name === 'Start recording'));
      if (after.tag === 'button') assertRinged(after, 'after the stop');
      await app.screenshot('meetings-stopped');
    } finally {
      await app.stop();
    }
  });

// Where an element sits in its place: its top and bottom with every scrolled box above it scrolled back, so two
// stops compare as they read, whatever the pane scrolled between them.
const PLACED = `const e = document.activeElement;
  if (!e || e === document.body) return null;
  const r = e.getBoundingClientRect();
  let dy = 0;
  for (let a = e.parentElement; a; a = a.parentElement) dy += a.scrollTop;
  return { top: r.top + dy, bottom: r.bottom + dy, inContent: !!e.closest('main.content'), inList: !!e.closest('.virtual-list') };`;

// Every place, Tab round once: each stop shown and ringed, and in the content pane each one at or below the one
// before (a control to the right on the same line counts as below). Runs on the world the walk above left.
test('every place: each Tab stop is shown, ringed and in reading order', async (t) => {
  const app = await world.launch();
  try {
    await app.waitFor('section.meetings');
    const [meeting] = await app.invoke('api_get_meetings');
    const sections = ['general', 'transcription', 'summary', 'speakers', 'notifications', 'detection', 'shortcut',
      'privacy', 'integrations', 'apps-and-scripts', 'diagnostics'];
    const places = ['#/meetings', '#/recording', `#/meeting/${meeting.id}`, '#/jobs', ...sections.map((s) => `#/settings/${s}`)];
    for (const place of places) {
      await app.go(place);
      await app.waitFor('main.content section');
      // The page settles (its reads answered) before the round.
      await new Promise((resolve) => setTimeout(resolve, 1000));
      const stops = [];
      let first = null;
      let before = null;
      for (let i = 0; i < 400; i += 1) {
        await press(app, Key.TAB);
        const f = await focused(app);
        if (f.none) continue;
        const at = await app.script(PLACED);
        const name = `${f.tag}:${f.name}`;
        if (first && name === stops[0] && at.top === first.top) break;
        assertRinged(f, `${place} stop ${stops.length + 1} (${name})`);
        if (before?.inContent && at.inContent && !before.inList && !at.inList) {
          assert.ok(at.bottom > before.top + 1,
            `${place}: ${name} comes after ${stops.at(-1)} in the Tab order but stands above it`);
        }
        first ??= at;
        stops.push(name);
        before = at;
      }
      assert.ok(stops.length > 4, `${place}: only ${stops.join(', ')}`);
      t.diagnostic(`${place}: ${stops.length} stops`);
    }
    await app.screenshot('tab-rounds-done');
  } finally {
    await app.stop();
  }
});
