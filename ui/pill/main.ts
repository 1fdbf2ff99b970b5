// The recording pill: its buttons call the overlay commands, and its look follows the backend's hover and
// pause events (the window never takes the focus, so the page's own hover is not to be trusted).
import type { Channel } from '../src/bridge/channel';

const corvane = window.corvane as Channel;
const element = (id: string) => document.getElementById(id) as HTMLElement;
const pill = element('pill');
const status = element('status');
const pauseButton = element('pause');
const sizeButton = element('size');
const buttons = ['handle', 'stop', 'size', 'pause', 'finish'];
let paused = false;
let expanded = true;

function report(what: string) {
  return (error: unknown) => console.error(what + ' failed:', error);
}

// The buttons' areas relative to the pill's top-left corner: the backend tells which one the pointer is over.
function sendRegions() {
  const regions = [];
  for (const id of buttons) {
    const box = element(id).getBoundingClientRect();
    if (box.width === 0 || box.height === 0) continue;
    regions.push({ id, rect: [box.left, box.top, box.width, box.height] });
  }
  corvane.invoke('overlay_set_cursor_regions', { regions }).catch(report('overlay_set_cursor_regions'));
}

function showPaused(value: boolean) {
  paused = value;
  pill.classList.toggle('paused', paused);
  status.textContent = paused ? 'Paused' : 'Recording';
  pauseButton.textContent = paused ? 'Resume' : 'Pause';
  pauseButton.title = paused ? 'Resume recording' : 'Pause recording';
}

function showExpanded(value: boolean) {
  expanded = value;
  pill.classList.toggle('collapsed', !expanded);
  sizeButton.textContent = expanded ? '–' : '+';
  sizeButton.title = expanded ? 'Collapse' : 'Expand';
  requestAnimationFrame(sendRegions);
}

element('handle').addEventListener('mousedown', (event) => {
  if (event.button !== 0) return;
  corvane.invoke('overlay_start_drag').catch(report('overlay_start_drag'));
});
element('stop').addEventListener('click', () => {
  corvane.invoke('overlay_stop_recording').catch(report('overlay_stop_recording'));
});
pauseButton.addEventListener('click', () => {
  const command = paused ? 'overlay_resume_recording' : 'overlay_pause_recording';
  corvane.invoke(command).catch(report(command));
});
element('finish').addEventListener('click', () => {
  corvane.invoke('overlay_open_finish_now').catch(report('overlay_open_finish_now'));
});
sizeButton.addEventListener('click', () => {
  const next = !expanded;
  corvane.invoke('set_overlay_expanded', { expanded: next }).then(() => showExpanded(next), report('set_overlay_expanded'));
});

corvane.listen('pill-hover', (e) => pill.classList.toggle('hover', e.payload === true));
corvane.listen('pill-button-hover', (e) => {
  for (const id of buttons) element(id).classList.toggle('hover', e.payload === id);
});
// Every show starts expanded.
corvane.listen('pill-shown', () => showExpanded(true));
corvane.listen('recording-paused', () => showPaused(true));
corvane.listen('recording-resumed', () => showPaused(false));
window.addEventListener('resize', () => requestAnimationFrame(sendRegions));
showExpanded(true);
