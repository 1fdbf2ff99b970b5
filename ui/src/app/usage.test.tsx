// The usage events at their moments: each row shows a place, does what a person does there (or what the backend
// says), and names the command the channel must then see with its arguments.
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { App } from './App';
import { reset_launch_for_tests } from './launch';
import { recording_state } from './recording';
import { route } from './routes';
import { follow_usage } from './usage';
import { install_scripted, type ScriptedChannel } from '../test/scripted_channel';
import { FRAME_ANSWERS } from './frame.fixture';
import { recording_started, recording_stopped } from '../places/recording/recording.fixture';
import { choose_analytics } from './analytics_consent';
import { Summary } from '../places/meeting/summary/Summary';
import { summary_record } from '../places/meeting/summary/summary.fixture';
import { RecordForm } from '../places/settings/sections/common';
import type { Json } from '../bridge/settings';

// Every usage command answers as the backend does while analytics is on.
const USAGE = {
  track_feature_used: null,
  track_settings_changed: null,
  track_model_changed: null,
  track_summary_generation_started: null,
  track_summary_generation_completed: null,
  track_summary_regenerated: null,
  track_recording_started: null,
  track_recording_stopped: null,
  track_meeting_started: null,
  track_meeting_deleted: null,
  track_user_first_launch: true,
  track_daily_active_user: true,
};

function frame(script: Record<string, unknown> = {}): ScriptedChannel {
  const channel = install_scripted({
    ...USAGE,
    ...FRAME_ANSWERS,
    api_get_meeting: () => new Promise(() => {}),
    get_resolved_speaker_labels: () => new Promise(() => {}),
    ...script,
  });
  render(<App />);
  return channel;
}

// The frame once it follows the recording (its places' followers start after the launch).
async function frame_following(): Promise<ScriptedChannel> {
  const channel = frame();
  await waitFor(() => expect(channel.called('is_recording')).toHaveLength(1));
  return channel;
}

const MODEL = {
  provider: 'openai', model: 'gpt-4o-mini', whisperModel: 'large-v3', apiKey: null, ollamaEndpoint: null,
  customOpenAIEndpoint: null, customOpenAIModel: null,
};

function summary(existing: string | null): ScriptedChannel {
  const channel = install_scripted({
    ...USAGE,
    api_get_summary: summary_record(existing ? { status: 'completed', data: { markdown: existing } } : {}),
    api_list_templates: [{ id: 'standard_meeting', name: 'Standard meeting', description: '', is_builtin: true, is_recommended: true }],
    api_get_model_config: MODEL,
    get_openai_models: [{ id: 'gpt-4o-mini' }, { id: 'gpt-4o' }],
    api_save_model_config: { status: 'success' },
    is_builtin_summary_generating_command: false,
    api_process_transcript: { message: 'started' },
  });
  render(<Summary meeting_id="m1" transcript_text={() => 'Ann: hello'} />);
  return channel;
}

// Without the frame, its follower of the summaries' ends runs alone.
let following: (() => void)[] = [];

async function generate(existing: string | null): Promise<ScriptedChannel> {
  const channel = summary(existing);
  following.push(follow_usage());
  fireEvent.click(await screen.findByRole('button', { name: /Generate summary|Generate again/ }));
  await waitFor(() => expect(channel.called('track_summary_generation_started')).toHaveLength(1));
  return channel;
}

// The events every stop raises at its end, the window's own stop too, in the stop's order.
function stop(channel: ScriptedChannel, meeting_id: string): void {
  channel.emit('recording-transcript-incomplete', { meetingId: meeting_id, incompleteChunks: 0 });
  channel.emit('recording-stopped', recording_stopped('saved'));
}

type Row = [string, () => Promise<ScriptedChannel>, string, Record<string, unknown>];

