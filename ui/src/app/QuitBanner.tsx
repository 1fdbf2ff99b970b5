import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { force_quit_app } from '../bridge/commands';
import { EVENTS, on, type QuitBlocked } from '../bridge/events';
import { Dialog } from '../components/Dialog';
import { count_of } from '../components/format';
import { report_error } from './notices';
import { read_recording_state, recording_state, stop_current_recording } from './recording';

export const quit_blocked = signal<QuitBlocked | null>(null);
const stopping_to_quit = signal(false);

// What a refused quit is waiting for, in words.
export function quit_blocked_text(p: QuitBlocked): string {
  const busy: string[] = [];
  if (p.has_recording) busy.push('a recording');
  if (p.active_job_count) busy.push(count_of(p.active_job_count, 'background job'));
  if (p.has_transfer) busy.push(`a recordings operation (${p.transfer_kind ?? 'unknown'})`);
  if (p.held_audio.length) {
    const names = p.held_audio.map((name) => `"${name}"`);
    const listed = names.length > 1 ? `${names.slice(0, -1).join(', ')} and ${names[names.length - 1]}` : names[0];
    busy.push(`the audio of ${listed} waiting for room on the disk`);
  }
  return `Still in progress: ${busy.join(', ')}.`;
}

// Audio held after a stop on a full disk is saved only while the program runs: a quit loses what of it is held only
// in memory, and leaves what is already on the disk to the next launch's rebuild (when it runs one).
export function held_audio_quit_text(p: QuitBlocked): string {
  const rest = p.held_audio_rebuilt ? 'Corvane rebuilds it the next time it opens' : 'it stays in its meeting folder';
  if (p.held_audio_in_memory_s <= 0) return `Quitting anyway loses none of it: all of it is on the disk, and ${rest}.`;
  const seconds = p.held_audio_in_memory_s;
  const total = Math.round(seconds);
  const length = seconds < 60 ? `${seconds.toFixed(1)} s` : `${Math.floor(total / 60)} min ${total % 60} s`;
  return `Quitting anyway loses ${length} of it, held only in memory; whatever of it is already on the disk, ${rest}.`;
}

// A forced quit stops the recording and saves its audio, but waits for no transcript still being written.
export const FORCED_QUIT_KEEPS_TEXT =
  'Quitting anyway stops the recording and keeps its audio, without the transcript of what was said last.';

function quit(): void {
  force_quit_app().catch((error) => report_error('The application did not quit', error));
}

function until_idle(): Promise<void> {
  return new Promise((resolve) => {
    const stop = recording_state.subscribe((state) => {
      if (state !== 'idle') return;
      queueMicrotask(() => stop());
      resolve();
    });
  });
}

// The recording's own stop first (its audio and transcript saved), then the quit. A stop that fails or is refused
// is said in the notice area and the program keeps running.
async function stop_then_quit(): Promise<void> {
  stopping_to_quit.value = true;
  try {
    // The banner says a recording runs: a page that has not heard of it asks the backend first.
    if (recording_state.value === 'idle') await read_recording_state();
    if (recording_state.value === 'stopping') {
      await until_idle();
    } else if (recording_state.value !== 'idle') {
      const answer = await stop_current_recording();
      if (!answer || (answer.outcome === 'no_op' && answer.reason === 'start_in_progress')) return;
      if (answer.outcome === 'no_op' && answer.reason === 'already_stopping') await until_idle();
    }
    quit();
  } finally {
    stopping_to_quit.value = false;
  }
}

// A refused quit asks: it says what is still running and what quitting anyway would lose, and offers to stop the recording
// first, to quit anyway, or to keep running.
// Followed by the page for its whole life and by the question itself, as the link's requests are.
export const follow_quit_requests = () => on(EVENTS.QUIT_BLOCKED, (payload) => (quit_blocked.value = payload));

export function QuitBanner() {
  useEffect(follow_quit_requests, []);
  const p = quit_blocked.value;
  if (!p) return null;
  const waiting = stopping_to_quit.value;
  const keep = () => (quit_blocked.value = null);
  return (
    <Dialog title="Quit while work is running?" alert ring_focus class_name="quit-question" on_cancel={keep}>
      <p>
        {quit_blocked_text(p)}
        {p.has_recording && <> {FORCED_QUIT_KEEPS_TEXT}</>}
        {p.held_audio.length > 0 && <> {held_audio_quit_text(p)}</>}
      </p>
      <div class="dialog-buttons">
        <button type="button" class="secondary" data-autofocus onClick={keep}>
          Keep running
        </button>
        {p.has_recording && (
          <button type="button" disabled={waiting} onClick={() => void stop_then_quit()}>
            {waiting ? 'Stopping the recording…' : 'Stop recording and quit'}
          </button>
        )}
        <button type="button" class="danger" onClick={quit}>
          Quit anyway
        </button>
      </div>
    </Dialog>
  );
}
