// Whether a media element is getting its first frames: from a press of play, or a seek, until its time first moves
// (a paused element's seek ends when it lands). The window's player can take a second or two to start while it
// fills its pipeline, and its own controls show nothing meanwhile; the page says that it is starting.
import type { Playable } from './media_stall';

interface Loadable extends Playable {
  readonly seeking: boolean;
}

// Starts watching `el`; `changed` hears every change of the state. Answers the function that stops it.
export function watch_loading(el: Loadable, changed: (loading: boolean) => void): () => void {
  let loading = false;
  let from = 0;
  const set = (next: boolean) => {
    if (next === loading) return;
    loading = next;
    changed(next);
  };
  const begin = () => {
    from = el.currentTime;
    set(true);
  };
  const on_play = () => begin();
  const on_seeking = () => begin();
  const on_seeked = () => {
    if (el.paused) set(false);
  };
  const on_time = () => {
    if (loading && !el.paused && !el.seeking && el.currentTime !== from) set(false);
  };
  const on_end = () => set(false);
  const handlers: [string, () => void][] = [
    ['play', on_play],
    ['seeking', on_seeking],
    ['seeked', on_seeked],
    ['timeupdate', on_time],
    ['pause', on_end],
    ['ended', on_end],
    ['error', on_end],
    ['emptied', on_end],
  ];
  for (const [name, f] of handlers) el.addEventListener(name, f);
  return () => {
    for (const [name, f] of handlers) el.removeEventListener(name, f);
  };
}
