// The forms that keep typed changes until their Save button: leaving the place with a change typed asks first,
// naming what is unsaved; once saved, leaving asks nothing.
import type { FunctionComponent } from 'preact';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import { navigate, navigate_anyway, route } from '../../../app/routes';
import { LeaveQuestion, unsaved_words } from '../../../app/unsaved';
import { fail, install_scripted } from '../../../test/scripted_channel';
import { GeneralSection } from './General';
import { ShortcutSection } from './Shortcut';
import { SummarySection } from './Summary';
import { TranscriptionSection } from './Transcription';

// Commands a section reads that are not scripted fail, which shows in their own groups and leaves the form tested
// alone.
const SUMMARY = {
  api_get_model_config: { provider: 'builtin-ai', model: 'gemma3:1b', whisperModel: 'small', apiKey: null, ollamaEndpoint: null, customOpenAIEndpoint: null, customOpenAIModel: null },
  api_get_custom_openai_config: { success: true, data: { endpoint: 'http://127.0.0.1:8080/v1', apiKey: null, model: 'm', maxTokens: null, temperature: null, topP: null }, error: null },
  api_save_model_config: null,
  api_save_custom_openai_config: { success: true, data: null, error: null },
  api_update_profile: null,
};

const FORMS: [string, FunctionComponent, string, string, string, string, Record<string, unknown>][] = [
  [
    'the transcript provider', TranscriptionSection, 'Transcript provider', 'Model', 'large-v3', 'Save provider',
    {
      get_provider_presets: [
        { name: 'localWhisper', displayName: 'Whisper (Local)', providerType: 'LocalBatch', defaultModel: 'small', preferredSampleRate: 16000, requiresApiKey: false, requiresBaseUrl: false, supportsInterimResults: false, supportsDiarization: false, availableModels: [] },
      ],
      api_get_transcript_config: { provider: 'localWhisper', model: 'small', apiKey: null },
      api_save_transcript_config: null,
    },
  ],
  ['the summary model', SummarySection, 'Summary model', 'Model', 'gemma3:4b', 'Save summary model', SUMMARY],
  ['the custom endpoint', SummarySection, 'Custom endpoint', 'Model', 'qwen', 'Save endpoint', SUMMARY],
  ['the profile', SummarySection, 'Profile', 'Company', 'Acme', 'Update profile', SUMMARY],
  [
    'the retention', GeneralSection, 'Retention', 'Remove after (days, 0 or more; empty keeps everything)', '14', 'Save retention',
    {
      get_retention_config: { enabledDays: null, mode: 'audio_only', needsPreview: false },
      set_retention_config: (a: Record<string, unknown>) => ({ enabledDays: a.days, mode: a.mode, needsPreview: false }),
    },
  ],
  [
    'the shortcut to register', ShortcutSection, 'Register the shortcut', 'Shortcut', 'Ctrl+Alt+M', 'Register',
    { is_shortcut_registered: false, get_default_shortcut: 'Option+M', register_global_shortcut: null },
  ],
];

function open(Section: FunctionComponent) {
  navigate_anyway({ place: 'settings', section: 'general' });
  render(
    <>
      <Section />
      <LeaveQuestion />
    </>,
  );
}

async function type_into(form_name: string, field: string, value: string) {
  const form = await screen.findByRole('form', { name: form_name });
  fireEvent.input(await within(form).findByLabelText(field), { target: { value } });
  return form;
}

async function asked_to_leave(words: string) {
  navigate({ place: 'meetings' });
  const question = await screen.findByRole('alertdialog', { name: 'Leave without saving?' });
  expect(question.textContent).toContain(`Not saved yet: ${words}.`);
  expect(route.value).toEqual({ place: 'settings', section: 'general' });
  fireEvent.click(within(question).getByRole('button', { name: 'Keep editing' }));
}

describe('a settings form with a typed change', () => {
  it.each(FORMS)('asks before leaving with %s unsaved, and not once it is saved', async (words, Section, form_name, field, value, save, answers) => {
    const channel = install_scripted(answers);
    open(Section);
    const form = await type_into(form_name, field, value);
    await asked_to_leave(words);
    expect((within(form).getByLabelText(field) as HTMLInputElement).value).toBe(value);
    const calls = channel.calls.length;
    fireEvent.click(within(form).getByRole('button', { name: save }));
    await waitFor(() => expect(channel.calls.length).toBeGreaterThan(calls));
    await waitFor(() => expect(unsaved_words()).toBeNull());
    navigate({ place: 'meetings' });
    expect(route.value).toEqual({ place: 'meetings' });
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it('still asks after a save that failed', async () => {
    install_scripted({ ...FORMS[4][6], set_retention_config: fail('disk full') });
    open(GeneralSection);
    const form = await type_into('Retention', 'Remove after (days, 0 or more; empty keeps everything)', '14');
    fireEvent.click(within(form).getByRole('button', { name: 'Save retention' }));
    expect(await within(form).findByText('Retention was not saved: disk full')).toBeTruthy();
    await asked_to_leave('the retention');
  });
});
