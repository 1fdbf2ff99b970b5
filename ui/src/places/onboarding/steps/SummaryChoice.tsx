// `llm_choice`: who writes the meetings' summaries. The choice is kept in `step_data.llm_choice`; the keys of
// remote providers are entered in Settings > Summary.
import { useState } from 'preact/hooks';
import { Continue, type StepProps } from './common';

export const SUMMARY_CHOICES: { value: string; label: string; detail: string }[] = [
  { value: 'builtin-ai', label: 'Built-in AI', detail: 'A model that runs on this computer; it is downloaded in a later step.' },
  { value: 'ollama', label: 'Ollama', detail: 'Models of an Ollama server on this computer.' },
  { value: 'openai', label: 'OpenAI', detail: 'A remote service; its key is entered in Settings > Summary.' },
  { value: 'claude', label: 'Claude', detail: 'A remote service; its key is entered in Settings > Summary.' },
  { value: 'groq', label: 'Groq', detail: 'A remote service; its key is entered in Settings > Summary.' },
  { value: 'openrouter', label: 'OpenRouter', detail: 'A remote service; its key is entered in Settings > Summary.' },
];

export function SummaryChoice({ status, busy, next }: StepProps) {
  const [choice, setChoice] = useState<string | null>(status.step_data.llm_choice ?? 'builtin-ai');
  return (
    <div class="step">
      <p>After a meeting, Corvane can write a summary of it. Choose who writes it; you can change this in the settings.</p>
      <fieldset>
        <legend>Summary provider</legend>
        {SUMMARY_CHOICES.map((c) => (
          <label class="choice" key={c.value}>
            <input
              type="radio"
              name="llm_choice"
              value={c.value}
              checked={choice === c.value}
              onChange={() => setChoice(c.value)}
            />
            <span>
              <strong>{c.label}</strong> <span class="muted">{c.detail}</span>
            </span>
          </label>
        ))}
        <label class="choice">
          <input type="radio" name="llm_choice" value="" checked={choice === null} onChange={() => setChoice(null)} />
          <span>
            <strong>Decide later</strong>
          </span>
        </label>
      </fieldset>
      <Continue busy={busy} onClick={() => void next({ llm_choice: choice })} />
    </div>
  );
}
