// The recording pill: its buttons call the overlay commands; its look follows the backend's hover and pause
// events (the window never takes the focus, so the page's own hover is not to be trusted); it shows the
// recording's elapsed time, read back from the backend at every show; and it takes itself off the screen when the
// recording ends, however it was stopped. The button areas go to the backend after every change of layout.
import { error_text, invoke } from '../src/bridge/channel';
import { get_recording_state, hide_recording_overlay } from '../src/bridge/commands';
import { EVENTS, on } from '../src/bridge/events';
import { format_duration } from '../src/components/format';

const BUTTONS = ['handle', 'stop', 'size', 'pause', 'finish'];

// A failure of the pill's own upkeep (its button areas, the drag): logged, since the person can do nothing of it.
function report(what: string) {
  return (error: unknown) => console.error(what + ' failed:', error);
}

// Wires the pill in `doc` (the page "floating-button"); answers the undoing of it (tests).
export function start_pill(doc: Document = document): () => void {
  const element = (id: string) => doc.getElementById(id) as HTMLElement;
  const pill = element('pill');
  const status = element('status');
  const elapsed = element('elapsed');
  const pauseButton = element('pause');
  const sizeButton = element('size');
  const view = doc.defaultView ?? window;
  let paused = false;
  let expanded = true;
  // Seconds recorded before `since` (pauses left out); `since` is null while paused.
  let base = 0;
  let since: number | null = null;

  const frames = new Set<number>();
  const frame = (f: () => void) => {
    const id = view.requestAnimationFrame(() => {
      frames.delete(id);
      f();
    });
    frames.add(id);
  };

  // The buttons' areas relative to the pill's top-left corner: the backend tells which one the pointer is over.
  function sendRegions() {
    const regions = [];
    for (const id of BUTTONS) {
      const box = element(id).getBoundingClientRect();
      if (box.width === 0 || box.height === 0) continue;
      regions.push({ id, rect: [box.left, box.top, box.width, box.height] });
    }
    invoke('overlay_set_cursor_regions', { regions }).catch(report('overlay_set_cursor_regions'));
  }

  function seconds(): number {
    return since === null ? base : base + (Date.now() - since) / 1000;
  }

  function showElapsed() {
    elapsed.textContent = format_duration(seconds());
  }

  // A failure the person meets (a stop, pause, resume or "Finish now" that did not happen, or a state that could
  // not be read) shows in the pill's own text, the backend's words as its tooltip, until the next change of state.
  function fail(words: string, what: string) {
    return (error: unknown) => {
      report(what)(error);
      pill.classList.add('failed');
      status.textContent = words;
      status.title = error_text(error);
      pill.title = `${words}: ${error_text(error)}`;
    };
  }

  function showLook() {
    pill.classList.remove('failed');
    status.title = '';
    pill.title = '';
    pill.classList.toggle('paused', paused);
    status.textContent = paused ? 'Paused' : 'Recording';
    pauseButton.textContent = paused ? 'Resume' : 'Pause';
    pauseButton.title = paused ? 'Resume recording' : 'Pause recording';
    showElapsed();
    frame(sendRegions);
  }

  function showPaused(value: boolean) {
    if (value !== paused) {
      base = seconds();
      paused = value;
      since = paused ? null : Date.now();
    }
    showLook();
  }

  function showExpanded(value: boolean) {
    expanded = value;
    pill.classList.toggle('collapsed', !expanded);
    sizeButton.textContent = expanded ? '–' : '+';
    sizeButton.title = expanded ? 'Collapse' : 'Expand';
    frame(sendRegions);
  }

  async function readState() {
    try {
      const state = await get_recording_state();
      base = state.active_duration ?? state.recording_duration ?? 0;
      paused = state.is_paused;
      since = paused ? null : Date.now();
      showLook();
    } catch (error) {
      fail('State unknown', 'get_recording_state')(error);
    }
  }

  let hiding = false;
  function hide() {
    if (hiding) return;
    hiding = true;
    hide_recording_overlay()
      .catch(report('hide_recording_overlay'))
      .finally(() => (hiding = false));
  }

  const onDown = (event: MouseEvent) => {
    if (event.button !== 0) return;
    invoke('overlay_start_drag').catch(report('overlay_start_drag'));
  };
  const onStop = () => invoke('overlay_stop_recording').catch(fail('Not stopped', 'overlay_stop_recording'));
  const onPause = () => {
    const command = paused ? 'overlay_resume_recording' : 'overlay_pause_recording';
    invoke(command).catch(fail(paused ? 'Not resumed' : 'Not paused', command));
  };
  const onFinish = () => invoke('overlay_open_finish_now').catch(fail('Not opened', 'overlay_open_finish_now'));
  const onSize = () => {
    const next = !expanded;
    invoke('set_overlay_expanded', { expanded: next }).then(() => showExpanded(next), report('set_overlay_expanded'));
  };
  const onResize = () => frame(sendRegions);
  element('handle').addEventListener('mousedown', onDown);
  element('stop').addEventListener('click', onStop);
  pauseButton.addEventListener('click', onPause);
  element('finish').addEventListener('click', onFinish);
  sizeButton.addEventListener('click', onSize);
  view.addEventListener('resize', onResize);
  const tick = view.setInterval(showElapsed, 1000);

  const stops = [
    on(EVENTS.PILL_HOVER, (over) => pill.classList.toggle('hover', over)),
    on(EVENTS.PILL_BUTTON_HOVER, (id) => {
      for (const b of BUTTONS) element(b).classList.toggle('hover', id === b);
    }),
    // Every show starts expanded, on the recording as it is now.
    on(EVENTS.PILL_SHOWN, () => {
      showExpanded(true);
      void readState();
    }),
    on(EVENTS.RECORDING_PAUSED, () => showPaused(true)),
    on(EVENTS.RECORDING_RESUMED, () => showPaused(false)),
    // The recording is over: the pill goes, whichever road stopped it.
    on(EVENTS.RECORDING_STOPPED, hide),
    on(EVENTS.RECORDING_STOP_COMPLETE, hide),
  ];
  showExpanded(true);
  void readState();
  return () => {
    view.clearInterval(tick);
    frames.forEach((id) => view.cancelAnimationFrame(id));
    view.removeEventListener('resize', onResize);
    element('handle').removeEventListener('mousedown', onDown);
    element('stop').removeEventListener('click', onStop);
    pauseButton.removeEventListener('click', onPause);
    element('finish').removeEventListener('click', onFinish);
    sizeButton.removeEventListener('click', onSize);
    stops.forEach((stop) => stop());
  };
}
