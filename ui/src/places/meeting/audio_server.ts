// Whether the local audio server serves this window. Its start answers at once, before the bind has settled; the
// backend then sends "audio-server-state". The page waits for that state before it hands a recording's path and
// the run's token to the port, so nothing goes to a port that another program holds.
import { error_text } from '../../bridge/channel';
import { start_audio_streaming_server } from '../../bridge/commands';
import { EVENTS, on } from '../../bridge/events';
import type { EventPayloads } from '../../bridge/generated/bridge';

// How long the state may take after the start's answer (a bind takes milliseconds).
export const AUDIO_SERVER_STATE_WAIT_MS = 10_000;

type State = EventPayloads['audio-server-state'];

// Null while the server serves; otherwise the words that say why the audio cannot be played.
export async function audio_server_problem(): Promise<string | null> {
  let stop = () => {};
  let timer: ReturnType<typeof setTimeout> | undefined;
  const settled = new Promise<State | null>((resolve) => {
    timer = setTimeout(() => resolve(null), AUDIO_SERVER_STATE_WAIT_MS);
    stop = on(EVENTS.AUDIO_SERVER_STATE, resolve);
  });
  try {
    await start_audio_streaming_server();
    const state = await settled;
    if (!state) return 'The audio cannot be played: the audio server did not say whether it started.';
    if (state.serving) return null;
    if (state.portInUse) {
      return `The audio cannot be played: the program's audio port, ${state.port}, is in use by another program. Close that program, then open the meeting again.`;
    }
    return `The audio cannot be played: the audio server did not start (${state.error ?? 'no reason given'}).`;
  } catch (error) {
    return `The audio server did not start: ${error_text(error)}`;
  } finally {
    clearTimeout(timer);
    stop();
  }
}
