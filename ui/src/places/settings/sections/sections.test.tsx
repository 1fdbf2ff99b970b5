// The sections other than General and Transcription: each one's main path, and every command's error answer
// shown where it happened.
import type { FunctionComponent } from 'preact';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import { restore_analytics } from '../../../app/analytics_consent';
import { fail, install_scripted, kept_record, type Answer } from '../../../test/scripted_channel';
import { DetectionSection } from './Detection';
import { DiagnosticsSection } from './Diagnostics';
import { NotificationsSection } from './Notifications';
import { PrivacySection } from './Privacy';
import { ShortcutSection } from './Shortcut';
import { SpeakersSection } from './Speakers';
import { SummarySection } from './Summary';
import { label_of } from './common';
import { SettingsPlace } from '../SettingsPlace';
import { a11y_faults } from '../../../test/axe';

// The records as the backend stores them, every key present, so every kind of field is drawn.
const RECORDS = {
  get_speaker_identification_config: { enabled: true, detection_method: 'channel', host_label: 'Host', guest_label: 'Guest', rms_hysteresis: 1.1 },
  get_notification_settings: {
    recording_notifications: true, time_based_reminders: true, meeting_reminders: true, respect_do_not_disturb: true, notification_sound: true,
    system_permission_granted: false, consent_given: true, manual_dnd_mode: false,
    notification_preferences: {
      show_recording_started: false, show_recording_stopped: false, show_recording_paused: true, show_recording_resumed: true,
      show_transcription_complete: true, show_meeting_reminders: true, show_system_errors: true, meeting_reminder_minutes: [15, 5],
    },
  },
  get_meeting_detection_config: {
    enabled: true, ignored_apps: ['obs'], check_interval_seconds: 5, show_notifications: true, auto_record_start_enabled: false,
    auto_record_end_enabled: false, auto_record_start_delay_seconds: 15, auto_record_end_delay_seconds: 60,
  },
  get_global_shortcut_config: {
    enabled: true, custom_shortcut: 'Ctrl+Shift+R', floating_button_position: { vertical: 'top', horizontal: 'center' },
    pill_position_pt: { x: 10, y: 20 }, pill_enabled: true,
  },
};

const ANSWERS: Record<string, unknown> = {
  ...RECORDS,
  // Summary
  api_get_model_config: { provider: 'openai', model: 'gpt-4o-mini', whisperModel: 'small', apiKey: null, ollamaEndpoint: null, customOpenAIEndpoint: null, customOpenAIModel: null },
  api_get_api_key: 'sk-old',
  api_save_model_config: null,
  api_delete_api_key: null,
  clear_provider_models_cache: null,
  clear_llm_models_cache: null,
  get_ollama_models: [{ name: 'llama3.2:1b', id: '1', size: '1.3 GB', modified: 'today' }],
  get_ollama_model_context: 131072,
  pull_ollama_model: null,
  delete_ollama_model: null,
  builtin_ai_list_models: [
    { name: 'gemma3:1b', display_name: 'Gemma 3 1B', status: { type: 'available' }, path: '', size_mb: 800, context_size: 32768, description: '', provider_name: '', gguf_file: '' },
  ],
  builtin_ai_is_model_ready: true,
  api_get_profile: { email: 'a@b.c' },
  // Speakers
  get_speaker_diarization_config: { enabled: false },
  get_speaker_diarization_effective_config: { preferenceEnabled: false, effectivelyEnabled: false, configured: true },
  save_speaker_diarization_config: null,
  save_speaker_identification_config: null,
  // Notifications
  set_notification_settings: null,
  set_notification_consent: null,
  request_notification_permission: true,
  get_system_dnd_status: false,
  is_dnd_active: false,
  set_manual_dnd: null,
  show_test_notification: null,
  get_notification_stats: {
    consent_given: true, system_permission_granted: false, manual_dnd_active: false, system_dnd_active: false,
    recording_notifications_enabled: true, meeting_reminders_enabled: true,
  },
  clear_notifications: null,
  // Detection
  save_meeting_detection_config: null,
  is_meeting_detection_active: false,
  get_meeting_detection_health: { degraded: false, consecutive_failures: 0 },
  start_meeting_detection: null,
  stop_meeting_detection: null,
  test_meeting_detection: 'No meeting application is using the microphone',
  check_mic_usage_now: 'The microphone is free',
  // Shortcut
  save_global_shortcut_config: null,
  get_default_shortcut: 'Ctrl+Shift+R',
  is_shortcut_registered: false,
  register_global_shortcut: null,
  unregister_global_shortcut: null,
  get_pill_enabled: false,
  set_pill_enabled: null,
  get_pill_capture_status: { status: 'unsupported', reason: 'Linux cannot hide this window from screen capture.' },
  // Privacy
  is_analytics_enabled: false,
  init_analytics: null,
  identify_user: null,
  disable_analytics: null,
  track_analytics_transparency_viewed: null,
  // Diagnostics
  show_console: null,
  hide_console: null,
  toggle_console: null,
  get_system_resources: {
    available_memory_mb: 9_830, cpu_cores: 16, cpu_temperature_celsius: null, cpu_usage_percent: 20.208332061767578, memory_used_percent: 59.99, total_memory_mb: 24_576,
  },
  get_feature_discovery_state: { pillConfigured: false, autoStartConfigured: false, autoStopConfigured: false, recordingsLocationConfigured: false, whatsNewSeenVersion: '', whatsNewDismissedVersion: '' },
  mark_whats_new_seen: null,
  mark_whats_new_dismissed: null,
  reset_onboarding_status_cmd: null,
  open_system_settings: null,
  test_backend_connection: true,
  debug_backend_connection: 'connected',
  can_install_update: { ok: true, reason: null },
};

