// The audio of a meeting stopped on a full disk, which the backend holds in memory until the disk has room
// ("audio_waiting_for_room"). The meeting page asks whether its meeting's audio waits when it opens and again at
// every event that may change it: the waiting notice, its withdrawal, the held save's failure ("audio_not_saved")
// and "recording-saved". While the audio waits there is nothing to recover, only to wait for. Each of these events
// whose read no longer lists the meeting (or fails), and the answer that first stops listing it, hand the page
// `on_settled`: the row may have been finished meanwhile, so the page reads the meeting and its audio again until
// its row is no longer 'interrupted'. One such answer is not enough: the withdrawal may come before the row is
// marked, while the page's first read is still out, or after that read failed.
import { useEffect, useState } from 'preact/hooks';
import { get_held_audio } from '../../bridge/commands';
import { EVENTS, on } from '../../bridge/events';
import { newest_wins } from '../../bridge/newest';
import { useLatest } from '../../components/use_latest';

export const AUDIO_WAITING_TEXT =
  'The audio of this meeting is waiting for room on the disk. It is saved as soon as it fits; keep Corvane open until then.';

const WAITING = 'audio_waiting_for_room';
const NOT_SAVED = 'audio_not_saved';

// Whether the audio of meeting `id` waits; `on_settled` runs whenever it may have stopped waiting (see above), with
// whether the page still shows that meeting.
export function useHeldAudio(id: string, on_settled: (live: () => boolean) => void): boolean {
  const [waiting, set_waiting] = useState(false);
  const settled = useLatest(on_settled);
  useEffect(() => {
    let live = true;
    let was_waiting = false;
    set_waiting(false);
    const reads = newest_wins();
    // `from_event`: asked by one of the held audio's events rather than by the page's opening.
    const read = (from_event: boolean) =>
      void reads.run(
        get_held_audio,
        (held) => {
          const now = held.some((h) => h.meeting_id === id);
          set_waiting(now);
          if (!now && (was_waiting || from_event)) settled(() => live);
          was_waiting = now;
        },
        // Unknown: the page shows the meeting as read (the frame says what it could not read of the held audio),
        // and after an event reads it again, as the event may have finished it.
        () => {
          if (from_event) settled(() => live);
        },
      );
    read(false);
    const stops = [
      on(EVENTS.RECORDING_NOTICE, (n) => {
        if (n.code === WAITING || n.code === NOT_SAVED) read(true);
      }),
      on(EVENTS.RECORDING_NOTICE_RETRACT, (n) => {
        if (n.code === WAITING) read(true);
      }),
      on(EVENTS.RECORDING_SAVED, () => read(true)),
    ];
    return () => {
      live = false;
      reads.drop();
      stops.forEach((stop) => stop());
    };
  }, [id, settled]);
  return waiting;
}
