// The recording place (#/recording): while none runs, the start with its microphone, its system audio (the
// default output followed unless one is chosen) and the meeting's name; while one runs, its elapsed time, the two
// levels, pause and resume, the rename and the live transcript; during the stop, the stop's progress; after it,
// what the stop said, then the meeting. A recording started elsewhere (tray, hot key, meeting offer, gateway) is
// shown here the same way: what is shown is the live session of the frame (`live`), which every start replaces,
// and the place reads the running recording back whenever it is shown.
import { signal, type Signal } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';
import { error_text } from '../../bridge/channel';
import {
  end_transcription_drain,
  get_active_audio_output,
  get_audio_devices,
  list_system_audio_devices,
  pause_recording,
  resume_recording,
  set_recording_meeting_name,
  start_audio_level_monitoring,
  stop_audio_level_monitoring,
  type ResolvedSpeakerLabels,
} from '../../bridge/commands';
import { get_recording_preferences, set_recording_preferences } from '../../bridge/settings';
import { recording_state, start_recording, stop_current_recording } from '../../app/recording';
import { navigate } from '../../app/routes';
import { useFocusWhenLost } from '../../components/focus';
import { format_duration as format_clock } from '../../components/format';
import { EVENTS, on } from '../../bridge/events';
import { begin_session, level_devices, live, rebuild_live, side_label, type LiveSession, type Line, type Side } from './live';
import { useLatest } from '../../components/use_latest';
import { TitleField } from '../../components/TitleField';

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
const keep_error = signal<string | null>(null);

// Forgets the start form's choices and the devices read (a fresh page).
export function reset_start_form(): void {
  devices.value = null;
  devices_error.value = null;
  mic_choice.value = '';
  system_choice.value = '';
  name_choice.value = '';
  start_error.value = null;
  place_error.value = null;
  keep_error.value = null;
}

async function read_devices(): Promise<void> {
  try {
    const [all, outputs, active] = await Promise.all([
      get_audio_devices(),
      list_system_audio_devices(),
      get_active_audio_output().catch(() => null),
    ]);
    const microphones = all.filter((d) => d.device_type === 'Input').map((d) => d.name);
    devices.value = { microphones, outputs, default_output: active?.device_name ?? null };
    devices_error.value = null;
    await preselect(microphones, outputs);
  } catch (error) {
    devices_error.value = `The audio devices could not be read: ${error_text(error)}`;
  }
}

// The devices picked last time start the form when they are there now; one that is gone leaves the system's
// default. A choice made on this page since is not overridden. Without the stored record the defaults stand.
async function preselect(microphones: string[], outputs: string[]): Promise<void> {
  const kept = await get_recording_preferences().catch(() => null);
  if (!kept) return;
  if (!mic_choice.value && kept.preferred_mic_device && microphones.includes(kept.preferred_mic_device)) {
    mic_choice.value = kept.preferred_mic_device;
  }
  if (!system_choice.value && kept.preferred_system_device && outputs.includes(kept.preferred_system_device)) {
    system_choice.value = kept.preferred_system_device;
  }
}

const PREFERRED = { mic: 'preferred_mic_device', system: 'preferred_system_device' } as const;

