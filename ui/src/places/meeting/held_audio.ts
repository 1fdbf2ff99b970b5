// The audio of a meeting stopped on a full disk, which the backend holds in memory until the disk has room
// ("audio_waiting_for_room"). The meeting page asks whether its meeting's audio waits when it opens and again at
// every event that may change it: the waiting notice, its withdrawal, the held save's failure ("audio_not_saved")
// and "recording-saved". While the audio waits there is nothing to recover, only to wait for; once it no longer
// waits (written, or its save given up) the page reads the meeting and its audio again.
import { useEffect, useState } from 'preact/hooks';
import { get_held_audio } from '../../bridge/commands';
import { EVENTS, on } from '../../bridge/events';
import { newest_wins } from '../../bridge/newest';
import { useLatest } from '../../components/use_latest';

export const AUDIO_WAITING_TEXT =
  'The audio of this meeting is waiting for room on the disk. It is saved as soon as it fits; keep Corvane open until then.';

const WAITING = 'audio_waiting_for_room';
const NOT_SAVED = 'audio_not_saved';

// Whether the audio of meeting `id` waits; `on_settled` runs when it stops waiting, with whether the page still
// shows that meeting.
export function useHeldAudio(id: string, on_settled: (live: () => boolean) => void): boolean {
  const [waiting, set_waiting] = useState(false);
  const settled = useLatest(on_settled);
  useEffect(() => {
    let live = true;
    let was_waiting = false;
    set_waiting(false);
    const reads = newest_wins();
    const read = () =>
      void reads.run(
        get_held_audio,
        (held) => {
          const now = held.some((h) => h.meeting_id === id);
          set_waiting(now);
          if (was_waiting && !now) settled(() => live);
          was_waiting = now;
        },
        // Unknown: the page shows the meeting as read (the frame says what it could not read of the held audio).
        () => {},
      );
    read();
    const stops = [
      on(EVENTS.RECORDING_NOTICE, (n) => {
        if (n.code === WAITING || n.code === NOT_SAVED) read();
      }),
      on(EVENTS.RECORDING_NOTICE_RETRACT, (n) => {
        if (n.code === WAITING) read();
      }),
      on(EVENTS.RECORDING_SAVED, read),
    ];
    return () => {
      live = false;
      reads.drop();
      stops.forEach((stop) => stop());
    };
  }, [id, settled]);
  return waiting;
}