function script(overrides: Record<string, Answer | unknown> = {}) {
  return install_scripted({ ...ANSWERS, ...overrides });
}

describe('a read that fails is shown where it is read', () => {
  const CASES: [FunctionComponent, string, string][] = [
    [SummarySection, 'api_get_model_config', 'The summary model could not be read: E'],
    [SummarySection, 'get_ollama_models', "Ollama's models could not be read: Ollama did not answer as expected at its address: E"],
    [SummarySection, 'builtin_ai_list_models', 'The built-in models could not be read: E'],
    [SpeakersSection, 'get_speaker_diarization_config', 'Speaker diarization could not be read: E'],
    [SpeakersSection, 'get_speaker_diarization_effective_config', 'The settings in effect could not be read: E'],
    [SpeakersSection, 'get_speaker_identification_config', 'Speaker identification could not be read: E'],
    [NotificationsSection, 'get_notification_settings', 'Notification settings could not be read: E'],
    [NotificationsSection, 'get_system_dnd_status', "The desktop's do not disturb could not be read: E"],
    [NotificationsSection, 'is_dnd_active', 'Do not disturb could not be read: E'],
    [NotificationsSection, 'get_notification_stats', 'The statistics could not be read: E'],
    [DetectionSection, 'get_meeting_detection_config', 'Meeting detection could not be read: E'],
    [DetectionSection, 'is_meeting_detection_active', 'Whether detection runs could not be read: E'],
    [DetectionSection, 'get_meeting_detection_health', "Detection's health could not be read: E"],
    [ShortcutSection, 'get_global_shortcut_config', 'Shortcut settings could not be read: E'],
    [ShortcutSection, 'is_shortcut_registered', 'Whether the shortcut is registered could not be read: E'],
    [ShortcutSection, 'get_pill_enabled', 'The pill could not be read: E'],
    [ShortcutSection, 'get_pill_capture_status', "The pill's capture status could not be read: E"],
    [PrivacySection, 'is_analytics_enabled', 'The analytics consent could not be read: E'],
    [DiagnosticsSection, 'get_system_resources', "The machine's resources could not be read: E"],
    [DiagnosticsSection, 'get_feature_discovery_state', 'The feature discovery record could not be read: E'],
  ];
  it.each(CASES)('%o: %s', async (Section, command, words) => {
    script({ [command]: fail('E') });
    render(<Section />);
    expect((await screen.findByText(words)).getAttribute('role')).toBe('alert');
  });
});

