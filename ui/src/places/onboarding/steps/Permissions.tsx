// `permissions`: the microphone, the computer's sound and screen recording as the backend answers them here
// (the sound server decides; screen recording is not asked for on this system and always reads granted), a
// level test of the microphone and the output, and what to do when the sound server does not answer. The
// answers are kept in the record's `step_data.permissions`.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { error_text } from '../../../bridge/channel';
import {
  check_screen_recording_permission,
  check_system_audio_permissions,
  get_audio_devices,
  get_system_audio_permission,
  is_audio_level_monitoring,
  request_screen_recording_permission,
  start_audio_level_monitoring,
  stop_audio_level_monitoring,
  trigger_microphone_permission,
  trigger_system_audio_permission,
  type PermissionsRecord,
} from '../../../bridge/commands';
import { EVENTS, on, type AudioLevelUpdate } from '../../../bridge/events';
import { Continue, ErrorText, type StepProps } from './common';

type Answer = { state: string; note?: string };

const microphone = signal<Answer>({ state: 'not_determined' });
const system_audio = signal<Answer>({ state: 'not_determined' });
const screen = signal<Answer>({ state: 'not_determined' });
// True from the start, so the step cannot be left before its first check has answered.
const checking = signal(true);
const levels = signal<AudioLevelUpdate['levels']>([]);
const testing = signal(false);
const test_error = signal<string | null>(null);
const settings_error = signal<string | null>(null);

export async function check_permissions(): Promise<void> {
  checking.value = true;
  try {
    await trigger_microphone_permission().then(
      () => (microphone.value = { state: 'granted' }),
      (error) => (microphone.value = { state: 'denied', note: error_text(error) }),
    );
    const [devices, permission] = await Promise.all([
      check_system_audio_permissions().catch(() => false),
      get_system_audio_permission().catch(() => 'unknown' as const),
    ]);
    system_audio.value = {
      state: permission,
      note: devices ? undefined : 'The sound server did not list its devices.',
    };
    const screen_ok = await check_screen_recording_permission().catch(() => false);
    screen.value = {
      state: screen_ok ? 'granted' : 'unknown',
      note: 'Not asked for on this system: the answer is always granted.',
    };
  } finally {
    checking.value = false;
  }
}

async function ask_system_audio(): Promise<void> {
  try {
    await trigger_system_audio_permission();
  } catch (error) {
    system_audio.value = { state: 'denied', note: error_text(error) };
    return;
  }
  await check_permissions();
}

async function start_test(): Promise<void> {
  test_error.value = null;
  try {
    const devices = await get_audio_devices();
    const microphone = devices.find((d) => d.device_type === 'Input')?.name;
    const output = devices.find((d) => d.device_type === 'Output')?.name;
    tested.value = { microphone, output };
    const names = [microphone, output].filter((n): n is string => typeof n === 'string');
    if (names.length === 0) {
      test_error.value = 'The sound server lists no microphone and no output.';
      return;
    }
    levels.value = names.map((name) => ({
      device_name: name,
      device_type: 'input',
      rms_level: 0,
      peak_level: 0,
      is_active: false,
    }));
    await start_audio_level_monitoring(names);
    testing.value = true;
  } catch (error) {
    test_error.value = `The level test did not start: ${error_text(error)}`;
  }
}

async function stop_test(): Promise<void> {
  testing.value = false;
  await stop_audio_level_monitoring().catch((error) => (test_error.value = error_text(error)));
}

const STATE_WORDS: Record<string, string> = {
  granted: 'Granted',
  denied: 'Not granted',
  unknown: 'Unknown',
  not_determined: 'Not checked yet',
};

function Row({ name, answer, children }: { name: string; answer: Answer; children?: preact.ComponentChildren }) {
  return (
    <tr>
      <th scope="row">{name}</th>
      <td aria-label={`${name} permission`}>{STATE_WORDS[answer.state] ?? answer.state}</td>
      <td>
        {answer.note && <span class="muted">{answer.note}</span>} {children}
      </td>
    </tr>
  );
}

// The devices of the level test: the first microphone and the first output the sound server lists.
const tested = signal<{ microphone?: string; output?: string }>({});

function Meter({ device }: { device: AudioLevelUpdate['levels'][number] }) {
  const percent = Math.round(Math.min(1, Math.max(0, device.peak_level)) * 100);
  const role = device.device_name === tested.value.microphone ? 'Microphone' : 'Computer sound';
  return (
    <>
      <span>
        {role}: {device.device_name}
      </span>
      <div
        class="level"
        role="meter"
        aria-label={`Level of ${device.device_name}`}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={percent}
      >
        <div style={{ width: `${percent}%` }} />
      </div>
    </>
  );
}

export function permissions_record(): PermissionsRecord {
  return { microphone: microphone.value.state, systemAudio: system_audio.value.state, screenRecording: screen.value.state };
}

export function Permissions({ busy, next }: StepProps) {
  useEffect(() => {
    void check_permissions();
    // A test still running from before (the page was reloaded) shows its levels again.
    is_audio_level_monitoring().then(
      (running) => {
        if (running) testing.value = true;
      },
      () => {},
    );
    const stop = on(EVENTS.AUDIO_LEVELS, (update) => {
      if (testing.value && update && Array.isArray(update.levels)) levels.value = update.levels;
    });
    return () => {
      stop();
      // A test left running would go on emitting levels to a page that no longer shows them.
      if (testing.value) void stop_test();
    };
  }, []);
  const sound_missing = system_audio.value.state !== 'granted';
  return (
    <div class="step">
      <p>Corvane records your microphone and the sound this computer plays, so both sides of a call are heard.</p>
      <table class="models">
        <tbody>
          <Row name="Microphone" answer={microphone.value} />
          <Row name="System audio" answer={system_audio.value}>
            {sound_missing && (
              <button type="button" onClick={() => void ask_system_audio()} disabled={checking.value}>
                Ask again
              </button>
            )}
          </Row>
          <Row name="Screen recording" answer={screen.value} />
        </tbody>
      </table>
      <div class="actions">
        <button type="button" onClick={() => void check_permissions()} disabled={checking.value}>
          {checking.value ? 'Checking…' : 'Check again'}
        </button>
        {testing.value ? (
          <button type="button" onClick={() => void stop_test()}>
            Stop the level test
          </button>
        ) : (
          <button type="button" onClick={() => void start_test()}>
            Test the levels
          </button>
        )}
      </div>
      {testing.value && (
        <div class="meters" aria-label="Levels">
          {levels.value.map((d) => (
            <Meter key={d.device_name} device={d} />
          ))}
        </div>
      )}
      <ErrorText text={test_error.value} />
      {sound_missing && !checking.value && (
        <div class="card" role="note" aria-label="When the sound server does not answer">
          <p>
            Corvane hears the microphone and the computer's sound through the sound server (PulseAudio, or PipeWire
            with its PulseAudio service). When it does not answer, check that it runs (<code>pactl info</code> names
            the server), that an output device is chosen, and start it again (
            <code>systemctl --user restart pipewire-pulse</code> or <code>pulseaudio --start</code>). Then press
            "Check again".
          </p>
          <button
            type="button"
            onClick={() =>
              request_screen_recording_permission().then(
                () => (settings_error.value = null),
                (error) => (settings_error.value = error_text(error)),
              )
            }
          >
            Open the sound settings
          </button>
          <ErrorText text={settings_error.value} />
        </div>
      )}
      <Continue busy={busy || checking.value} onClick={() => void next({ permissions: permissions_record() })} />
    </div>
  );
}
