// The backend's own notices in the notice area: a recording's notices ("recording-notice", withdrawn by
// "recording-notice-retract" for the same code and track), a recording that failed ("recording-error"), and a
// transcription error while a recording runs (a start that fails says so in its own answer instead).
import { EVENTS, on } from '../bridge/events';
import { retract, show_notice, type NoticeKind } from './notices';
import { recording_state } from './recording';

const KINDS: Record<'info' | 'warn' | 'error', NoticeKind> = { info: 'info', warn: 'warning', error: 'error' };

// Notices that hold for as long as their cause lasts, which the backend says by taking them back: audio held after
// a stop on a full disk waits until the disk has room, however long that takes.
const STAY_UNTIL_RETRACTED = new Set(['audio_waiting_for_room']);

function notice_key(code: string, track: string | null | undefined): string {
  return `recording-notice:${code}:${track ?? ''}`;
}

export function follow_backend_notices(): () => void {
  const stops = [
    on(EVENTS.RECORDING_NOTICE, (n) => {
      const text = n.detail ? `${n.reason} (${n.detail})` : n.reason;
      show_notice(KINDS[n.severity], text, notice_key(n.code, n.track), { stays: STAY_UNTIL_RETRACTED.has(n.code) });
    }),
    on(EVENTS.RECORDING_NOTICE_RETRACT, (n) => retract(notice_key(n.code, n.track))),
    on(EVENTS.RECORDING_ERROR, (p) => show_notice('error', `The recording failed: ${p.message}`)),
    on(EVENTS.TRANSCRIPTION_ERROR, (e) => {
      if (recording_state.value !== 'recording') return;
      show_notice('error', e.userMessage, 'transcription-error');
    }),
  ];
  return () => stops.forEach((stop) => stop());
}
