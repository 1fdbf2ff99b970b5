import { describe, expect, it } from 'vitest';
import { watch_loading } from './media_loading';

// A media element's stand-in: the test moves its time and sends its events.
class FakeMedia extends EventTarget {
  paused = true;
  ended = false;
  seeking = false;
  currentTime = 0;
  send(name: string) {
    this.dispatchEvent(new Event(name));
  }
}

describe('a player getting its first frames', () => {
  it('is loading from a play until its time moves, and from a seek until it plays on or lands paused', () => {
    const el = new FakeMedia();
    const seen: boolean[] = [];
    const stop = watch_loading(el, (loading) => seen.push(loading));
    el.paused = false;
    el.send('play');
    el.send('timeupdate'); // the time stands: still starting
    el.currentTime = 0.25;
    el.send('timeupdate');
    expect(seen).toEqual([true, false]);

    // A seek while it plays: loading until the time moves on from where it landed.
    el.seeking = true;
    el.currentTime = 30;
    el.send('seeking');
    el.send('timeupdate');
    el.seeking = false;
    el.send('seeked');
    el.send('timeupdate');
    expect(seen).toEqual([true, false, true]);
    el.currentTime = 30.25;
    el.send('timeupdate');
    expect(seen).toEqual([true, false, true, false]);

    // A seek while paused ends when it lands; a play that fails or is paused ends too.
    el.paused = true;
    el.send('seeking');
    el.send('seeked');
    el.paused = false;
    el.send('play');
    el.send('error');
    el.send('play');
    el.paused = true;
    el.send('pause');
    expect(seen).toEqual([true, false, true, false, true, false, true, false, true, false]);
    stop();
    el.send('play');
    expect(seen).toHaveLength(10);
  });
});
