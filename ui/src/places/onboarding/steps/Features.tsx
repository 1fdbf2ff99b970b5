// `zyle_features`: the optional features a new user is introduced to, each marked chosen when the user wants it
// (`mark_feature_chosen`); a feature already set up in the settings reads as configured. Choosing only records the
// wish: each is switched on in its own settings section, which the chosen card names.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { error_text } from '../../../bridge/channel';
import {
  get_feature_discovery_state,
  mark_feature_chosen,
  type FeatureDiscoveryState,
  type FeatureKey,
} from '../../../bridge/commands';
import { Continue, ErrorText, type StepProps } from './common';

export const FEATURES: {
  key: FeatureKey;
  flag: keyof FeatureDiscoveryState;
  title: string;
  text: string;
  then: string; // after "Chosen": where the person turns it on
}[] = [
  {
    key: 'pill',
    flag: 'pillConfigured',
    title: 'Recording pill',
    text: 'A small floating window while you record, with pause and stop (Settings > Shortcut).',
    then: 'Choosing does not switch it on: that is done in Settings > Shortcut.',
  },
  {
    key: 'auto_record_start',
    flag: 'autoStartConfigured',
    title: 'Start recording automatically',
    text: 'Recording starts when a meeting application starts using the microphone (Settings > Detection).',
    then: 'Choosing does not switch it on: that is done in Settings > Detection.',
  },
  {
    key: 'auto_record_end',
    flag: 'autoStopConfigured',
    title: 'Stop recording automatically',
    text: 'Recording stops when the meeting ends (Settings > Detection).',
    then: 'Choosing does not switch it on: that is done in Settings > Detection.',
  },
  {
    key: 'recordings_location',
    flag: 'recordingsLocationConfigured',
    title: 'Recordings location',
    text: 'Choose the folder that holds your recordings (Settings > General).',
    then: 'Choose the folder in Settings > General.',
  },
];

const state = signal<FeatureDiscoveryState | null>(null);
const failure = signal<string | null>(null);

async function read(): Promise<void> {
  try {
    state.value = await get_feature_discovery_state();
  } catch (error) {
    failure.value = `The features could not be read: ${error_text(error)}`;
  }
}

async function choose(key: FeatureKey): Promise<void> {
  failure.value = null;
  try {
    await mark_feature_chosen(key);
    await read();
  } catch (error) {
    failure.value = `The choice was not kept: ${error_text(error)}`;
  }
}

export function Features({ busy, next }: StepProps) {
  useEffect(() => {
    failure.value = null;
    void read();
  }, []);
  const s = state.value;
  return (
    <div class="step">
      <p>A few things Corvane can do for you. Pick the ones you want; each is set up in its settings section.</p>
      <ul class="features">
        {FEATURES.map((f) => {
          const chosen = s ? Boolean(s[f.flag]) : false;
          return (
            <li key={f.key} class="card">
              <strong>{f.title}</strong>
              <p class="muted">{f.text}</p>
              {chosen ? (
                <p role="status" aria-label={`${f.title} chosen`}>
                  Chosen. {f.then}
                </p>
              ) : (
                <button type="button" disabled={!s} onClick={() => void choose(f.key)} aria-label={`I want: ${f.title}`}>
                  I want this
                </button>
              )}
            </li>
          );
        })}
      </ul>
      <ErrorText text={failure.value} />
      <Continue busy={busy} onClick={() => void next()} />
    </div>
  );
}
