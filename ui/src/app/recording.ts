// Whether a recording runs, as the page knows it, and the page's start and stop. The tray, the meeting offers
// and the pill start and stop recordings too: the state follows the backend's events, not only the page's own
// calls. `meetings_changed` counts the ends of recordings, so the meetings list reads itself again.
import { signal } from '@preact/signals';
import {
  get_database_directory,
  get_pill_enabled,
  is_recording,
  show_recording_overlay,
  start_recording_with_devices_and_meeting,
  stop_recording,
  type StartRecordingArgs,
  type StopAnswer,
} from '../bridge/commands';
import { EVENTS, on } from '../bridge/events';
import { report_error, show_notice } from './notices';
import { navigate } from './routes';

export type RecordingState = 'idle' | 'starting' | 'recording' | 'stopping';

export const recording_state = signal<RecordingState>('idle');
export const meetings_changed = signal(0);

// A refused start goes to `report` (default: the notice area) in the backend's words.
export async function start_recording(
  args: StartRecordingArgs = {},
  report: (error: unknown) => void = (error) => report_error('The recording did not start', error),
): Promise<boolean> {
  if (recording_state.value !== 'idle') return false;
  recording_state.value = 'starting';
  try {
    await start_recording_with_devices_and_meeting({ intentAtMs: Date.now(), ...args });
    recording_state.value = 'recording';
    void show_pill();
    return true;
  } catch (error) {
    recording_state.value = 'idle';
    report(error);
    return false;
  }
}

// The floating pill of a start made here, when the user keeps it switched on (the hot key shows its own).
async function show_pill(): Promise<void> {
  try {
    if (await get_pill_enabled()) await show_recording_overlay();
  } catch (error) {
    report_error('The recording pill could not be shown', error);
  }
}

// The page's own stops under way: they end the stopping state themselves once the stop has answered.
let own_stops = 0;

export const START_IN_PROGRESS_TEXT = 'The recording is still starting. Stop it again once it runs.';

// The stop's answer, or null when it failed (reported) or there was nothing to ask. A stop while the start is
// still running is refused by the backend ("start_in_progress"): the start goes on, and the page says so.
export async function stop_current_recording(): Promise<StopAnswer | null> {
  const before = recording_state.value;
  if (before !== 'recording' && before !== 'starting') return null;
  recording_state.value = 'stopping';
  own_stops += 1;
  let answer: StopAnswer | null = null;
  try {
    // The stop makes the parent folder of this path if it is missing: the application-data folder is always there.
    const folder = await get_database_directory();
    answer = await stop_recording(`${folder}/recording`);
  } catch (error) {
    report_error('The recording did not stop', error);
  } finally {
    own_stops -= 1;
  }
  if (answer?.outcome === 'no_op' && answer.reason === 'start_in_progress') {
    show_notice('info', START_IN_PROGRESS_TEXT, 'stop-during-start');
    if (recording_state.value === 'stopping') recording_state.value = before;
    return answer;
  }
  recording_state.value = 'idle';
  // A stop that failed may have left the recording running: the backend says whether it does.
  if (!answer) await read_recording_state();
  meetings_changed.value += 1;
  return answer;
}

export async function read_recording_state(): Promise<void> {
  try {
    if (await is_recording()) recording_state.value = 'recording';
  } catch (error) {
    report_error('Whether a recording runs could not be read', error);
  }
}

// The starts and stops that come from elsewhere (tray, meeting offers, pill).
export function follow_recording_events(): () => void {
  const stops = [
    on(EVENTS.TRAY_START_RECORDING, (payload) => {
      // An offer carries its meeting-end tracking generation; the tray's own item carries true. Either way the
      // recording is followed in its own place.
      navigate({ place: 'recording' });
      void start_recording(typeof payload === 'number' ? { detectionGeneration: payload } : {});
    }),
    // The tray stops the recording itself and says so first: the recording is stopping, as after the page's own stop.
    on(EVENTS.TRAY_STOP_RECORDING, () => {
      if (recording_state.value === 'recording' || recording_state.value === 'starting') {
        recording_state.value = 'stopping';
      }
    }),
    on(EVENTS.RECORDING_STARTED, () => {
      if (recording_state.value === 'idle') recording_state.value = 'recording';
    }),
    on(EVENTS.RECORDING_STOP_COMPLETE, () => {
      if (own_stops === 0) recording_state.value = 'idle';
      meetings_changed.value += 1;
    }),
    on(EVENTS.MEETING_CREATED, () => {
      meetings_changed.value += 1;
    }),
  ];
  return () => stops.forEach((stop) => stop());
}
