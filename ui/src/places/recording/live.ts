// The running recording as the recording place shows it: elapsed time, paused or not, the meeting's id and name,
// the two sides' levels, the live transcript, and the stop's progress and outcome. `rebuild_live` reads it all
// back from the backend (the place can be loaded in the middle of a recording: a reload, a crashed view),
// `follow_live` keeps it in step with the backend's events. The transcript is kept outside the signals: it only
// grows, and its view appends the new lines instead of drawing the list again.
import { signal } from '@preact/signals';
import {
  get_recording_meeting_id,
  get_recording_meeting_name,
  get_recording_state,
  get_transcript_history,
  get_transcription_status,
  type LiveSegment,
  type TranscriptionStatus,
} from '../../bridge/commands';
import { EVENTS, on, type AudioLevelUpdate, type TranscriptUpdate } from '../../bridge/events';
import { show_notice } from '../../app/notices';
import { recording_state } from '../../app/recording';

export type Side = 'mic' | 'system' | 'unknown';

export interface Line {
  key: string;
  side: Side;
  text: string;
  at: number; // seconds into the recording
}

export interface StopProgress {
  stage: string;
  message: string;
  progress: number;
}

export const paused = signal(false);
export const meeting_id = signal<string | null>(null);
export const meeting_name = signal<string | null>(null);
export const transcription = signal<TranscriptionStatus | null>(null);
export const levels = signal<{ mic: number; system: number }>({ mic: 0, system: 0 });
export const stop_progress = signal<StopProgress | null>(null);
// What the stop said about the meeting's audio and transcript, in words, once it ended.
export const stop_outcome = signal<string[]>([]);

// The elapsed recording time (pauses left out), counted from a base the backend gave.
const clock = signal<{ base: number; since: number | null }>({ base: 0, since: null });
export const now_ms = signal(Date.now());

export function elapsed_seconds(): number {
  const c = clock.value;
  return c.since === null ? c.base : c.base + Math.max(0, now_ms.value - c.since) / 1000;
}

function set_clock(base: number, running: boolean): void {
  clock.value = { base, since: running ? Date.now() : null };
}

function hold_clock(): void {
  set_clock(elapsed_seconds(), false);
}

// The live transcript: the lines so far and who is told of each new one.
let lines: Line[] = [];
const line_listeners = new Set<(line: Line) => void>();

export function transcript_lines(): readonly Line[] {
  return lines;
}

export function on_line(listener: (line: Line) => void): () => void {
  line_listeners.add(listener);
  return () => line_listeners.delete(listener);
}

function side_of(speaker: string | undefined): Side {
  return speaker === 'mic' || speaker === 'system' ? speaker : 'unknown';
}

function add_line(line: Line): void {
  if (!line.text.trim()) return;
  if (lines.some((l) => l.key === line.key)) return;
  lines = [...lines, line];
  for (const listener of Array.from(line_listeners)) listener(line);
}

function from_update(u: TranscriptUpdate): Line {
  return { key: `s${u.sequence_id}`, side: side_of(u.speaker), text: u.text, at: u.audio_start_time };
}

function from_segment(s: LiveSegment): Line {
  return { key: `s${s.sequence_id}`, side: side_of(s.speaker), text: s.text, at: s.audio_start_time };
}

// Forgets the last recording's view (a new one starts).
export function reset_live(): void {
  lines = [];
  paused.value = false;
  meeting_id.value = null;
  meeting_name.value = null;
  transcription.value = null;
  levels.value = { mic: 0, system: 0 };
  stop_progress.value = null;
  stop_outcome.value = [];
  set_clock(0, false);
}

