// The running recording as the page shows it, one session object per recording: elapsed time, paused or not, the
// meeting's id and title, the two sides' levels and labels, the live transcript, and what its stop said. A session
// is made on every "recording-started", whoever started it (this place, the meetings place, the tray, the hot key,
// a link, the gateway), and replaces the last one, so nothing of an earlier recording is shown with the next.
// `follow_live` runs for as long as the frame does; `rebuild_live` reads a running recording back (the page can be
// loaded in the middle of one: a reload, a crashed view). Whether it stops is the recording state's word
// (`recording_state`), not the session's. The transcript is kept outside the signals: it only grows, and its view
// appends the new lines instead of drawing the list again.
import { signal } from '@preact/signals';
import { side_label as name_side } from '../../components/side_label';
import {
  api_get_meeting,
  get_recording_meeting_id,
  get_recording_meeting_name,
  get_recording_state,
  get_resolved_speaker_labels,
  get_transcript_history,
  get_transcription_status,
  type LiveSegment,
  type ResolvedSpeakerLabels,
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

type Listener = (line: Line) => void;

export class LiveSession {
  readonly paused = signal(false);
  readonly meeting_id = signal<string | null>(null);
  // The meeting's title as its row gives it (the list and the meeting page show the same).
  readonly title = signal<string | null>(null);
  readonly labels = signal<ResolvedSpeakerLabels | null>(null);
  readonly transcription = signal<TranscriptionStatus | null>(null);
  readonly levels = signal<{ mic: number; system: number }>({ mic: 0, system: 0 });
  readonly stop_progress = signal<StopProgress | null>(null);
  // What the stop said about the meeting's audio and transcript, in words, once it ended.
  readonly stop_outcome = signal<string[]>([]);
  // The elapsed recording time (pauses left out), counted from a base the backend gave.
  private readonly clock = signal<{ base: number; since: number | null }>({ base: 0, since: null });
  private lines: Line[] = [];
  private readonly keys = new Set<string>();
  private readonly listeners = new Set<Listener>();

  elapsed_seconds(): number {
    const c = this.clock.value;
    return c.since === null ? c.base : c.base + Math.max(0, now_ms.value - c.since) / 1000;
  }

  set_clock(base: number, running: boolean): void {
    this.clock.value = { base, since: running ? Date.now() : null };
  }

  hold_clock(): void {
    this.set_clock(this.elapsed_seconds(), false);
  }

  transcript_lines(): readonly Line[] {
    return this.lines;
  }

  on_line(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  // A line is known by its sequence id, which counts from 0 again in every recording: one session, one count.
  add_line(line: Line): void {
    if (!line.text.trim() || this.keys.has(line.key)) return;
    this.keys.add(line.key);
    this.lines = [...this.lines, line];
    for (const listener of Array.from(this.listeners)) listener(line);
  }

  // The meeting this session records: its title and speaker labels are read from its row.
  async take_meeting(id: string): Promise<void> {
    this.meeting_id.value = id;
    const [title, labels] = await Promise.all([
      api_get_meeting(id).then(
        (m) => m.title,
        () => get_recording_meeting_name().catch(() => null),
      ),
      get_resolved_speaker_labels(id).catch(() => null),
    ]);
    // A rename made meanwhile is newer than the row read before it.
    if (this.title.value === null) this.title.value = title;
    this.labels.value = labels;
  }
}

export const now_ms = signal(Date.now());

// The session shown; the first one stands for "no recording seen yet".
export const live = signal(new LiveSession());

// Replaces the session by a fresh one (a recording starts) and answers it.
export function begin_session(): LiveSession {
  live.value = new LiveSession();
  return live.value;
}

// The side a line or a meter shows; a line of no known side has no name.
export function side_label(side: Side, labels: ResolvedSpeakerLabels | null): string {
  return side === 'unknown' ? '' : name_side(side, labels);
}

function side_of(speaker: string | undefined): Side {
  return speaker === 'mic' || speaker === 'system' ? speaker : 'unknown';
}

function from_update(u: TranscriptUpdate): Line {
  return { key: `s${u.sequence_id}`, side: side_of(u.speaker), text: u.text, at: u.audio_start_time };
}

function from_segment(s: LiveSegment): Line {
  return { key: `s${s.sequence_id}`, side: side_of(s.speaker), text: s.text, at: s.audio_start_time };
}

// Reads the running recording back into the session shown; nothing when none runs. A recording other than the
// session's gets a session of its own; a session replaced while the reads ran is left alone. A read that fails
// leaves that part as it was.
export async function rebuild_live(): Promise<void> {
  const state = await get_recording_state().catch(() => null);
  if (!state || !state.is_recording) return;
  if (recording_state.value === 'idle') recording_state.value = 'recording';
  const seen = live.value;
  const [id, history, status] = await Promise.all([
    get_recording_meeting_id().catch(() => seen.meeting_id.value),
    get_transcript_history().catch(() => [] as LiveSegment[]),
    get_transcription_status().catch(() => null),
  ]);
  if (live.value !== seen) return;
  const session = id && seen.meeting_id.value && id !== seen.meeting_id.value ? begin_session() : seen;
  session.paused.value = state.is_paused;
  session.set_clock(state.active_duration ?? state.recording_duration ?? 0, !state.is_paused);
  session.transcription.value = status;
  for (const s of history) session.add_line(from_segment(s));
  if (id && (session.title.value === null || session !== seen)) await session.take_meeting(id);
}

// The devices whose levels the meters show, by the name each entry of "audio-levels" carries.
export const level_devices = signal<{ mic: string | null; system: string | null }>({ mic: null, system: null });

function level_named(update: AudioLevelUpdate, name: string | null): number | undefined {
  if (!name) return undefined;
  const found = update.levels.find((l) => l && l.device_name === name);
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
  const session = () => live.value;
  const stops = [
    on(EVENTS.RECORDING_STARTED, (p) => {
      const s = begin_session();
      s.set_clock(0, true);
      const id = (p as { meetingId?: unknown } | null)?.meetingId;
      if (typeof id === 'string') void s.take_meeting(id);
    }),
    on(EVENTS.RECORDING_PAUSED, () => {
      session().paused.value = true;
      session().hold_clock();
    }),
    on(EVENTS.RECORDING_RESUMED, () => {
      session().paused.value = false;
      session().set_clock(session().elapsed_seconds(), true);
    }),
    on(EVENTS.TRANSCRIPT_UPDATE, (u) => {
      // Every update is a stretch of its own (its own sequence id), kept in the history as it came, a low-confidence
      // ("partial") one too.
      if (u && typeof u.text === 'string') session().add_line(from_update(u));
    }),
    on(EVENTS.AUDIO_LEVELS, (update) => {
      if (!update || !Array.isArray(update.levels)) return;
      const names = level_devices.value;
      const was = session().levels.value;
      session().levels.value = {
        mic: level_named(update, names.mic) ?? was.mic,
        system: level_named(update, names.system) ?? was.system,
      };
    }),
    on(EVENTS.RECORDING_SHUTDOWN_PROGRESS, (p) => {
      if (p && typeof p.message === 'string') session().stop_progress.value = p;
      session().hold_clock();
    }),
    on(EVENTS.RECORDING_STOPPED, (p) => {
      const words = p ? AUDIO_SAVE_WORDS[p.audio_save] : undefined;
      if (words) session().stop_outcome.value = [...session().stop_outcome.value, words];
    }),
    on(EVENTS.RECORDING_TRANSCRIPT_INCOMPLETE, (p) => {
      if (p && typeof p.meetingId === 'string') session().meeting_id.value = p.meetingId;
      if (p && p.incompleteChunks > 0) {
        const n = p.incompleteChunks;
        session().stop_outcome.value = [
          ...session().stop_outcome.value,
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