// A pick is kept for the next recordings: the stored record is read afresh and saved whole with the one device
// changed ("" is the default, stored as none).
async function keep_choice(side: keyof typeof PREFERRED, name: string): Promise<void> {
  keep_error.value = null;
  try {
    const record = await get_recording_preferences();
    await set_recording_preferences({ ...record, [PREFERRED[side]]: name || null });
  } catch (error) {
    keep_error.value = `The choice is used for this recording but was not kept for the next: ${error_text(error)}`;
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

// The devices whose levels are shown: the microphone and the output; either may be unknown.
function watched_devices(): { mic: string | null; system: string | null } {
  const d = devices.value;
  return {
    mic: mic_choice.value || d?.microphones[0] || null,
    system: system_choice.value || d?.default_output || null,
  };
}

async function start(): Promise<void> {
  start_error.value = null;
  // What the last recording's stop said is not this one's.
  begin_session();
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
  const session = live.value;
  const answer = await stop_current_recording();
  const id = session.meeting_id.value;
  if (answer?.outcome === 'stopped' && id) navigate({ place: 'meeting', id });
}

async function toggle_pause(paused: boolean): Promise<void> {
  place_error.value = null;
  try {
    if (paused) await resume_recording();
    else await pause_recording();
  } catch (error) {
    place_error.value = `${paused ? 'The recording did not resume' : 'The recording did not pause'}: ${error_text(error)}`;
  }
}

function StartForm() {
  const d = devices.value;
  const state = recording_state.value;
  return (
    <form
      class="card start-form"
      aria-label="The recording to start"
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
        onPick={(name) => void keep_choice('mic', name)}
      />
      <DeviceField
        label="System audio"
        choice={system_choice}
        default_label={d?.default_output ? `Default output (now ${d.default_output})` : 'Default output'}
        names={d?.outputs}
        onPick={(name) => void keep_choice('system', name)}
      />
      {keep_error.value && (
        <p class="error" role="alert">
          {keep_error.value}
        </p>
      )}
      <label class="field">
        <span>Meeting name</span>
        <TitleField
          class_name="meeting-name"
          value={name_choice.value}
          placeholder="Named from the date when left empty"
          on_input={(value) => (name_choice.value = value)}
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

function line_item(line: Line, labels: ResolvedSpeakerLabels | null): HTMLLIElement {
  const item = document.createElement('li');
  item.className = `line line-${line.side}`;
  item.dataset.side = line.side;
  const who = document.createElement('span');
  who.className = 'who';
  who.textContent = side_label(line.side, labels);
  const at = document.createElement('span');
  at.className = 'at muted';
  at.textContent = format_clock(line.at);
  const text = document.createElement('span');
  text.className = 'text';
  text.textContent = line.text;
  item.append(who, at, text);
  return item;
}

// The live transcript of one session: new lines are appended to the list as they come; what is shown is never
// drawn again unless the session changes, so a screen reader hears each line once. New names of the sides are
// written into the lines shown, which stay.
function LiveTranscript({ session }: { session: LiveSession }) {
  const list = useRef<HTMLOListElement>(null);
  const labels = session.labels.value;
  const labels_now = useLatest(() => labels);
  useEffect(() => {
    const element = list.current!;
    element.replaceChildren(...session.transcript_lines().map((line) => line_item(line, labels_now())));
    return session.on_line((line) => {
      element.append(line_item(line, labels_now()));
      element.lastElementChild?.scrollIntoView?.({ block: 'nearest' });
    });
  }, [session, labels_now]);
  useEffect(() => {
    for (const item of Array.from(list.current!.children) as HTMLElement[]) {
      const who = item.querySelector('.who');
      const named = side_label(item.dataset.side as Side, labels);
      if (who && who.textContent !== named) who.textContent = named;
    }
  }, [labels]);
  return (
    <section aria-labelledby="live-title">
      <h2 id="live-title">Live transcript</h2>
      <ol class="transcript" ref={list} aria-live="polite" aria-relevant="additions" aria-label="Live transcript" />
    </section>
  );
}

function MeetingName({ session }: { session: LiveSession }) {
  const editing = useRef<HTMLTextAreaElement>(null);
  const rename = async () => {
    const value = editing.current?.value.trim() ?? '';
    if (!value || value === session.title.value) return;
    try {
      await set_recording_meeting_name(value);
      session.title.value = value;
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
        <TitleField class_name="meeting-name" field_ref={editing} value={session.title.value ?? ''} on_blur={() => void rename()} />
      </label>
    </form>
  );
}

// While the stop waits for the live transcription to catch up, the user may end the wait: the stop goes on with
// what is transcribed, and the meeting keeps the rest as a gap in its transcript.
function EndWait() {
  const [asked, setAsked] = useState(false);
  const end = async () => {
    if (asked) return;
    setAsked(true);
    place_error.value = null;
    try {
      await end_transcription_drain();
    } catch (error) {
      setAsked(false);
      place_error.value = `The wait for the transcript did not end: ${error_text(error)}`;
    }
  };
  // Marked rather than disabled once asked, so that the focus of a person on keys stays on it.
  return (
    <button type="button" aria-disabled={asked} onClick={() => void end()}>
      {asked ? 'Ending the wait…' : 'Stop waiting, keep what is transcribed'}
    </button>
  );
}

function Running({ session }: { session: LiveSession }) {
  const stopping = recording_state.value === 'stopping';
  const paused = session.paused.value;
  const progress = session.stop_progress.value;
  const l = session.levels.value;
  const labels = session.labels.value;
  // Started by keys, the start form is gone with the focus: it goes on to the recording's own controls.
  const pause = useRef<HTMLButtonElement>(null);
  useFocusWhenLost(pause);
  return (
    <div class="running">
      <div class="status-row">
        <span class={`dot${paused ? ' paused' : ''}`} aria-hidden="true" />
        <span class="status" role="status">
          {stopping ? 'Stopping' : paused ? 'Paused' : 'Recording'}
        </span>
        <span class="elapsed" aria-label="Elapsed time">
          {format_clock(session.elapsed_seconds())}
        </span>
      </div>
      <MeetingName session={session} />
      <div class="meters">
        <Level label={side_label('mic', labels)} value={l.mic} />
        <Level label={side_label('system', labels)} value={l.system} />
      </div>
      {place_error.value && (
        <p class="error" role="alert">
          {place_error.value}
        </p>
      )}
      {stopping && progress ? (
        <>
          <div class="stop-progress" role="status" aria-label="Stop progress">
            <progress max={100} value={progress.progress} />
            <span>{progress.message}</span>
          </div>
          {progress.stage === 'processing_transcripts' && (
            <div class="actions">
              <EndWait />
            </div>
          )}
        </>
      ) : (
        <div class="actions">
          <button type="button" ref={pause} disabled={stopping} onClick={() => void toggle_pause(paused)}>
            {paused ? 'Resume' : 'Pause'}
          </button>
          <button type="button" class="primary danger" disabled={stopping} onClick={() => void stop()}>
            Stop recording
          </button>
        </div>
      )}
      <LiveTranscript session={session} />
    </div>
  );
}

export function RecordingPlace() {
  useEffect(() => {
    // A stop from the pill, the tray or the hot key ends here too: its meeting is opened.
    const stop = on(EVENTS.RECORDING_STOP_COMPLETE, () => {
      const id = live.value.meeting_id.value;
      if (id) navigate({ place: 'meeting', id });
    });
    void rebuild_live();
    void read_devices();
    return stop;
  }, []);
  const session = live.value;
  const state = recording_state.value;
  const running = state === 'recording' || state === 'stopping';
  // The levels are watched while the place shows a running recording, and no longer once it ends or is left.
  const device_list = devices.value;
  useEffect(() => {
    if (!running) return;
    const watched = watched_devices();
    const names = [watched.mic, watched.system].filter((n): n is string => !!n);
    if (names.length === 0) return;
    level_devices.value = watched;
    start_audio_level_monitoring(names).catch((error) => {
      place_error.value = `The levels could not be shown: ${error_text(error)}`;
    });
    return () => {
      void stop_audio_level_monitoring().catch(() => {});
    };
  }, [running, device_list]);
  const outcome = session.stop_outcome.value;
  return (
    <section class="place recording" aria-labelledby="place-title">
      <header class="place-header">
        <h1 id="place-title">Recording</h1>
      </header>
      {outcome.length > 0 && (
        <ul class="stop-outcome" role="status">
          {outcome.map((text) => (
            <li key={text}>{text}</li>
          ))}
        </ul>
      )}
      {running ? <Running session={session} /> : <StartForm />}
    </section>
  );
}

// One of the two sides a recording hears: "" is the system's default device.
function DeviceField(p: {
  label: string;
  choice: Signal<string>;
  default_label: string;
  names: string[] | undefined;
  onPick: (name: string) => void;
}) {
  return (
    <label class="field">
      <span>{p.label}</span>
      <select
        value={p.choice.value}
        onChange={(e) => {
          p.choice.value = (e.target as HTMLSelectElement).value;
          p.onPick(p.choice.value);
        }}
      >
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
