// A corvanezyle: link that asks to start or stop a recording: the backend never acts on it itself, the page asks
// the user and then uses its ordinary start and stop.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { EVENTS, on } from '../bridge/events';
import { Confirm } from '../components/Dialog';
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
  // The safe answer has the focus: a link cannot start or stop a recording by an Enter meant for something else.
  return (
    <Confirm
      title="Recording request from a link"
      act={r === 'start' ? 'Start recording' : 'Stop recording'}
      keep="Ignore"
      on_act={act}
      on_keep={() => (request.value = null)}
    >
      <p>{r === 'start' ? 'A link asks to start a recording.' : 'A link asks to stop the recording.'}</p>
    </Confirm>
  );
}
