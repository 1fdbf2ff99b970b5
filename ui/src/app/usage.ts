// The usage events whose moments the page sees, each sent at its moment with what the backend's command takes.
// Whether one leaves the machine is the backend's word (the consent, the named user, its rate limits); the page
// sends them regardless and never waits on them or reports them: a usage count that is not taken changes nothing
// the person does. A setting's new value is sent only when it is a switch or a number: texts (folders, names,
// words, addresses) are the person's own, and go as "set" or "cleared".
import {
  track_daily_active_user,
  track_feature_used,
  track_meeting_deleted,
  track_meeting_started,
  track_model_changed,
  track_recording_started,
  track_recording_stopped,
  track_settings_changed,
  track_summary_generation_completed,
  track_summary_generation_started,
  track_summary_regenerated,
  track_user_first_launch,
} from '../bridge/settings';
import { EVENTS, on } from '../bridge/events';
import { live, type LiveSession } from '../places/recording/live';

function note(sent: Promise<unknown>): void {
  void sent.catch(() => {});
}

export type Feature = 'import_audio' | 'retranscription' | 'speaker_detection' | 'export';

export function feature_used(feature: Feature): void {
  note(track_feature_used(feature));
}

export function setting_changed(key: string, value: unknown): void {
  const shown =
    typeof value === 'boolean' || typeof value === 'number'
      ? String(value)
      : value === null || value === undefined || value === ''
        ? 'cleared'
        : 'set';
  note(track_settings_changed(key, shown));
}

export interface ModelChoice {
  provider: string;
  model: string;
}

export function model_changed(before: ModelChoice | null, after: ModelChoice): void {
  if (before && before.provider === after.provider && before.model === after.model) return;
  note(track_model_changed(before?.provider ?? '', before?.model ?? '', after.provider, after.model));
}

export function meeting_deleted(meeting_id: string): void {
  note(track_meeting_deleted(meeting_id));
}

// The summaries started from this page, by meeting, until their end is heard.
const summaries = new Map<string, ModelChoice & { since: number }>();

export function summary_started(meeting_id: string, model: ModelChoice, transcript_length: number, again: boolean): void {
  summaries.set(meeting_id, { ...model, since: Date.now() });
  note(track_summary_generation_started(model.provider, model.model, transcript_length));
  if (again) note(track_summary_regenerated(model.provider, model.model));
}

function summary_ended(meeting_id: string, success: boolean, error_code?: string): void {
  const run = summaries.get(meeting_id);
  if (!run) return; // started elsewhere (a script through the gateway): its start was not the page's either
  summaries.delete(meeting_id);
  note(
    track_summary_generation_completed({
      modelProvider: run.provider,
      modelName: run.model,
      success,
      durationSeconds: Math.floor((Date.now() - run.since) / 1000),
      ...(error_code ? { errorCode: error_code } : {}),
    }),
  );
}

// The page's notes of what the service has taken, kept across runs. Storage refused: this run keeps them, and what
// is owed is sent again at the next chance, which the backend's limiter keeps in bounds.
const kept_this_run = new Map<string, string>();

function kept(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return kept_this_run.get(key) ?? null;
  }
}

function keep(key: string, value: string | null): void {
  if (value === null) kept_this_run.delete(key);
  else kept_this_run.set(key, value);
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    // kept for this run only
  }
}

const DAY_KEY = 'corvane.analytics.day';

// A day's first use: sent until the service has taken it once that day (UTC, as the event's own date).
export function day_used(): void {
  const today = new Date().toISOString().slice(0, 10);
  if (kept(DAY_KEY) === today) return;
  void track_daily_active_user().then(
    (delivered) => {
      if (delivered) keep(DAY_KEY, today);
    },
    () => {},
  );
}

const FIRST_LAUNCH_KEY = 'corvane.analytics.first_launch';
let first_launch_sending = false;

// The first launch is owed from that launch on: analytics can only be switched on later, in Settings > Privacy, so
// it is sent at every chance (each launch, each switch-on) until the service has taken it, and then never again.
export function first_launch_due(): void {
  if (kept(FIRST_LAUNCH_KEY) !== 'owed' || first_launch_sending) return;
  first_launch_sending = true;
  void track_user_first_launch()
    .then(
      (delivered) => {
        if (delivered) keep(FIRST_LAUNCH_KEY, null);
      },
      () => {},
    )
    .finally(() => (first_launch_sending = false));
}

// At launch, once analytics had its chance to be switched on again: the first launch and the day's use.
export function launched(first: boolean): void {
  if (first) keep(FIRST_LAUNCH_KEY, 'owed');
  first_launch_due();
  day_used();
}

// The frame's own moments: every recording started and stopped, whoever started it, and the ends of the summaries
// the page started.
export function follow_usage(): () => void {
  // A recording is one live session: its stop is counted once.
  const stopped = new WeakSet<LiveSession>();
  const stops = [
    on(EVENTS.RECORDING_STARTED, (p) => {
      if (typeof p?.meetingId !== 'string') return;
      note(track_recording_started(p.meetingId));
      note(track_meeting_started(p.meetingId));
      day_used();
    }),
    // Every stop raises "recording-stopped" (the window's own, the tray's, the pill's, an automatic one); the meeting
    // id came with the stop's "recording-transcript-incomplete" just before it.
    on(EVENTS.RECORDING_STOPPED, () => {
      const session = live.value;
      const id = session.meeting_id.value;
      if (!id || stopped.has(session)) return;
      stopped.add(session);
      note(track_recording_stopped(id, Math.floor(session.elapsed_seconds())));
    }),
    on(EVENTS.SUMMARY_COMPLETED, (p) => {
      if (p?.meetingId) summary_ended(p.meetingId, p.regenerationFailed !== true);
    }),
    on(EVENTS.SUMMARY_FAILED, (p) => {
      if (p?.meetingId) summary_ended(p.meetingId, false, p.failureReason);
    }),
  ];
  return () => stops.forEach((stop) => stop());
}
