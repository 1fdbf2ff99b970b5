// The backend's own notices in the notice area: a recording's notices ("recording-notice", withdrawn by
// "recording-notice-retract" for the same code and track), a recording that failed ("recording-error"), and a
// transcription error while a recording runs (a start that fails says so in its own answer instead). A page loaded
// after a lasting notice was raised (the tray's "Settings" loads it again) reads the ones still standing.
import { get_held_audio } from '../bridge/commands';
import { EVENTS, on, type RecordingNotice } from '../bridge/events';
import { report_error, retract, show_notice, type NoticeKind } from './notices';
import { recording_state } from './recording';

const KINDS: Record<'info' | 'warn' | 'error', NoticeKind> = { info: 'info', warn: 'warning', error: 'error' };

// Notices that hold for as long as their cause lasts, which the backend says by taking them back: audio held after
// a stop on a full disk waits until the disk has room, however long that takes.
const STAY_UNTIL_RETRACTED = new Set(['audio_waiting_for_room']);

function notice_key(code: string, track: string | null | undefined): string {
  return `recording-notice:${code}:${track ?? ''}`;
}

function show_recording_notice(n: RecordingNotice): void {
  const text = n.detail ? `${n.reason} (${n.detail})` : n.reason;
  show_notice(KINDS[n.severity], text, notice_key(n.code, n.track), { stays: STAY_UNTIL_RETRACTED.has(n.code) });
}

export function follow_backend_notices(): () => void {
  // Withdrawn while the standing notices were being read: the answer may still carry them.
  let reading = true;
  const withdrawn = new Set<string>();
  const stops = [
    on(EVENTS.RECORDING_NOTICE, show_recording_notice),
    on(EVENTS.RECORDING_NOTICE_RETRACT, (n) => {
      const key = notice_key(n.code, n.track);
      if (reading) withdrawn.add(key);
      retract(key);
    }),
    on(EVENTS.RECORDING_ERROR, (p) => show_notice('error', `The recording failed: ${p.message}`)),
    on(EVENTS.TRANSCRIPTION_ERROR, (e) => {
      if (recording_state.value !== 'recording') return;
      show_notice('error', e.userMessage, 'transcription-error');
    }),
  ];
  // The audio of a meeting stopped on a full disk that still waits for room.
  get_held_audio()
    .then(
      (held) => {
        for (const { notice } of held) {
          if (!withdrawn.has(notice_key(notice.code, notice.track))) show_recording_notice(notice);
        }
      },
      (error) => report_error('The notices of audio waiting for room could not be read', error),
    )
    .finally(() => {
      reading = false;
    });
  return () => stops.forEach((stop) => stop());
}
