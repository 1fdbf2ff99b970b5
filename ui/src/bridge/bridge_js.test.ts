// The shell's injected channel (ui/bridge.js), run in the test document as the shell runs it.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';

type Emit = (event: string, payload: unknown) => void;
type Listen = (event: string, cb: (e: { event: string; payload: unknown }) => void) => () => void;

new Function(readFileSync(join(import.meta.dirname, '..', '..', 'bridge.js'), 'utf8'))();
const w = window as unknown as { __corvane_emit: Emit; corvane: { listen: Listen } };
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
});
