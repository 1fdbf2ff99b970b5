// A corvanezyle: link that asks to start or stop a recording: the backend never acts on it itself, the page asks
// the user and then uses its ordinary start and stop.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { EVENTS, on } from '../bridge/events';
import { Confirm } from '../components/Dialog';
import { start_recording, stop_current_recording } from './recording';

export const link_request = signal<'start' | 'stop' | null>(null);

// The page follows the requests for its whole life, so that one still reaches the question after the
// question failed to draw; the question follows them as well, wherever else it is drawn. A request set twice is
// the same request.
export const follow_link_requests = () =>
  on(EVENTS.DEEPLINK_RECORD_REQUEST, (action) => {
    if (action === 'start' || action === 'stop') link_request.value = action;
  });

export function LinkRequest() {
  useEffect(follow_link_requests, []);
  const r = link_request.value;
  if (!r) return null;
  const act = () => {
    link_request.value = null;
    void (r === 'start' ? start_recording({ origin: 'deep_link' }) : stop_current_recording());
  };
  // The safe answer has the focus: a link cannot start or stop a recording by an Enter meant for something else.
  return (
    <Confirm
      title="Recording request from a link"
      act={r === 'start' ? 'Start recording' : 'Stop recording'}
      keep="Ignore"
      on_act={act}
      on_keep={() => (link_request.value = null)}
    >
      <p>{r === 'start' ? 'A link asks to start a recording.' : 'A link asks to stop the recording.'}</p>
    </Confirm>
  );
}
