// `ollama_setup`: whether an Ollama server answers on this computer (kept in `step_data.ollama_installed`). A
// server that answers without models counts as installed: it only needs a model pulled.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { error_text } from '../../../bridge/channel';
import { get_ollama_models, type OllamaModel } from '../../../bridge/commands';
import { missing_words } from '../../models/ollama_words';
import { Continue, type StepProps } from './common';

// The start of the backend's answer for a server that runs but holds no model.
const NO_MODELS = 'No models found on the Ollama server';

type Finding = { kind: 'looking' } | { kind: 'found'; models: OllamaModel[] } | { kind: 'missing'; text: string };
const finding = signal<Finding>({ kind: 'looking' });

async function look(): Promise<void> {
  finding.value = { kind: 'looking' };
  try {
    finding.value = { kind: 'found', models: await get_ollama_models() };
  } catch (error) {
    const text = error_text(error);
    finding.value = text.startsWith(NO_MODELS) ? { kind: 'found', models: [] } : { kind: 'missing', text };
  }
}

export function OllamaSetup({ status, busy, next }: StepProps) {
  const wanted = status.step_data.llm_choice === 'ollama';
  useEffect(() => {
    if (wanted) void look();
  }, [wanted]);
  if (!wanted) {
    return (
      <div class="step">
        <p>Your summaries are not written by Ollama, so nothing is needed here.</p>
        <Continue busy={busy} onClick={() => void next()} />
      </div>
    );
  }
  const f = finding.value;
  return (
    <div class="step">
      {f.kind === 'looking' && <p role="status">Looking for Ollama on this computer…</p>}
      {f.kind === 'found' && (
        <p role="status">
          Ollama is installed.{' '}
          {f.models.length > 0
            ? `Its models: ${f.models.map((m) => m.name).join(', ')}.`
            : "It has no model yet: pull one with 'ollama pull <model>'."}
        </p>
      )}
      {f.kind === 'missing' && (
        <div role="status">
          <p>{missing_words(f.text)}</p>
          <p>
            Install Ollama and start it (<code>ollama serve</code>), then press "Look again"; or go on and choose the
            summary model later, in Settings &gt; Summary.
          </p>
        </div>
      )}
      <div class="actions">
        <button type="button" onClick={() => void look()} disabled={f.kind === 'looking'}>
          Look again
        </button>
      </div>
      <Continue
        busy={busy || f.kind === 'looking'}
        onClick={() => void next({ ollama_installed: f.kind === 'found' })}
      />
    </div>
  );
}
