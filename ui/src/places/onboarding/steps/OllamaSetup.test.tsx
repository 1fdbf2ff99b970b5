import { render, screen } from '@testing-library/preact';
import { fresh_status } from '../walk';
import { fail, install_scripted } from '../../../test/scripted_channel';
import { OllamaSetup } from './OllamaSetup';

const CHAIN =
  'Failed after 2 retries: Network error: Cannot connect to http://localhost:11434. Please check if the server is running.. Please check your connection and endpoint URL.';

describe('the Ollama step', () => {
  it.each([
    [CHAIN, 'Ollama was not found at http://localhost:11434: nothing answered there.'],
    ['Request timed out after 5 seconds. Please check if the Ollama server is running.', 'Ollama was not found at its address: nothing answered there.'],
    ['Failed after 2 retries: Ollama server error: HTTP 500', 'Ollama did not answer as expected at its address: Ollama server error: HTTP 500'],
  ])('says once what it found when the backend answers %o', async (answer, words) => {
    install_scripted({ get_ollama_models: fail(answer) });
    const status = { ...fresh_status(), step_data: { ...fresh_status().step_data, llm_choice: 'ollama' } };
    render(<OllamaSetup status={status} busy={false} next={async () => {}} />);
    const found = await screen.findByText(words);
    const step = found.closest('.step')!;
    expect(step.textContent).toContain('ollama serve');
    expect(step.textContent).not.toContain('Please check');
    expect(step.textContent!.split('Ollama was not found').length).toBeLessThanOrEqual(2);
  });
});
