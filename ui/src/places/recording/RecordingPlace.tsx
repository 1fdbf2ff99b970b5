// The recording place (#/recording): while none runs, the start with its microphone, its system audio (the
// default output followed unless one is chosen) and the meeting's name; while one runs, its elapsed time, the two
// levels, pause and resume, the rename and the live transcript; during the stop, the stop's progress; after it,
// what the stop said, then the meeting. A recording started elsewhere (tray, hot key, meeting offer, gateway) is
// shown here the same way: the place reads the running recording back whenever it is shown.
import { signal, type Signal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import { error_text } from '../../bridge/channel';
import {
  get_active_audio_output,
  get_audio_devices,
  list_system_audio_devices,
  pause_recording,
  resume_recording,
  set_recording_meeting_name,
  start_audio_level_monitoring,
  stop_audio_level_monitoring,
} from '../../bridge/commands';
import { recording_state, start_recording, stop_current_recording } from '../../app/recording';
import { navigate } from '../../app/routes';
import { format_duration as format_clock } from '../../components/format';
import { EVENTS, on } from '../../bridge/events';
import {
  elapsed_seconds,
  follow_live,
  levels,
  meeting_id,
  meeting_name,
  on_line,
  paused,
  rebuild_live,
  reset_live,
  stop_outcome,
  stop_progress,
  transcript_lines,
  type Line,
} from './live';

interface Devices {
  microphones: string[];
  outputs: string[];
  default_output: string | null;
}

const devices = signal<Devices | null>(null);
const devices_error = signal<string | null>(null);
const mic_choice = signal('');
const system_choice = signal('');
const name_choice = signal('');
const start_error = signal<string | null>(null);
const place_error = signal<string | null>(null);

async function read_devices(): Promise<void> {
  try {
    const [all, outputs, active] = await Promise.all([
      get_audio_devices(),
      list_system_audio_devices(),
      get_active_audio_output().catch(() => null),
    ]);
    devices.value = {
      microphones: all.filter((d) => d.device_type === 'Input').map((d) => d.name),
      outputs,
      default_output: active?.device_name ?? null,
    };
    devices_error.value = null;
  } catch (error) {
    devices_error.value = `The audio devices could not be read: ${error_text(error)}`;
  }
}

// What the user can do about a refused start, for the refusals that have a remedy.
export function start_advice(reason: string): string | null {
  if (/audio import is in progress|retranscription is in progress/i.test(reason)) {
    return 'Wait until it has finished, or cancel it in Jobs, then start again.';
  }
  if (/model/i.test(reason)) return 'Choose or download a speech model in Settings > Transcription.';
  if (/not ready|loading|initiali[sz]ing/i.test(reason)) return 'Wait a moment until it is ready, then start again.';
  if (/Microphone access required/i.test(reason)) {
    return 'Check that a microphone is connected and that the sound server lets Corvane use it.';
  }
  return null;
}

// The devices whose levels are shown, in the order the meter answers them: the microphone, then the output.
function watched_devices(): string[] {
  const d = devices.value;
  const mic = mic_choice.value || d?.microphones[0];
  const system = system_choice.value || d?.default_output;
  return [mic, system].filter((n): n is string => !!n);
}

async function start(): Promise<void> {
  start_error.value = null;
  reset_live();
  const name = name_choice.value.trim();
  await start_recording(
    {
      micDeviceName: mic_choice.value || null,
      systemDeviceName: system_choice.value || null,
      meetingName: name || null,
      origin: 'sidebar',
    },
    (error) => {
      const reason = error_text(error);
      const advice = start_advice(reason);
      start_error.value = `The recording did not start: ${reason}${advice ? ` ${advice}` : ''}`;
    },
  );
}

async function stop(): Promise<void> {
  place_error.value = null;
  const id = meeting_id.value;
  const answer = await stop_current_recording();
  if (answer?.outcome === 'stopped' && (meeting_id.value ?? id)) {
    navigate({ place: 'meeting', id: (meeting_id.value ?? id) as string });
  }
}

async function toggle_pause(): Promise<void> {
  place_error.value = null;
  try {
    if (paused.value) await resume_recording();
    else await pause_recording();
  } catch (error) {
    place_error.value = `${paused.value ? 'The recording did not resume' : 'The recording did not pause'}: ${error_text(error)}`;
  }
}

function StartForm() {
  const d = devices.value;
  const state = recording_state.value;
  return (
    <form
      class="card start-form"
      onSubmit={(event) => {
        event.preventDefault();
        void start();
      }}
    >
      {devices_error.value && (
        <p class="error" role="alert">
          {devices_error.value}
        </p>
      )}
      <DeviceField
        label="Microphone"
        choice={mic_choice}
        default_label="Default microphone"
        names={d?.microphones}
      />
      <DeviceField
        label="System audio"
        choice={system_choice}
        default_label={d?.default_output ? `Default output (now ${d.default_output})` : 'Default output'}
        names={d?.outputs}
      />
      <label class="field">
        <span>Meeting name</span>
        <input
          type="text"
          value={name_choice.value}
          placeholder="Named from the date when left empty"
          onInput={(e) => (name_choice.value = (e.target as HTMLInputElement).value)}
        />
      </label>
      {start_error.value && (
        <p class="error" role="alert">
          {start_error.value}
        </p>
      )}
      <div class="actions">
        <button type="submit" class="primary" disabled={state !== 'idle'}>
          {state === 'starting' ? 'Starting…' : 'Start recording'}
        </button>
        {state === 'starting' && (
          <button type="button" class="danger" onClick={() => void stop()}>
            Stop recording
          </button>
        )}
      </div>
    </form>
  );
}

function Level({ label, value }: { label: string; value: number }) {
  const percent = Math.round(value * 100);
  return (
    <>
      <span>{label}</span>
      <div class="level" role="meter" aria-label={`${label} level`} aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
        <div style={{ width: `${percent}%` }} />
      </div>
    </>
  );
}

const SIDE_LABEL: Record<Line['side'], string> = { mic: 'You', system: 'Others', unknown: '' };

function line_item(line: Line): HTMLLIElement {
  const item = document.createElement('li');
  item.className = `line line-${line.side}`;
  item.dataset.side = line.side;
  const who = document.createElement('span');
  who.className = 'who';
  who.textContent = SIDE_LABEL[line.side];
  const at = document.createElement('span');
  at.className = 'at muted';
  at.textContent = format_clock(line.at);
  const text = document.createElement('span');
  text.className = 'text';
  text.textContent = line.text;
  item.append(who, at, text);
  return item;
}

// The live transcript: new lines are appended to the list as they come; what is shown is never drawn again.
function LiveTranscript() {
  const list = useRef<HTMLOListElement>(null);
  useEffect(() => {
    const element = list.current!;
    element.replaceChildren(...transcript_lines().map(line_item));
    return on_line((line) => {
      element.append(line_item(line));
      element.lastElementChild?.scrollIntoView?.({ block: 'nearest' });
    });
  }, []);
  return (
    <section aria-labelledby="live-title">
      <h2 id="live-title">Live transcript</h2>
      <ol class="transcript" ref={list} aria-live="polite" aria-relevant="additions" aria-label="Live transcript" />
    </section>
  );
}

function MeetingName() {
  const editing = useRef<HTMLInputElement>(null);
  const rename = async () => {
    const value = editing.current?.value.trim() ?? '';
    if (!value || value === meeting_name.value) return;
    try {
      await set_recording_meeting_name(value);
      meeting_name.value = value;
    } catch (error) {
      place_error.value = `The meeting was not renamed: ${error_text(error)}`;
    }
  };
  return (
    <form
      class="rename"
      onSubmit={(event) => {
        event.preventDefault();
        void rename();
      }}
    >
      <label class="field">
        <span>Meeting name</span>
        <input type="text" ref={editing} value={meeting_name.value ?? ''} onBlur={() => void rename()} />
      </label>
    </form>
  );
}

function Running() {
  const state = recording_state.value;
  const stopping = state === 'stopping' || stop_progress.value !== null;
  const l = levels.value;
  return (
    <div class="running">
      <div class="status-row">
        <span class={`dot${paused.value ? ' paused' : ''}`} aria-hidden="true" />
        <span class="status" role="status">
          {stopping ? 'Stopping' : paused.value ? 'Paused' : 'Recording'}
        </span>
        <span class="elapsed" aria-label="Elapsed time">
          {format_clock(elapsed_seconds())}
        </span>
      </div>
      <MeetingName />
      <div class="meters">
        <Level label="Microphone" value={l.mic} />
        <Level label="System audio" value={l.system} />
      </div>
      {place_error.value && (
        <p class="error" role="alert">
          {place_error.value}
        </p>
      )}
      {stop_progress.value ? (
        <div class="stop-progress" role="status" aria-label="Stop progress">
          <progress max={100} value={stop_progress.value.progress} />
          <span>{stop_progress.value.message}</span>
        </div>
      ) : (
        <div class="actions">
          <button type="button" disabled={stopping} onClick={() => void toggle_pause()}>
            {paused.value ? 'Resume' : 'Pause'}
          </button>
          <button type="button" class="primary danger" disabled={stopping} onClick={() => void stop()}>
            Stop recording
          </button>
        </div>
      )}
      <LiveTranscript />
    </div>
  );
}

export function RecordingPlace() {
  useEffect(() => {
    const stops = [
      follow_live(),
      // A stop from the pill, the tray or the hot key ends here too: its meeting is opened.
      on(EVENTS.RECORDING_STOP_COMPLETE, () => {
        if (meeting_id.value) navigate({ place: 'meeting', id: meeting_id.value });
      }),
    ];
    void rebuild_live();
    void read_devices();
    return () => stops.forEach((stop) => stop());
  }, []);
  const state = recording_state.value;
  const running = state === 'recording' || state === 'stopping';
  // The levels are watched while the place shows a running recording, and no longer once it ends or is left.
  useEffect(() => {
    if (!running) return;
    const names = watched_devices();
    if (names.length === 0) return;
    start_audio_level_monitoring(names).catch((error) => {
      place_error.value = `The levels could not be shown: ${error_text(error)}`;
    });
    return () => {
      void stop_audio_level_monitoring().catch(() => {});
    };
  }, [running, devices.value]);
  return (
    <section class="place recording" aria-labelledby="place-title">
      <header class="place-header">
        <h1 id="place-title">Recording</h1>
      </header>
      {stop_outcome.value.length > 0 && (
        <ul class="stop-outcome" role="status">
          {stop_outcome.value.map((text) => (
            <li key={text}>{text}</li>
          ))}
        </ul>
      )}
      {running ? <Running /> : <StartForm />}
    </section>
  );
}

// One of the two sides a recording hears: "" is the system's default device.
function DeviceField(p: { label: string; choice: Signal<string>; default_label: string; names: string[] | undefined }) {
  return (
    <label class="field">
      <span>{p.label}</span>
      <select value={p.choice.value} onChange={(e) => (p.choice.value = (e.target as HTMLSelectElement).value)}>
        <option value="">{p.default_label}</option>
        {p.names?.map((name) => (
          <option key={name} value={name}>
            {name}
          </option>
        ))}
      </select>
    </label>
  );
}
