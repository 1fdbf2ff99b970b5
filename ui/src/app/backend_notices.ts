// The backend's own notices in the notice area: a recording's notices ("recording-notice", withdrawn by
// "recording-notice-retract" for the same code and track), a recording that failed ("recording-error"), and a
// transcription error while a recording runs (a start that fails says so in its own answer instead).
import { error_text } from '../bridge/channel';
import { on } from '../bridge/events';
import { retract, show_notice, type NoticeKind } from './notices';
import { recording_state } from './recording';

interface RecordingNotice {
  code: string;
  severity: 'info' | 'warn' | 'error';
  track: string | null;
  reason: string;
  detail: string | null;
}

const KINDS: Record<string, NoticeKind> = { info: 'info', warn: 'warning', error: 'error' };

function notice_key(code: string, track: string | null | undefined): string {
  return `recording-notice:${code}:${track ?? ''}`;
}

export function follow_backend_notices(): () => void {
  const stops = [
    on('recording-notice', (p) => {
      const n = p as RecordingNotice | null;
      if (!n || typeof n.code !== 'string') return;
      const text = n.detail ? `${n.reason} (${n.detail})` : n.reason;
      show_notice(KINDS[n.severity] ?? 'warning', text, notice_key(n.code, n.track));
    }),
    on('recording-notice-retract', (p) => {
      const n = p as { code?: string; track?: string | null } | null;
      if (n && typeof n.code === 'string') retract(notice_key(n.code, n.track));
    }),
    on('recording-error', (p) => {
      const message = (p as { message?: unknown } | null)?.message;
      show_notice('error', `The recording failed: ${typeof message === 'string' ? message : error_text(p)}`);
    }),
    on('transcription-error', (p) => {
      if (recording_state.value !== 'recording') return;
      const e = p as { userMessage?: unknown; error?: unknown } | null;
      const text = typeof e?.userMessage === 'string' ? e.userMessage : error_text(e?.error ?? p);
      show_notice('error', text, 'transcription-error');
    }),
  ];
  return () => stops.forEach((stop) => stop());
}