describe('an action that fails says so beside its button', () => {
  const CASES: [FunctionComponent, string, string, string][] = [
    [SummarySection, 'clear_llm_models_cache', "Read every provider's models afresh", 'The lists were not cleared: E'],
    [SummarySection, 'delete_ollama_model', 'Delete llama3.2:1b', 'llama3.2:1b was not deleted: E'],
    [SummarySection, 'get_ollama_model_context', 'Context of llama3.2:1b', 'The context of llama3.2:1b could not be read: E'],
    [SummarySection, 'builtin_ai_is_model_ready', 'Check Gemma 3 1B', 'Gemma 3 1B could not be checked: E'],
    [SummarySection, 'builtin_ai_delete_model', 'Delete Gemma 3 1B', 'Gemma 3 1B was not deleted: E'],
    [SummarySection, 'api_get_profile', 'Read profile', 'The profile could not be read: E'],
    [SummarySection, 'api_save_profile', 'Save profile', 'The profile was not saved: E'],
    [SummarySection, 'api_update_profile', 'Update profile', 'The profile was not updated: E'],
    [SummarySection, 'api_delete_api_key', 'Delete the key', 'The key was not deleted: E'],
    [NotificationsSection, 'set_notification_consent', 'Allow notifications', 'Consent was not saved: E'],
    [NotificationsSection, 'request_notification_permission', 'Ask the desktop for permission', 'The permission was not asked: E'],
    [NotificationsSection, 'set_manual_dnd', 'Hold notifications back', 'Do not disturb was not set: E'],
    [NotificationsSection, 'show_test_notification', 'Show a test notification', 'The test notification was not shown: E'],
    [NotificationsSection, 'clear_notifications', 'Clear notifications', 'The notifications were not cleared: E'],
    [DetectionSection, 'start_meeting_detection', 'Start detection', 'Detection did not start: E'],
    [DetectionSection, 'stop_meeting_detection', 'Stop detection', 'Detection did not stop: E'],
    [DetectionSection, 'test_meeting_detection', 'Test detection', 'The test did not run: E'],
    [DetectionSection, 'check_mic_usage_now', 'Check the microphone now', 'The microphone was not checked: E'],
    [ShortcutSection, 'unregister_global_shortcut', 'Unregister', 'The shortcut was not unregistered: E'],
    [DiagnosticsSection, 'show_console', 'Show the console', 'The console did not open: E'],
    [DiagnosticsSection, 'hide_console', 'Hide the console', 'The console was not hidden: E'],
    [DiagnosticsSection, 'toggle_console', 'Show or hide the console', 'The console did not open: E'],
    [DiagnosticsSection, 'mark_whats_new_seen', "Mark what's new in 0.1.0 seen", 'The record was not saved: E'],
    [DiagnosticsSection, 'mark_whats_new_dismissed', "Dismiss what's new in 0.1.0", 'The record was not saved: E'],
    [DiagnosticsSection, 'reset_onboarding_status_cmd', 'Walk the onboarding again', 'The onboarding was not reset: E'],
    [DiagnosticsSection, 'open_system_settings', "Open the desktop's sound settings", 'The sound settings did not open: E'],
    [DiagnosticsSection, 'test_backend_connection', 'Test the connection', 'The connection test failed: E'],
    [DiagnosticsSection, 'debug_backend_connection', 'Describe the connection', 'The connection was not described: E'],
    [DiagnosticsSection, 'can_install_update', 'Can an update be installed now?', 'The update check failed: E'],
  ];
  it.each(CASES)('%o: %s', async (Section, command, button, words) => {
    script({ [command]: fail('E') });
    render(<Section />);
    fireEvent.click(await screen.findByRole('button', { name: button }));
    expect((await screen.findByText(words)).getAttribute('role')).toBe('alert');
  });
});

