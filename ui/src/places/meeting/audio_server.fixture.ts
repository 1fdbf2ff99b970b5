import type { EventPayloads } from '../../bridge/generated/bridge';
import type { ScriptedChannel } from '../../test/scripted_channel';

export const SERVING: EventPayloads['audio-server-state'] = { serving: true, port: 9876 };
export const PORT_TAKEN: EventPayloads['audio-server-state'] = {
  serving: false,
  port: 9876,
  portInUse: true,
  error: 'Failed to bind audio server to 127.0.0.1:9876: Address already in use',
};

// The start of the audio server as the backend answers it: null at once, then its state once the bind settled.
export function audio_server_start(channel: () => ScriptedChannel, state = SERVING) {
  return () => {
    setTimeout(() => channel().emit('audio-server-state', state));
    return null;
  };
}
