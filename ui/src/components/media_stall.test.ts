import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { watch_stalls } from './media_stall';

// A media element's stand-in: its time moves only when the test says so; every seek the watcher makes is counted.
class FakeMedia extends EventTarget {
  paused = true;
  ended = false;
  seeks: number[] = [];
  private time = 0;
  get currentTime() {
    return this.time;
  }
  set currentTime(t: number) {
    this.seeks.push(t);
    this.time = t;
  }
  play() {
    this.paused = false;
    this.dispatchEvent(new Event('play'));
  }
  pause() {
    this.paused = true;
    this.dispatchEvent(new Event('pause'));
  }
  advance(seconds: number) {
    this.time += seconds;
    this.dispatchEvent(new Event('timeupdate'));
  }
}

describe('a playback that stands still', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('is seeked where it stands once its time has not moved for the wait, and no more once it moves', () => {
    const el = new FakeMedia();
    const stop = watch_stalls(el, { after_ms: 3000 });
    el.play();
    vi.advanceTimersByTime(2900);
    expect(el.seeks).toEqual([]);
    vi.advanceTimersByTime(200);
    expect(el.seeks).toEqual([0]);
    // It plays on: the time moves every quarter second and nothing more is done.
    for (let i = 0; i < 40; i += 1) {
      el.advance(0.25);
      vi.advanceTimersByTime(250);
    }
    expect(el.seeks).toEqual([0]);
    stop();
  });

  it.each([
    ['paused', (el: FakeMedia) => el.pause()],
    ['ended', (el: FakeMedia) => {
      el.ended = true;
      el.dispatchEvent(new Event('ended'));
    }],
    ['no longer watched', () => {}],
  ])('is left alone when %s', (what, act) => {
    const el = new FakeMedia();
    const stop = watch_stalls(el, { after_ms: 1000 });
    el.play();
    act(el);
    if (what === 'no longer watched') stop();
    vi.advanceTimersByTime(10_000);
    expect(el.seeks).toEqual([]);
    stop();
  });

  it('is nudged at most three times in a row, and again after it played on', () => {
    const el = new FakeMedia();
    const stop = watch_stalls(el, { after_ms: 1000, max_nudges: 3 });
    el.play();
    vi.advanceTimersByTime(10_000);
    expect(el.seeks).toHaveLength(3);
    el.advance(1);
    vi.advanceTimersByTime(1000);
    expect(el.seeks).toHaveLength(4);
    stop();
  });
});
