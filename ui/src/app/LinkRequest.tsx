// A corvanezyle: link that asks to start or stop a recording: the backend never acts on it itself, the page asks
// the user and then uses its ordinary start and stop.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { EVENTS, on } from '../bridge/events';
import { start_recording, stop_current_recording } from './recording';

const request = signal<'start' | 'stop' | null>(null);

export function LinkRequest() {
  useEffect(
    () =>
      on(EVENTS.DEEPLINK_RECORD_REQUEST, (action) => {
        if (action === 'start' || action === 'stop') request.value = action;
      }),
    [],
  );
  const r = request.value;
  if (!r) return null;
  const act = () => {
    request.value = null;
    void (r === 'start' ? start_recording({ origin: 'deep_link' }) : stop_current_recording());
  };
  return (
    <div class="banner" role="alertdialog" aria-label="Recording request from a link">
      <span>{r === 'start' ? 'A link asks to start a recording.' : 'A link asks to stop the recording.'}</span>
      <button type="button" class="primary" onClick={act}>
        {r === 'start' ? 'Start recording' : 'Stop recording'}
      </button>
      <button type="button" class="secondary" onClick={() => (request.value = null)}>
        Ignore
      </button>
    </div>
  );
}
