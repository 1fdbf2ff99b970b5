// Whether a recording runs, as the page knows it, and the page's start and stop. The tray, the meeting offers
// and the pill start and stop recordings too: the state follows the backend's events, not only the page's own
// calls. `meetings_changed` counts the ends of recordings, so the meetings list reads itself again.
import { signal } from '@preact/signals';
import {
  get_database_directory,
  is_recording,
  start_recording_with_devices_and_meeting,
  stop_recording,
  type StartRecordingArgs,
} from '../bridge/commands';
import { EVENTS, on } from '../bridge/events';
import { report_error } from './notices';

export type RecordingState = 'idle' | 'starting' | 'recording' | 'stopping';

export const recording_state = signal<RecordingState>('idle');
export const meetings_changed = signal(0);

export async function start_recording(args: StartRecordingArgs = {}): Promise<boolean> {
  if (recording_state.value !== 'idle') return false;
  recording_state.value = 'starting';
  try {
    await start_recording_with_devices_and_meeting({ intentAtMs: Date.now(), ...args });
    recording_state.value = 'recording';
    return true;
  } catch (error) {
    recording_state.value = 'idle';
    report_error('The recording did not start', error);
    return false;
  }
}

export async function stop_current_recording(): Promise<boolean> {
  if (recording_state.value !== 'recording') return false;
  recording_state.value = 'stopping';
  let stopped = false;
  try {
    // The stop makes the parent folder of this path if it is missing: the application-data folder is always there.
    const folder = await get_database_directory();
    await stop_recording(`${folder}/recording`);
    stopped = true;
  } catch (error) {
    report_error('The recording did not stop', error);
  }
  recording_state.value = 'idle';
  // A stop that failed may have left the recording running: the backend says whether it does.
  if (!stopped) await read_recording_state();
  meetings_changed.value += 1;
  return stopped;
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
      // An offer carries its meeting-end tracking generation; the tray's own item carries true.
      void start_recording(typeof payload === 'number' ? { detectionGeneration: payload } : {});
    }),
    on(EVENTS.RECORDING_STARTED, () => {
      if (recording_state.value === 'idle') recording_state.value = 'recording';
    }),
    on(EVENTS.RECORDING_STOP_COMPLETE, () => {
      if (recording_state.value !== 'stopping') recording_state.value = 'idle';
      meetings_changed.value += 1;
    }),
    on(EVENTS.MEETING_CREATED, () => {
      meetings_changed.value += 1;
    }),
  ];
  return () => stops.forEach((stop) => stop());
}