const ROWS: Row[] = [
  ['the first launch', async () => frame({ check_first_launch: true, get_onboarding_status: null }), 'track_user_first_launch', {}],
  ["a day's first use", async () => frame(), 'track_daily_active_user', {}],
  ['a recording started, wherever', async () => {
    const channel = await frame_following();
    channel.emit('recording-started', recording_started('m7'));
    return channel;
  }, 'track_recording_started', { meetingId: 'm7' }],
  ["a recording's meeting started", async () => {
    const channel = await frame_following();
    channel.emit('recording-started', recording_started('m7'));
    return channel;
  }, 'track_meeting_started', { meetingId: 'm7' }],
  ['a recording stopped, wherever', async () => {
    const channel = await frame_following();
    channel.emit('recording-started', recording_started('m7'));
    stop(channel, 'm7');
    return channel;
  }, 'track_recording_stopped', { meetingId: 'm7', durationSeconds: 0 }],
  ['a summary started', () => generate(null), 'track_summary_generation_started',
    { modelProvider: 'openai', modelName: 'gpt-4o-mini', transcriptLength: 10 }],
  ['a summary made again', () => generate('# Notes'), 'track_summary_regenerated', { modelProvider: 'openai', modelName: 'gpt-4o-mini' }],
  ['a summary finished', async () => {
    const channel = await generate(null);
    channel.emit('summary-completed', { meetingId: 'm1' });
    return channel;
  }, 'track_summary_generation_completed', { modelProvider: 'openai', modelName: 'gpt-4o-mini', success: true, durationSeconds: 0 }],
  ['a summary failed', async () => {
    const channel = await generate(null);
    channel.emit('summary-failed', { meetingId: 'm1', failureReason: 'no_api_key' });
    return channel;
  }, 'track_summary_generation_completed',
  { modelProvider: 'openai', modelName: 'gpt-4o-mini', success: false, durationSeconds: 0, errorCode: 'no_api_key' }],
  ['a summary model picked', async () => {
    const channel = summary(null);
    await screen.findByRole('option', { name: 'gpt-4o' });
    fireEvent.change(screen.getByRole('combobox', { name: 'Model' }), { target: { value: 'gpt-4o' } });
    return channel;
  }, 'track_model_changed', { oldProvider: 'openai', oldModel: 'gpt-4o-mini', newProvider: 'openai', newModel: 'gpt-4o' }],
  ['a setting saved', async () => {
    const channel = install_scripted({ ...USAGE });
    // The form reads its record back after a save: the event carries what is stored.
    let stored: Json = { show_sound: true, folder: '/home/u' };
    render(
      <RecordForm title="Options" read={async () => ({ ...stored })} save={async (record) => { stored = record; return null; }}
        labels={{ show_sound: 'Play a sound', folder: 'Folder' }} />,
    );
    fireEvent.click(await screen.findByLabelText('Play a sound'));
    return channel;
  }, 'track_settings_changed', { settingType: 'show_sound', newValue: 'false' }],
];

beforeEach(() => {
  reset_launch_for_tests();
  recording_state.value = 'idle';
  route.value = { place: 'meetings' };
  window.localStorage.clear();
});
afterEach(() => {
  following.forEach((stop) => stop());
  following = [];
  window.localStorage.clear();
});

describe('the usage events', () => {
  it.each(ROWS.map(([moment, run, command, args]) => [moment, command, run, args] as const))('%s sends %s', async (_moment, command, run, args) => {
    const channel = await run();
    await waitFor(() => expect(channel.called(command)).toEqual([args]));
  });

  it('counts each recording stopped once, whichever way it ended', async () => {
    const channel = await frame_following();
    channel.emit('recording-started', recording_started('m7'));
    stop(channel, 'm7');
    channel.emit('recording-stopped', recording_stopped('saved'));
    channel.emit('recording-stop-complete', true); // the tray's and the pill's stops say this too
    channel.emit('recording-started', recording_started('m8'));
    stop(channel, 'm8');
    await waitFor(() => expect(channel.called('track_recording_stopped').map((a) => a.meetingId)).toEqual(['m7', 'm8']));
  });

  it('keeps the first launch owed while analytics is off, and sends it once the service takes it', async () => {
    // The backend takes an event only while analytics is on, and analytics starts every run off.
    let on = false;
    const analytics = {
      track_user_first_launch: () => on,
      track_daily_active_user: () => on,
      init_analytics: () => {
        on = true;
        return null;
      },
      identify_user: null,
      track_analytics_enabled: null,
    };
    const launch = async (first: boolean) => {
      cleanup();
      reset_launch_for_tests();
      on = false;
      const channel = frame({ ...analytics, check_first_launch: first, ...(first ? { get_onboarding_status: null } : {}) });
      await waitFor(() => expect(channel.called('track_daily_active_user')).toHaveLength(1));
      return channel;
    };
    let channel = await launch(true);
    expect(channel.called('track_user_first_launch')).toHaveLength(1);
    channel = await launch(false);
    expect(channel.called('track_user_first_launch')).toHaveLength(1);
    await choose_analytics(true);
    await waitFor(() => expect(channel.called('track_user_first_launch')).toHaveLength(2));
    await waitFor(() => expect(window.localStorage.getItem('corvane.analytics.first_launch')).toBeNull());
    await choose_analytics(true);
    channel = await launch(false);
    expect(channel.called('track_user_first_launch')).toHaveLength(0);
  });

  it("sends the day's use until the service took it that day, then not again", async () => {
    let delivered = false;
    const channel = frame({ track_daily_active_user: () => delivered });
    await waitFor(() => expect(channel.called('track_daily_active_user')).toHaveLength(1));
    delivered = true;
    channel.emit('recording-started', recording_started('m1'));
    await waitFor(() => expect(channel.called('track_daily_active_user')).toHaveLength(2));
    await waitFor(() => expect(window.localStorage.getItem('corvane.analytics.day')).toBe(new Date().toISOString().slice(0, 10)));
    channel.emit('recording-started', recording_started('m2'));
    await waitFor(() => expect(channel.called('track_recording_started')).toHaveLength(2));
    expect(channel.called('track_daily_active_user')).toHaveLength(2);
  });
});
