import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { App } from '../../app/App';
import { phase, reset_launch_for_tests } from '../../app/launch';
import type { OnboardingStatus } from '../../bridge/commands';
import { install_scripted, fail, type ScriptedChannel } from '../../test/scripted_channel';
import { fresh_status } from './walk';
import { a11y_faults } from '../../test/axe';

function at_step(step: number, extra: Partial<OnboardingStatus> = {}): OnboardingStatus {
  return { ...fresh_status(), current_step: step, ...extra };
}

// A backend where every step's commands answer as on a working machine.
function backend(status: OnboardingStatus | null, script: Record<string, unknown> = {}): ScriptedChannel {
  return install_scripted({
    check_first_launch: false,
    get_onboarding_status: status,
    save_onboarding_status_cmd: null,
    complete_onboarding: null,
    update_tray_for_onboarding: null,
    get_language_preference: 'auto',
    set_language_preference: null,
    trigger_microphone_permission: null,
    check_system_audio_permissions_command: true,
    get_system_audio_permission: 'granted',
    check_screen_recording_permission_command: true,
    is_audio_level_monitoring: false,
    get_ollama_models: fail('Request timed out after 5 seconds. Please check if the Ollama server is running.'),
    parakeet_get_available_models: [],
    whisper_get_available_models: [],
    parakeet_has_available_models: false,
    whisper_has_available_models: false,
    builtin_ai_get_recommended_model: 'qwen3.5:2b',
    builtin_ai_get_model_info: null,
    get_feature_discovery_state: {
      pillConfigured: false,
      autoStartConfigured: false,
      autoStopConfigured: false,
      recordingsLocationConfigured: false,
      whatsNewSeenVersion: '',
      whatsNewDismissedVersion: '',
    },
    mark_feature_chosen: null,
    api_get_meetings: [],
    is_recording: false,
    deeplink_drain_launch_links: null,
    ...script,
  });
}

const saved = (channel: ScriptedChannel) =>
  channel.called('save_onboarding_status_cmd').map((a) => a.status as OnboardingStatus);

async function press(name: string | RegExp) {
  fireEvent.click(await screen.findByRole('button', { name }));
}

beforeEach(() => reset_launch_for_tests());

describe('the onboarding walk', () => {
  it('walks from welcome to all_set, storing each step, and ends in the meetings place', async () => {
    const channel = backend(null);
    render(<App />);
    const titles = ['Welcome', 'Permissions', 'Summaries', 'Ollama', 'Models', 'Almost done', 'Features', 'All set'];
    for (const [i, title] of titles.entries()) {
      expect(await screen.findByRole('heading', { level: 1, name: title })).toBeTruthy();
      expect(screen.getByText(`Step ${i + 1} of 8`)).toBeTruthy();
      if (i < titles.length - 1) {
        // Wait for the step's own reads to settle, so its "Continue" is enabled.
        await waitFor(() => expect(screen.getAllByRole('button', { name: /Continue|Get started/ })[0]).toHaveProperty('disabled', false));
        fireEvent.click(screen.getAllByRole('button', { name: /Continue|Get started/ })[0]);
        await waitFor(() => expect(saved(channel).at(-1)?.current_step).toBe(i + 2));
        expect(saved(channel).at(-1)?.completed_steps).toMatchObject({ [['welcome', 'permissions', 'llm_choice', 'ollama_setup', 'model_download', 'completion', 'zyle_features'][i]]: true });
      }
    }
    await press('Go to my meetings');
    expect(await screen.findByRole('heading', { name: 'Meetings' })).toBeTruthy();
    expect(channel.commands()).toContain('complete_onboarding');
    expect(channel.commands()).toContain('update_tray_for_onboarding');
    // The permissions went into the step data.
    expect(saved(channel).at(-1)?.step_data).toMatchObject({
      llm_choice: 'builtin-ai',
      ollama_installed: false,
      permissions: { microphone: 'granted', systemAudio: 'granted', screenRecording: 'granted' },
    });
  });

  it('resumes a stored walk at its step', async () => {
    backend(at_step(5));
    render(<App />);
    expect(await screen.findByRole('heading', { level: 1, name: 'Models' })).toBeTruthy();
  });

  it('keeps the step shown when its save fails, and says why', async () => {
    backend(at_step(3), { save_onboarding_status_cmd: fail('Failed to save onboarding status: disk full') });
    render(<App />);
    await press('Continue');
    expect((await screen.findByRole('alert')).textContent).toContain('Failed to save onboarding status: disk full');
    expect(screen.getByRole('heading', { level: 1, name: 'Summaries' })).toBeTruthy();
  });

  it('stays in the walk when completing fails', async () => {
    backend(at_step(8), { complete_onboarding: fail('Failed to complete onboarding: store gone') });
    render(<App />);
    await press('Go to my meetings');
    expect((await screen.findByRole('alert')).textContent).toContain('store gone');
    expect(phase.value.kind).toBe('onboarding');
  });

  it('finds Ollama when its server answers, also without models', async () => {
    const status = at_step(4, { step_data: { ...fresh_status().step_data, llm_choice: 'ollama' } });
    const channel = backend(status, {
      get_ollama_models: fail("No models found on the Ollama server. Please pull models using 'ollama pull <model>'."),
    });
    render(<App />);
    expect(await screen.findByText(/Ollama is installed/)).toBeTruthy();
    await press('Continue');
    await waitFor(() => expect(saved(channel).at(-1)?.step_data.ollama_installed).toBe(true));
  });

  it('marks a chosen feature and says where it is switched on', async () => {
    let chosen = false;
    const channel = backend(at_step(7), {
      get_feature_discovery_state: () => ({
        pillConfigured: chosen,
        autoStartConfigured: false,
        autoStopConfigured: false,
        recordingsLocationConfigured: false,
        whatsNewSeenVersion: '',
        whatsNewDismissedVersion: '',
      }),
      mark_feature_chosen: ({ feature }: Record<string, unknown>) => {
        chosen = feature === 'pill';
        return null;
      },
    });
    render(<App />);
    await press('I want: Recording pill');
    expect((await screen.findByLabelText('Recording pill chosen')).textContent).toBe(
      'Chosen. Choosing does not switch it on: that is done in Settings > Shortcut.',
    );
    expect(channel.called('mark_feature_chosen')).toEqual([{ feature: 'pill' }]);
  });
});

describe('the onboarding for a screen reader', () => {
  it.each(['Welcome', 'Permissions', 'Summaries', 'Ollama', 'Models', 'Almost done', 'Features', 'All set'].map((title, i) => [i + 1, title] as const))(
    'passes the accessibility check, landmarks included: step %i, %s',
    async (step, title) => {
      backend(at_step(step), { get_audio_devices: [{ name: 'Built-in Mic', device_type: 'Input' }], start_audio_level_monitoring: null, stop_audio_level_monitoring: null });
      render(<App />);
      await screen.findByRole('heading', { level: 1, name: title });
      await waitFor(() => expect(screen.queryByText(/Reading|Checking/)).toBeNull());
      expect(await a11y_faults(document.body, { whole_page: true })).toEqual([]);
    },
  );
});