describe('a record that fails to save says so under its form', () => {
  const CASES: [FunctionComponent, string, string, string][] = [
    [SpeakersSection, 'save_speaker_diarization_config', 'Speaker diarization', 'Speaker diarization was not saved: E'],
    [SpeakersSection, 'save_speaker_identification_config', 'Speaker identification', 'Speaker identification was not saved: E'],
    [NotificationsSection, 'set_notification_settings', 'Notification settings', 'Notification settings was not saved: E'],
    [DetectionSection, 'save_meeting_detection_config', 'Meeting detection', 'Meeting detection was not saved: E'],
    [ShortcutSection, 'save_global_shortcut_config', 'Shortcut settings', 'Shortcut settings was not saved: E'],
  ];
  it('the summary model: its save button says the save failed', async () => {
    script({ api_save_model_config: fail('E') });
    render(<SummarySection />);
    const f = await screen.findByRole('form', { name: 'Summary model' });
    fireEvent.click(within(f).getByRole('button', { name: 'Save summary model' }));
    expect((await within(f).findByRole('alert')).textContent).toBe('The summary model was not saved: E');
  });
  it.each(CASES)('%o: %s', async (Section, command, form, words) => {
    script({ [command]: fail('E') });
    render(<Section />);
    const f = await screen.findByRole('form', { name: form });
    const box = (await within(f).findAllByRole('checkbox'))[0] as HTMLInputElement;
    const was = box.checked;
    fireEvent.click(box);
    expect((await within(f).findByRole('alert')).textContent).toBe(words);
    // The form shows the record as stored, not the change that was refused.
    expect(box.checked).toBe(was);
  });
});

