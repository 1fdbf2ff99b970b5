import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { force_quit_app } from '../bridge/commands';
import { EVENTS, on, type QuitBlocked } from '../bridge/events';
import { report_error } from './notices';

const blocked = signal<QuitBlocked | null>(null);

// What a refused quit is waiting for, in words.
export function quit_blocked_text(p: QuitBlocked): string {
  const busy: string[] = [];
  if (p.has_recording) busy.push('a recording');
  if (p.active_job_count) busy.push(`${p.active_job_count} background job(s)`);
  if (p.has_transfer) busy.push(`a recordings operation (${p.transfer_kind ?? 'unknown'})`);
  return `Still in progress: ${busy.join(', ')}.`;
}

// A refused quit says what is still running and offers to quit anyway.
export function QuitBanner() {
  useEffect(() => on(EVENTS.QUIT_BLOCKED, (payload) => (blocked.value = payload ?? {})), []);
  const p = blocked.value;
  if (!p) return null;
  return (
    <div class="banner banner-warning" role="alert">
      <span>{quit_blocked_text(p)}</span>
      <button
        type="button"
        onClick={() => force_quit_app().catch((error) => report_error('The application did not quit', error))}
      >
        Quit anyway
      </button>
      <button type="button" class="secondary" onClick={() => (blocked.value = null)}>
        Keep running
      </button>
    </div>
  );
}