// Reads the running recording back; nothing when none runs. A read that fails leaves that part as it was.
export async function rebuild_live(): Promise<void> {
  const state = await get_recording_state().catch(() => null);
  if (!state || !state.is_recording) return;
  if (recording_state.value === 'idle') recording_state.value = 'recording';
  paused.value = state.is_paused;
  set_clock(state.active_duration ?? state.recording_duration ?? 0, !state.is_paused);
  const [id, name, history, status] = await Promise.all([
    get_recording_meeting_id().catch(() => meeting_id.value),
    get_recording_meeting_name().catch(() => meeting_name.value),
    get_transcript_history().catch(() => [] as LiveSegment[]),
    get_transcription_status().catch(() => null),
  ]);
  meeting_id.value = id;
  meeting_name.value = name;
  transcription.value = status;
  for (const s of history) add_line(from_segment(s));
}

// The meter answers one entry per watched device, in the order they were given: the microphone, then the
// system output (see `watched_devices`).
function level_of(update: AudioLevelUpdate, index: number): number | undefined {
  const found = update.levels[index];
  return found && typeof found.rms_level === 'number' ? Math.max(0, Math.min(1, found.rms_level)) : undefined;
}

const AUDIO_SAVE_WORDS: Record<string, string> = {
  partial: 'Part of the audio could not be saved; the rest is in the meeting.',
  not_saved: 'The audio file could not be saved; the transcript is kept.',
};

export function follow_live(): () => void {
  const tick = window.setInterval(() => {
    now_ms.value = Date.now();
  }, 1000);
  const stops = [
    on(EVENTS.RECORDING_STARTED, (p) => {
      reset_live();
      const id = (p as { meetingId?: unknown } | null)?.meetingId;
      if (typeof id === 'string') meeting_id.value = id;
      set_clock(0, true);
      void get_recording_meeting_name().then((name) => (meeting_name.value = name), () => {});
    }),
    on(EVENTS.RECORDING_PAUSED, () => {
      paused.value = true;
      hold_clock();
    }),
    on(EVENTS.RECORDING_RESUMED, () => {
      paused.value = false;
      set_clock(elapsed_seconds(), true);
    }),
    on(EVENTS.TRANSCRIPT_UPDATE, (u) => {
      // Every update is a stretch of its own (its own sequence id), kept in the history as it came, a low-confidence
      // ("partial") one too.
      if (u && typeof u.text === 'string') add_line(from_update(u));
    }),
    on(EVENTS.AUDIO_LEVELS, (update) => {
      if (!update || !Array.isArray(update.levels)) return;
      const mic = level_of(update, 0);
      const system = level_of(update, 1);
      levels.value = { mic: mic ?? levels.value.mic, system: system ?? levels.value.system };
    }),
    on(EVENTS.RECORDING_SHUTDOWN_PROGRESS, (p) => {
      if (p && typeof p.message === 'string') stop_progress.value = p;
      hold_clock();
    }),
    on(EVENTS.RECORDING_STOPPED, (p) => {
      const words = p ? AUDIO_SAVE_WORDS[p.audio_save] : undefined;
      if (words) stop_outcome.value = [...stop_outcome.value, words];
    }),
    on(EVENTS.RECORDING_TRANSCRIPT_INCOMPLETE, (p) => {
      if (p && typeof p.meetingId === 'string') meeting_id.value = p.meetingId;
      if (p && p.incompleteChunks > 0) {
        const n = p.incompleteChunks;
        stop_outcome.value = [
          ...stop_outcome.value,
          `The transcript is incomplete: ${n} ${n === 1 ? 'chunk' : 'chunks'} of audio could not be transcribed.`,
        ];
      }
    }),
    on(EVENTS.MIC_DEVICE_SWITCHED, (p) => {
      if (p && typeof p.device_name === 'string') {
        show_notice('warning', `The microphone was lost; recording goes on with ${p.device_name}.`, 'mic-swap');
      }
    }),
    on(EVENTS.MIC_SWAP_FAILED, (p) => {
      if (p && typeof p.error === 'string') {
        show_notice('error', `The microphone was lost and no other could take over: ${p.error}`, 'mic-swap');
      }
    }),
  ];
  return () => {
    window.clearInterval(tick);
    stops.forEach((stop) => stop());
  };
}
