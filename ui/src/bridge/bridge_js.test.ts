// The shell's injected channel (ui/bridge.js), run in the test document as the shell runs it.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it, vi } from 'vitest';

type Emit = (event: string, payload: unknown) => void;
type Listen = (event: string, cb: (e: { event: string; payload: unknown }) => void) => () => void;

type Invoke = (command: string, args?: unknown) => Promise<unknown>;
type Answer = (id: string, text: string) => void;

// The shell's side of the channel: every message posted, and what the shell replies to each.
const posted: Record<string, unknown>[] = [];
let message_reply: () => Promise<unknown> = () => Promise.resolve(null);
Object.assign(window, {
  webkit: {
    messageHandlers: {
      corvane: {
        postMessage: (text: string) => {
          posted.push(JSON.parse(text) as Record<string, unknown>);
          return message_reply();
        },
      },
    },
  },
});

new Function(readFileSync(join(import.meta.dirname, '..', '..', 'bridge.js'), 'utf8'))();
const w = window as unknown as {
  __corvane_emit: Emit;
  __corvane_answer: Answer;
  corvane: { listen: Listen; invoke: Invoke; report: (what: string, error: unknown) => void };
};
const next_turn = () => new Promise((r) => setTimeout(r, 5));

describe('the injected channel', () => {
  it('keeps a launch offer sent before anyone listens for the first listener, and no other event', async () => {
    w.__corvane_emit('recordings-cleanup-double-store', { path: '/home/u/corvane-recordings' });
    w.__corvane_emit('recordings-cleanup-double-store', { path: '/mnt/old/recordings' });
    w.__corvane_emit('recording-stopped', { audio_save: 'saved' });
    const offers: unknown[] = [];
    const stops: unknown[] = [];
    w.corvane.listen('recordings-cleanup-double-store', (e) => offers.push(e.payload));
    w.corvane.listen('recording-stopped', (e) => stops.push(e.payload));
    await next_turn();
    expect(offers).toStrictEqual([{ path: '/home/u/corvane-recordings' }, { path: '/mnt/old/recordings' }]);
    expect(stops).toStrictEqual([]);

    // Handed over once: a later listener hears only what comes after it.
    const later: unknown[] = [];
    w.corvane.listen('recordings-cleanup-double-store', (e) => later.push(e.payload));
    w.__corvane_emit('recordings-cleanup-double-store', { path: '/x' });
    await next_turn();
    expect(later).toStrictEqual([{ path: '/x' }]);
    expect(offers).toHaveLength(3);
  });

  it('settles each call by the answer given for its id, whenever it comes, and by nothing else', async () => {
    const settled: string[] = [];
    const follow = (name: string, call: Promise<unknown>) =>
      call.then(
        (value) => settled.push(`${name} ok ${JSON.stringify(value)}`),
        (error: unknown) => settled.push(`${name} err ${JSON.stringify(error)}`),
      );
    const first = follow('first', w.corvane.invoke('get_language_preference'));
    const second = follow('second', w.corvane.invoke('import_audio_file', { path: '/tmp/a.wav' }));
    const [one, two] = posted.slice(-2);
    expect(one).toMatchObject({ token: '', kind: 'invoke', cmd: 'get_language_preference', args: {} });
    expect(two).toMatchObject({ kind: 'invoke', cmd: 'import_audio_file', args: { path: '/tmp/a.wav' } });
    expect(one.id).toMatch(/^[0-9a-f]{16}-\d+$/);
    expect(two.id).not.toBe(one.id);
    await next_turn();
    expect(settled).toStrictEqual([]);  // the message's own reply answers nothing

    // The same count under another load's mark, and the answers out of order.
    w.__corvane_answer(String(two.id).replace(/^[0-9a-f]{16}/, '0123456789abcdef'), '{"ok":"stale"}');
    w.__corvane_answer(String(two.id), '{"err":"Import failed: the file is empty"}');
    w.__corvane_answer(String(one.id), '{"ok":{"language":"de"}}');
    w.__corvane_answer(String(one.id), '{"ok":"again"}');
    await Promise.all([first, second]);
    expect(settled).toStrictEqual(['second err "Import failed: the file is empty"', 'first ok {"language":"de"}']);
  });

  it('rejects a call whose message the shell refused, and an answer after that settles nothing', async () => {
    message_reply = () => Promise.reject(new Error('Command secret is not allowed from this page'));
    const refused = w.corvane.invoke('secret');
    message_reply = () => Promise.resolve(null);
    await expect(refused).rejects.toThrow('Command secret is not allowed from this page');
    w.__corvane_answer(String(posted[posted.length - 1].id), '{"ok":1}');
  });

  it('hands a listener that throws, and what the page reports, to the shell once each', async () => {
    const from = posted.length;
    const quiet = vi.spyOn(console, 'error').mockImplementation(() => {});
    const heard: unknown[] = [];
    w.corvane.listen('audio-level', () => {
      throw new TypeError('levels is undefined');
    });
    w.corvane.listen('audio-level', (e) => heard.push(e.payload));
    w.__corvane_emit('audio-level', { level: 1 });
    w.__corvane_emit('audio-level', { level: 2 });
    w.corvane.report('The summary could not be shown', 'a text thrown');
    quiet.mockRestore();
    expect(heard).toStrictEqual([{ level: 1 }, { level: 2 }]); // the next listener still hears each event
    const reports = posted.slice(from).filter((m) => m.kind === 'report');
    expect(reports.map(({ what, message }) => ({ what, message }))).toStrictEqual([
      { what: 'A listener of audio-level failed', message: 'levels is undefined' },
      { what: 'The summary could not be shown', message: 'a text thrown' },
    ]);
    expect(reports[0]).toMatchObject({ token: '' });
    expect(reports[0].stack).toContain('levels is undefined');
  });
});
