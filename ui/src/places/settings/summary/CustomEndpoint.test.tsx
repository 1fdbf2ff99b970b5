import { fireEvent, render, screen, within } from '@testing-library/preact';
import { install_scripted, type Answer } from '../../../test/scripted_channel';
import { SummarySection } from '../sections/Summary';

function endpoint(overrides: Record<string, Answer | unknown> = {}) {
  return install_scripted({
    api_get_model_config: { provider: 'custom-openai', model: 'm', whisperModel: 'small', apiKey: null, ollamaEndpoint: null, customOpenAIEndpoint: null, customOpenAIModel: null },
    api_get_custom_openai_config: { success: true, data: null, error: null },
    get_ollama_models: [],
    builtin_ai_list_models: [],
    api_list_templates: [],
    ...overrides,
  });
}

describe('Settings > Summary: the custom OpenAI-compatible endpoint', () => {
  it('waits for the keyring in words while a save with a key is out', async () => {
    let end: (v: unknown) => void = () => {};
    const channel = endpoint({ api_save_custom_openai_config: () => new Promise((resolve) => (end = resolve)) });
    render(<SummarySection />);
    const group = await screen.findByRole('region', { name: 'Custom OpenAI-compatible endpoint' });
    const form = await within(group).findByRole('form', { name: 'Custom endpoint' });
    fireEvent.input(within(form).getByLabelText('Endpoint'), { target: { value: 'http://127.0.0.1:9/v1 ' } });
    fireEvent.input(within(form).getByLabelText('Endpoint key'), { target: { value: 'sk-x' } });
    fireEvent.click(within(form).getByRole('button', { name: 'Save endpoint' }));
    const waiting = await within(form).findByRole('button', { name: /Waiting for the desktop keyring/ });
    expect((waiting as HTMLButtonElement).disabled).toBe(true);
    end({ success: true, data: null, error: null });
    expect(await within(form).findByText('Endpoint saved.')).toBeTruthy();
    expect(within(form).getByRole('button', { name: 'Save endpoint' })).toBeTruthy();
    expect(channel.called('api_save_custom_openai_config')).toEqual([
      { request: { endpoint: 'http://127.0.0.1:9/v1', apiKey: 'sk-x', model: '', maxTokens: null, temperature: null, topP: null } },
    ]);
  });

  it.each([
    ['answers', { success: true, data: { success: true, error: null, latencyMs: 12 }, error: null }, 'The endpoint answered in 12 ms.'],
    [
      'does not answer',
      { success: true, data: { success: false, error: 'Connection failed: connection refused', latencyMs: 3 }, error: null },
      'The endpoint did not answer: Connection failed: connection refused',
    ],
  ])('tests a custom endpoint that %s and says so in words', async (_, answer, words) => {
    const channel = endpoint({ api_test_custom_openai_connection: answer });
    render(<SummarySection />);
    const form = await screen.findByRole('form', { name: 'Custom endpoint' });
    fireEvent.input(within(form).getByLabelText('Endpoint'), { target: { value: ' http://127.0.0.1:9/v1 ' } });
    fireEvent.input(within(form).getByLabelText('Model'), { target: { value: 'm' } });
    fireEvent.click(within(form).getByRole('button', { name: 'Test connection' }));
    expect(await within(form).findByText(words)).toBeTruthy();
    expect(channel.called('api_test_custom_openai_connection')).toEqual([
      { request: { endpoint: 'http://127.0.0.1:9/v1', apiKey: '', model: 'm' } },
    ]);
  });

  it('shows a failed save of the custom endpoint carried in its answer', async () => {
    endpoint({ api_save_custom_openai_config: { success: false, data: null, error: 'Failed to save configuration: disk full' } });
    render(<SummarySection />);
    const form = await screen.findByRole('form', { name: 'Custom endpoint' });
    fireEvent.click(within(form).getByRole('button', { name: 'Save endpoint' }));
    expect((await within(form).findByRole('alert')).textContent).toBe(
      'The endpoint was not saved: Failed to save configuration: disk full',
    );
  });

  it('shows the custom endpoint\'s read failure carried in its answer', async () => {
    endpoint({ api_get_custom_openai_config: { success: false, data: null, error: 'Failed to get configuration: locked' } });
    render(<SummarySection />);
    expect(await screen.findByText('The custom endpoint could not be read: Failed to get configuration: locked')).toBeTruthy();
  });
});