describe('the sections\' main paths', () => {
  const DETECTION = RECORDS.get_meeting_detection_config;
  const detection_store = (keep?: (r: typeof DETECTION) => typeof DETECTION) =>
    script(kept_record('get_meeting_detection_config', 'save_meeting_detection_config', 'config', DETECTION, keep));

  it('saves the meeting detection record as each field is done with, in order', async () => {
    const channel = detection_store();
    render(<DetectionSection />);
    const form = await screen.findByRole('form', { name: 'Meeting detection' });
    fireEvent.click(await within(form).findByLabelText('Detect meetings from the microphone in use'));
    const interval = within(form).getByLabelText('How often to check the microphone (seconds, 1 to 60)');
    fireEvent.input(interval, { target: { value: '10' } });
    fireEvent.change(interval);
    expect(await within(form).findByText('Meeting detection saved.')).toBeTruthy();
    await waitFor(() =>
      expect(channel.called('save_meeting_detection_config')).toEqual([
        { config: { ...DETECTION, enabled: false } },
        { config: { ...DETECTION, enabled: false, check_interval_seconds: 10 } },
      ]),
    );
    expect(within(form).queryByRole('button', { name: /^Save/ })).toBeNull();
  });

  it.each([
    ['10s', 'How often to check the microphone (seconds, 1 to 60)', '"10s" is not a number: enter a number from 1 to 60, in digits.'],
    ['', 'How often to check the microphone (seconds, 1 to 60)', 'How often to check the microphone (seconds, 1 to 60) is empty: enter a number.'],
    ['1000', 'Countdown before the recording starts (seconds, 3 to 300)', '1000 is out of range: enter a number from 3 to 300.'],
    ['2', 'Countdown before the recording starts (seconds, 3 to 300)', '2 is out of range: enter a number from 3 to 300.'],
  ])('refuses %o in "%s" beside it, and saves the switch beside it with that field as stored', async (typed, label, words) => {
    const channel = detection_store();
    render(<DetectionSection />);
    const form = await screen.findByRole('form', { name: 'Meeting detection' });
    const field = (await within(form).findByLabelText(label)) as HTMLInputElement;
    fireEvent.input(field, { target: { value: typed } });
    fireEvent.change(field);
    fireEvent.click(within(form).getByLabelText('Detect meetings from the microphone in use'));
    expect(await within(form).findByText('Meeting detection saved.')).toBeTruthy();
    expect(channel.called('save_meeting_detection_config')).toEqual([{ config: { ...DETECTION, enabled: false } }]);
    // The refused text stays beside its refusal for the person to mend.
    expect(document.getElementById(field.getAttribute('aria-describedby')!)!.textContent).toBe(words);
    expect(field.value).toBe(typed);
  });

  it('reads the record back after a save and names what the backend kept otherwise', async () => {
    // A backend that checks at most every 30 seconds.
    detection_store((r) => ({ ...r, check_interval_seconds: Math.min(r.check_interval_seconds, 30) }));
    render(<DetectionSection />);
    const form = await screen.findByRole('form', { name: 'Meeting detection' });
    const interval = (await within(form).findByLabelText('How often to check the microphone (seconds, 1 to 60)')) as HTMLInputElement;
    fireEvent.input(interval, { target: { value: '45' } });
    fireEvent.change(interval);
    expect(
      await within(form).findByText(
        'Meeting detection saved, but not all as sent: How often to check the microphone (seconds, 1 to 60) is stored as 30.',
      ),
    ).toBeTruthy();
    await waitFor(() => expect(interval.value).toBe('30'));
  });

  it('says in words whether speakers will be found and why, read again after the switch is saved, and where the models go', async () => {
    let enabled: boolean | null = null;
    script({
      get_speaker_diarization_config: () => ({ enabled: enabled ?? false }),
      get_speaker_diarization_effective_config: () => ({ preferenceEnabled: !!enabled, effectivelyEnabled: !!enabled, configured: enabled !== null }),
      save_speaker_diarization_config: (a: { config: { enabled: boolean } }) => ((enabled = a.config.enabled), null),
    });
    render(<SpeakersSection />);
    const group = await screen.findByRole('region', { name: 'In effect' });
    await waitFor(() => expect(group.textContent).toContain('Speakers will not be found: "Find who spoke when in each meeting" has never been switched on.'));
    expect(group.textContent).not.toMatch(/Preference|Effectively|Configured/);
    fireEvent.click(await screen.findByLabelText('Find who spoke when in each meeting'));
    await waitFor(() => expect(group.textContent).toContain('Speakers will be found in each meeting: "Find who spoke when in each meeting" is on.'));
    fireEvent.click(screen.getByLabelText('Find who spoke when in each meeting'));
    await waitFor(() => expect(group.textContent).toContain('Speakers will not be found: "Find who spoke when in each meeting" is off.'));
    expect(group.textContent).toContain('installed by hand, into models/diarization');
    expect(group.textContent).not.toMatch(/ship with the program|reinstalling/);
  });

  it('shows consent and permission as facts and saves a switch at once without undoing a consent given since', async () => {
    let stored: Record<string, unknown> = { ...RECORDS.get_notification_settings, consent_given: false };
    const channel = script({
      get_notification_settings: () => stored,
      set_notification_consent: (a: Record<string, unknown>) => ((stored = { ...stored, consent_given: a.consent }), null),
      set_notification_settings: (a: Record<string, unknown>) => ((stored = a.settings as Record<string, unknown>), null),
    });
    render(<NotificationsSection />);
    const form = await screen.findByRole('form', { name: 'Notification settings' });
    expect(await within(form).findByText('You have not agreed to notifications yet.')).toBeTruthy();
    expect(within(form).getByText("The desktop's permission to show notifications is not recorded yet.")).toBeTruthy();
    const boxes = within(form).getAllByRole('checkbox').map((b) => b.parentElement!.textContent!.trim());
    expect(boxes).toContain('Notifications about recordings');
    for (const owned of ['consent_given', 'system_permission_granted', 'manual_dnd_mode']) expect(boxes).not.toContain(label_of(owned));
    fireEvent.click(screen.getByRole('button', { name: 'Allow notifications' }));
    expect(await screen.findByText('You have agreed to notifications.')).toBeTruthy();
    fireEvent.click(within(screen.getByRole('form', { name: 'Notification settings' })).getByLabelText('Notifications about recordings'));
    expect(await screen.findByText('Notification settings saved.')).toBeTruthy();
    expect(channel.called('set_notification_settings')).toEqual([
      { settings: { ...RECORDS.get_notification_settings, recording_notifications: false, consent_given: true } },
    ]);
  });

  it('shows the default shortcut in this desktop\'s key names and registers it as stored', async () => {
    const channel = script({ get_default_shortcut: 'Option+M' });
    render(<ShortcutSection />);
    expect(await screen.findByText('Without a shortcut given, the saved one or Alt+M is used.')).toBeTruthy();
    const form = screen.getByRole('form', { name: 'Register the shortcut' });
    expect(within(form).getByLabelText('Shortcut').getAttribute('placeholder')).toBe('Alt+M');
    fireEvent.click(within(form).getByRole('button', { name: 'Register' }));
    await waitFor(() => expect(channel.called('register_global_shortcut')).toEqual([{}]));
  });

  it('stops the detector when its switch is saved off and starts it when saved on, and shows the state read again', async () => {
    let running = true;
    const channel = script({
      ...kept_record('get_meeting_detection_config', 'save_meeting_detection_config', 'config', RECORDS.get_meeting_detection_config),
      is_meeting_detection_active: () => running,
      stop_meeting_detection: () => ((running = false), null),
      start_meeting_detection: () => ((running = true), null),
    });
    render(<DetectionSection />);
    expect(await screen.findByText('Detection is running.')).toBeTruthy();
    const form = await screen.findByRole('form', { name: 'Meeting detection' });
    const interval = within(form).getByLabelText('How often to check the microphone (seconds, 1 to 60)');
    fireEvent.input(interval, { target: { value: '10' } });
    fireEvent.change(interval);
    expect(await within(form).findByText('Meeting detection saved.')).toBeTruthy();
    fireEvent.click(within(form).getByLabelText('Detect meetings from the microphone in use'));
    expect(await screen.findByText('Detection is stopped.')).toBeTruthy();
    fireEvent.click(within(form).getByLabelText('Detect meetings from the microphone in use'));
    expect(await screen.findByText('Detection is running.')).toBeTruthy();
    // A save that leaves the switch as it was neither starts nor stops it.
    expect(channel.commands().filter((c) => /^(start|stop)_meeting_detection$/.test(c))).toEqual(['stop_meeting_detection', 'start_meeting_detection']);
  });

  it('starts detection and shows it running', async () => {
    let running = false;
    script({ is_meeting_detection_active: () => running, start_meeting_detection: () => ((running = true), null) });
    render(<DetectionSection />);
    expect(await screen.findByText('Detection is stopped.')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Start detection' }));
    expect(await screen.findByText('Detection is running.')).toBeTruthy();
  });

  it('shows the desktop\'s refusal of a shortcut in its words', async () => {
    const channel = script({ register_global_shortcut: fail('Failed to register shortcut: no global shortcut service on this desktop') });
    render(<ShortcutSection />);
    const form = await screen.findByRole('form', { name: 'Register the shortcut' });
    fireEvent.input(within(form).getByLabelText('Shortcut'), { target: { value: 'Ctrl+Alt+M' } });
    fireEvent.click(within(form).getByRole('button', { name: 'Register' }));
    expect(
      await screen.findByText('The shortcut was not registered: Failed to register shortcut: no global shortcut service on this desktop'),
    ).toBeTruthy();
    expect(channel.called('register_global_shortcut')).toEqual([{ shortcutString: 'Ctrl+Alt+M' }]);
  });

  it('turns the pill on, says plainly that capture hiding is unsupported, and keeps the switch on a failed save', async () => {
    const channel = script();
    render(<ShortcutSection />);
    expect(await screen.findByText(/unsupported here: Linux cannot hide this window from screen capture\./)).toBeTruthy();
    const pill = (await screen.findByLabelText('Show the recording pill')) as HTMLInputElement;
    fireEvent.click(pill);
    expect(await screen.findByText('The pill shows while recording.')).toBeTruthy();
    expect(channel.called('set_pill_enabled')).toEqual([{ enabled: true }]);
    channel.answer('set_pill_enabled', fail('disk full'));
    fireEvent.click(screen.getByLabelText('Show the recording pill'));
    expect(await screen.findByText('The pill setting was not saved: disk full')).toBeTruthy();
    expect((screen.getByLabelText('Show the recording pill') as HTMLInputElement).checked).toBe(true);
  });

  it('keeps the box ticked after agreeing in a build without analytics, and says one thing about what is sent', async () => {
    script({ is_analytics_enabled: false });
    render(<PrivacySection />);
    const box = (await screen.findByLabelText('Send anonymous usage counts')) as HTMLInputElement;
    fireEvent.click(box);
    expect(await screen.findByText('You agreed, but this build has no analytics service configured, so nothing is sent.')).toBeTruthy();
    expect(box.checked).toBe(true);
    const group = screen.getByRole('region', { name: 'Product analytics' });
    expect(group.textContent).not.toContain('may be sent');
    window.localStorage.clear();
  });

  it('shows the machine\'s figures rounded, with their units', async () => {
    script();
    render(<DiagnosticsSection />);
    const facts = await screen.findByLabelText('System resources');
    const shown = Array.from(facts.querySelectorAll('div')).map((d) => `${d.querySelector('dt')!.textContent}: ${d.querySelector('dd')!.textContent}`);
    expect(shown).toEqual([
      'Processor cores: 16',
      'Processor in use: 20 %',
      'Processor temperature: not reported',
      'Memory: 24.0 GB',
      'Memory in use: 60 %',
      'Memory free: 9.6 GB',
    ]);
  });

  it('switches analytics on through init_analytics and notes that what is sent was read', async () => {
    let on = false;
    const channel = script({
      is_analytics_enabled: () => on,
      init_analytics: () => ((on = true), null),
      disable_analytics: () => ((on = false), null),
      // The backend's gates: a switch noted only while analytics is on.
      track_analytics_enabled: () => (on ? null : fail('not on')({})),
      track_analytics_disabled: () => (on ? null : fail('not on')({})),
    });
    render(<PrivacySection />);
    fireEvent.click(await screen.findByLabelText('Send anonymous usage counts'));
    await waitFor(() => expect((screen.getByLabelText('Send anonymous usage counts') as HTMLInputElement).checked).toBe(true));
    expect(channel.called('init_analytics')).toHaveLength(1);
    const details = screen.getByText('What is sent').parentElement as HTMLDetailsElement;
    details.open = true;
    fireEvent(details, new Event('toggle'));
    await waitFor(() => expect(channel.called('track_analytics_transparency_viewed')).toHaveLength(1));

    // The backend forgets the consent when it ends; the next launch switches analytics on again.
    expect(window.localStorage.getItem('corvane.analytics')).toBe('on');
    await restore_analytics();
    expect(channel.called('init_analytics')).toHaveLength(2);
    fireEvent.click(screen.getByLabelText('Send anonymous usage counts'));
    await waitFor(() => expect(channel.called('disable_analytics')).toHaveLength(1));
    // Each switch is noted while analytics is on: after switching on, before switching off.
    const order = channel.commands().filter((c) => /analytics/.test(c) && c !== 'is_analytics_enabled');
    expect(order).toEqual([
      'init_analytics', 'track_analytics_enabled', 'track_analytics_transparency_viewed', 'init_analytics',
      'track_analytics_disabled', 'disable_analytics',
    ]);
    expect(window.localStorage.getItem('corvane.analytics')).toBeNull();
    await restore_analytics();
    expect(channel.called('init_analytics')).toHaveLength(2);
  });

  it('names the user after every switch-on, on the switch and at launch, with one id kept beside the consent', async () => {
    window.localStorage.clear();
    const channel = script();
    render(<PrivacySection />);
    fireEvent.click(await screen.findByLabelText('Send anonymous usage counts'));
    await waitFor(() => expect(channel.called('identify_user')).toHaveLength(1));
    await restore_analytics();
    const order = channel.commands().filter((c) => c === 'init_analytics' || c === 'identify_user');
    expect(order).toEqual(['init_analytics', 'identify_user', 'init_analytics', 'identify_user']);
    const ids = channel.called('identify_user').map((args) => args.userId);
    expect(ids[0]).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(ids[1]).toBe(ids[0]);
    expect(window.localStorage.getItem('corvane.analytics.user')).toBe(ids[0]);
    window.localStorage.clear();
  });

  it('answers the update check with what stands in the way', async () => {
    script({ can_install_update: { ok: false, reason: 'A recording is in progress' } });
    render(<DiagnosticsSection />);
    fireEvent.click(await screen.findByRole('button', { name: 'Can an update be installed now?' }));
    expect(await screen.findByText('Not now: A recording is in progress.')).toBeTruthy();
  });

  it('saves the summary model with its key and pulls an Ollama model with its progress', async () => {
    let finish: (v: unknown) => void = () => {};
    const channel = script({ pull_ollama_model: () => new Promise((resolve) => (finish = resolve)) });
    render(<SummarySection />);
    const form = await screen.findByRole('form', { name: 'Summary model' });
    await waitFor(() => expect((within(form).getByLabelText('Summary key') as HTMLInputElement).value).toBe('sk-old'));
    fireEvent.input(within(form).getByLabelText('Summary key'), { target: { value: 'sk-new' } });
    fireEvent.click(within(form).getByRole('button', { name: 'Save summary model' }));
    expect(await within(form).findByText('Summary model saved.')).toBeTruthy();
    expect(channel.called('api_save_model_config')).toEqual([
      { provider: 'openai', model: 'gpt-4o-mini', whisperModel: 'small', apiKey: 'sk-new' },
    ]);
    // A new key is no new model; a new model is.
    expect(channel.called('track_model_changed')).toEqual([]);
    fireEvent.input(within(form).getByRole('textbox', { name: 'Model' }), { target: { value: 'gpt-4o' } });
    fireEvent.click(within(form).getByRole('button', { name: 'Save summary model' }));
    await waitFor(() => expect(channel.called('track_model_changed')).toEqual([
      { oldProvider: 'openai', oldModel: 'gpt-4o-mini', newProvider: 'openai', newModel: 'gpt-4o' },
    ]));

    const pull = screen.getByRole('form', { name: 'Pull an Ollama model' });
    fireEvent.input(within(pull).getByLabelText('Model to pull'), { target: { value: 'qwen3:0.6b' } });
    fireEvent.click(within(pull).getByRole('button', { name: 'Pull' }));
    channel.emit('ollama-model-download-progress', { modelName: 'qwen3:0.6b', progress: 37 });
    expect((await screen.findByLabelText('Pull of qwen3:0.6b')).textContent).toBe('Pulling qwen3:0.6b: 37%');
    finish(null);
    await waitFor(() => expect(screen.queryByLabelText('Pull of qwen3:0.6b')).toBeNull());
    expect(channel.called('get_ollama_models').length).toBe(2);
  });

  it('keeps the stored summary key when its read failed and only the model changed', async () => {
    const channel = script({ api_get_api_key: fail('keyring locked') });
    render(<SummarySection />);
    const form = await screen.findByRole('form', { name: 'Summary model' });
    expect(await within(form).findByText(/The saved key could not be read: keyring locked/)).toBeTruthy();
    fireEvent.input(within(form).getByLabelText('Model'), { target: { value: 'gpt-4o' } });
    fireEvent.click(within(form).getByRole('button', { name: 'Save summary model' }));
    expect(await within(form).findByText('Summary model saved.')).toBeTruthy();
    expect(channel.called('api_save_model_config')).toEqual([{ provider: 'openai', model: 'gpt-4o', whisperModel: 'small' }]);
  });

  it('shows a failed Ollama pull in its words', async () => {
    const channel = script({ pull_ollama_model: fail('HTTP 404 Not Found: model not found') });
    render(<SummarySection />);
    const pull = await screen.findByRole('form', { name: 'Pull an Ollama model' });
    fireEvent.input(within(pull).getByLabelText('Model to pull'), { target: { value: 'nope' } });
    fireEvent.click(within(pull).getByRole('button', { name: 'Pull' }));
    expect((await screen.findByLabelText('Pull of nope')).textContent).toBe('nope was not pulled: HTTP 404 Not Found: model not found');
    expect(channel.called('pull_ollama_model')).toEqual([{ modelName: 'nope' }]);
  });
});

describe('the sections for a screen reader', () => {

  it.each(['summary', 'speakers', 'notifications', 'detection', 'shortcut', 'privacy', 'diagnostics'] as const)(
    'passes the accessibility check: %s',
    async (section) => {
      script();
      render(<SettingsPlace section={section} />);
      await waitFor(() => expect(screen.queryAllByText('Reading…')).toEqual([]));
      expect(await a11y_faults()).toEqual([]);
    },
  );

  it('names every field of a stored record in words, not by its key', async () => {
    script();
    render(
      <>
        <SpeakersSection />
        <NotificationsSection />
        <DetectionSection />
        <ShortcutSection />
      </>,
    );
    await waitFor(() => expect(screen.queryAllByText('Reading…')).toEqual([]));
    const names = Array.from(document.querySelectorAll('form.record input, form.record textarea, form.record select')).map(
      (field) => (field as HTMLInputElement).labels?.[0]?.textContent?.trim() ?? '',
    );
    expect(names.length).toBeGreaterThan(20);
    const keys = Object.values(RECORDS).flatMap((r) => Object.keys(r));
    for (const name of names) expect(keys.map(label_of)).not.toContain(name.replace(/ \(one a line\)$/, ''));
    expect(names).toContain('Countdown before the recording starts (seconds, 3 to 300)');
  });
});
