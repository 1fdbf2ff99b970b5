// Playback that stands still while it should play, set going again. WebKit's GStreamer player can miss its
// own step from "seeked" back to playing when a seek takes long (a busy machine): the element then says it
// plays, its time never moves, and only another seek or play sets it going. This watches a media element and,
// when its time has not moved for `after_ms` while it is neither paused nor ended, seeks it to where it stands,
// at most `max_nudges` times in a row (a stall that a seek does not end is left to the person).
export interface StallOptions {
  after_ms?: number;
  max_nudges?: number;
}

// The part of a media element this needs (a real <audio> or <video>, or a test's stand-in).
export interface Playable extends EventTarget {
  currentTime: number;
  readonly paused: boolean;
  readonly ended: boolean;
}

// Starts watching `el`; answers the function that stops it.
export function watch_stalls(el: Playable, { after_ms = 3000, max_nudges = 3 }: StallOptions = {}): () => void {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let last = el.currentTime;
  let nudges = 0;

  const disarm = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  };
  const arm = () => {
    disarm();
    if (el.paused || el.ended) return;
    last = el.currentTime;
    timer = setTimeout(check, after_ms);
  };
  const check = () => {
    timer = null;
    if (el.paused || el.ended) return;
    if (el.currentTime !== last) {
      nudges = 0;
    } else if (nudges < max_nudges) {
      nudges += 1;
      const here = el.currentTime;
      el.currentTime = here; // a seek to where it stands is the nudge
    } else {
      return;
    }
    arm();
  };
  const progressed = () => {
    if (el.currentTime !== last) nudges = 0;
    if (timer === null || el.currentTime !== last) arm();
  };

  const arming = ['play', 'playing', 'seeked', 'waiting'] as const;
  const ending = ['pause', 'ended', 'emptied'] as const;
  for (const name of arming) el.addEventListener(name, arm);
  for (const name of ending) el.addEventListener(name, disarm);
  el.addEventListener('timeupdate', progressed);
  return () => {
    disarm();
    for (const name of arming) el.removeEventListener(name, arm);
    for (const name of ending) el.removeEventListener(name, disarm);
    el.removeEventListener('timeupdate', progressed);
  };
}
