// The warnings a recording's transcription and capture send while it runs, said in the notice area: one notice
// per kind, replaced when the kind comes again and counted ("… (3 times)") within one recording, so a warning
// that repeats every few seconds does not bury the rest. What "recording-notice" already says is not said twice: those events carry
// their own notices (backend_notices.ts).
import { count_of } from '../components/format';
import { EVENTS, on, type EventPayloads } from '../bridge/events';
import { show_notice, type NoticeKind } from './notices';

type Side = 'mic' | 'system';
const SIDE: Record<Side, string> = { mic: 'The microphone', system: "The computer's audio" };
const side_name = (track: unknown) => SIDE[track as Side] ?? 'A side of the recording';
const text_of = (p: unknown, fallback: string) =>
  typeof p === 'string' && p ? p : typeof (p as { message?: unknown })?.message === 'string' ? (p as { message: string }).message : fallback;

interface Said {
  key: string; // the notice it replaces
  kind: NoticeKind;
  text: string;
  counted?: string; // what counts as the same warning again (the key unless given)
}

// What each event says, from its payload as the backend sends it.
type WarningEvent =
  | 'transcript-chunk-loss-detected'
  | 'transcription-warning'
  | 'transcription-timeout-error'
  | 'model-fallback'
  | 'speaker-id-degraded'
  | 'recording-track-status'
  | 'recording-stop-failed';

const SAYINGS: { [E in WarningEvent]: (p: EventPayloads[E]) => Said | null } = {
  'transcript-chunk-loss-detected': (p) => {
    const lost = p.chunks_lost;
    return {
      key: 'chunk-loss',
      kind: 'error',
      text: `${typeof lost === 'number' ? count_of(lost, 'stretch', 'stretches') : 'Some stretches'} of audio ${lost === 1 ? 'was' : 'were'} not transcribed when the recording stopped; the audio is kept, and the meeting can be transcribed again from its page.`,
    };
  },
  'transcription-warning': (p) => ({
    key: 'transcription-warning',
    kind: 'warning',
    text: `The transcription had a problem and goes on: ${text_of(p, 'no details were given')}`,
  }),
  'transcription-timeout-error': (p) => ({
    key: 'transcription-timeout',
    kind: 'error',
    text: `The transcription did not finish in time: ${text_of(p, 'part of the meeting is not transcribed')}`,
  }),
  'model-fallback': (p) => ({
    key: 'model-fallback',
    kind: 'warning',
    text: `${text_of(p, 'The chosen transcription model was not found; another one is used.')} Choose the model in Settings › Transcription.`,
  }),
  'speaker-id-degraded': (p) => ({
    key: `speaker-id-degraded:${p.channel ?? ''}`,
    kind: 'warning',
    text: `Telling the speakers apart works less well on ${side_name(p.channel).replace(/^The/, 'the')}: ${
      p.reason === 'channel_mode_unavailable'
        ? 'the sides could not be recorded apart'
        : 'the echo reference of the computer’s audio ran short'
    }.`,
  }),
  'recording-track-status': (p) => {
    const who = side_name(p.track);
    const key = `track:${String(p.track ?? '')}`;
    const counted = `${key}:${String(p.state)}`;
    if (p.state === 'restarting') return { key, counted, kind: 'warning', text: `${who} stopped; starting it again.` };
    if (p.state === 'failed') return { key, counted, kind: 'error', text: `${who} was lost; the recording goes on without it.` };
    if (p.state === 'recovered') {
      const gap = typeof p.gap_ms === 'number' ? `, after a gap of ${Math.round(p.gap_ms / 100) / 10} s` : '';
      return { key, counted, kind: 'info', text: `${who} is back${gap}.` };
    }
    return null;
  },
  'recording-stop-failed': (p) => {
    const still = p.still_recording === true;
    return {
      key: 'stop-failed',
      kind: 'error',
      text: `The recording did not stop: ${text_of(p, 'no reason was given')}.${still ? ' It is still recording.' : ''}`,
    };
  },
};

export function follow_recording_warnings(): () => void {
  const counts = new Map<string, { counted: string; times: number }>(); // by notice key
  const follow = <E extends WarningEvent>(event: E) =>
    on(event, (payload) => {
      const said = SAYINGS[event](payload);
      if (!said) return;
      const counted = said.counted ?? said.key;
      const last = counts.get(said.key);
      const times = last && last.counted === counted ? last.times + 1 : 1;
      counts.set(said.key, { counted, times });
      show_notice(said.kind, times > 1 ? `${said.text} (${times} times)` : said.text, `recording-warning:${said.key}`);
    });
  const stops = (Object.keys(SAYINGS) as WarningEvent[]).map(follow);
  // Each recording counts its own warnings.
  stops.push(on(EVENTS.RECORDING_STARTED, () => counts.clear()));
  return () => stops.forEach((stop) => stop());
}
