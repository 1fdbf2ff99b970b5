// The two local speech engines as the model views drive them: each engine's catalogue, its download commands
// and events, and the name under which the transcription settings know it. A `ModelShelf` keeps one engine's
// catalogue with the live state of its downloads, fed by the engine's events, so any view of it (onboarding,
// settings) shows the same progress.
import { signal, type Signal } from '@preact/signals';
import { error_text } from '../../bridge/channel';
import {
  api_save_transcript_config,
  parakeet_cancel_download,
  parakeet_download_model,
  parakeet_get_available_models,
  parakeet_retry_download,
  parakeet_validate_model_ready,
  whisper_cancel_download,
  whisper_download_model,
  whisper_get_available_models,
  whisper_validate_model_ready,
  type EngineModelStatus,
} from '../../bridge/commands';
import { EVENTS, on } from '../../bridge/events';
import { api_get_transcript_config } from '../../bridge/settings';
import type { DownloadState } from '../../components/DownloadRow';

export interface EngineModel {
  name: string;
  path?: string; // where the engine looks for it: a file (Whisper) or a folder (Parakeet)
  size_mb: number;
  description: string;
  status: EngineModelStatus;
}

export interface SpeechEngine {
  id: 'parakeet' | 'whisper';
  title: string;
  provider: string; // the transcription settings' provider name
  list: () => Promise<EngineModel[]>;
  download: (name: string) => Promise<unknown>;
  cancel: (name: string) => Promise<unknown>;
  retry: (name: string) => Promise<unknown>;
  validate: () => Promise<string>;
  by_hand: (path: string) => string; // how a model is placed by hand where the engine looks for it
  events: {
    progress: typeof EVENTS.PARAKEET_DOWNLOAD_PROGRESS | typeof EVENTS.WHISPER_DOWNLOAD_PROGRESS;
    complete: typeof EVENTS.PARAKEET_DOWNLOAD_COMPLETE | typeof EVENTS.WHISPER_DOWNLOAD_COMPLETE;
    error: typeof EVENTS.PARAKEET_DOWNLOAD_ERROR | typeof EVENTS.WHISPER_DOWNLOAD_ERROR;
  };
}

export const PARAKEET: SpeechEngine = {
  id: 'parakeet',
  title: 'Parakeet',
  provider: 'parakeet',
  list: parakeet_get_available_models,
  download: parakeet_download_model,
  cancel: parakeet_cancel_download,
  retry: parakeet_retry_download,
  validate: parakeet_validate_model_ready,
  by_hand: (path) => `put its files (the README names them) in the folder ${path}`,
  events: {
    progress: EVENTS.PARAKEET_DOWNLOAD_PROGRESS,
    complete: EVENTS.PARAKEET_DOWNLOAD_COMPLETE,
    error: EVENTS.PARAKEET_DOWNLOAD_ERROR,
  },
};

export const WHISPER: SpeechEngine = {
  id: 'whisper',
  title: 'Whisper',
  provider: 'localWhisper',
  list: whisper_get_available_models,
  download: whisper_download_model,
  cancel: whisper_cancel_download,
  // Whisper has no retry command of its own: a retry is a new download, which resumes nothing.
  retry: whisper_download_model,
  validate: whisper_validate_model_ready,
  by_hand: (path) => `put the model file at ${path}`,
  events: {
    progress: EVENTS.WHISPER_DOWNLOAD_PROGRESS,
    complete: EVENTS.WHISPER_DOWNLOAD_COMPLETE,
    error: EVENTS.WHISPER_DOWNLOAD_ERROR,
  },
};

export function status_state(status: EngineModelStatus): DownloadState {
  if (status === 'Available') return { kind: 'available' };
  if (status === 'Missing') return { kind: 'missing' };
  if ('Downloading' in status) return { kind: 'downloading', progress: status.Downloading.progress };
  if ('Error' in status) return { kind: 'failed', text: status.Error };
  return {
    kind: 'corrupted',
    text: `the file holds ${status.Corrupted.file_size} bytes, at least ${status.Corrupted.expected_min_size} are expected`,
  };
}

export class ModelShelf {
  readonly models: Signal<EngineModel[] | null> = signal(null);
  readonly live: Signal<Record<string, DownloadState>> = signal({});
  readonly failure: Signal<string | null> = signal(null);
  readonly ready: Signal<string | null> = signal(null); // the model the engine answered ready with
  // The model the transcription settings name for this engine: the one in use, whether or not an engine has
  // loaded it yet (none has after a launch, until the first transcript).
  readonly in_use: Signal<string | null> = signal(null);
  readonly ready_error: Signal<string | null> = signal(null);

  constructor(readonly engine: SpeechEngine) {}

  // Forgets what was shown before: a view that opens reads everything afresh.
  reset(): void {
    this.models.value = null;
    this.live.value = {};
    this.failure.value = null;
    this.ready.value = null;
    this.ready_error.value = null;
    this.in_use.value = null;
  }

  by_hand(model: EngineModel): string | undefined {
    return model.path ? this.engine.by_hand(model.path) : undefined;
  }

  state_of(model: EngineModel): DownloadState {
    return this.live.value[model.name] ?? status_state(model.status);
  }

  private set_live(name: string, state: DownloadState | null): void {
    const next = { ...this.live.value };
    if (state) next[name] = state;
    else delete next[name];
    this.live.value = next;
  }

  async read(): Promise<void> {
    const settings = api_get_transcript_config().then(
      (config) => (this.in_use.value = config && config.provider === this.engine.provider && config.model ? config.model : null),
      () => undefined, // the settings' own read says why; the list still shows
    );
    try {
      const models = await this.engine.list();
      // A model now found on disk (placed by hand) is no longer the download that failed.
      const found = new Set(models.filter((m) => m.status === 'Available').map((m) => m.name));
      const live = Object.entries(this.live.value).filter(([name, state]) => !(found.has(name) && state.kind === 'failed'));
      this.live.value = Object.fromEntries(live);
      this.models.value = models;
      this.failure.value = null;
    } catch (error) {
      this.failure.value = `The ${this.engine.title} models could not be listed: ${error_text(error)}`;
    }
    await settings;
  }

  // Follows the engine's download events, and reads the catalogue again whenever the window regains focus (a
  // model placed by hand is seen then); answers the function that stops following them.
  follow(): () => void {
    const e = this.engine.events;
    const focused = () => void this.read();
    window.addEventListener('focus', focused);
    const stops = [
      () => window.removeEventListener('focus', focused),
      on(e.progress, (p) => this.set_live(p.modelName, { kind: 'downloading', progress: p.progress })),
      on(e.complete, (p) => this.set_live(p.modelName, { kind: 'available' })),
      on(e.error, (p) => this.set_live(p.modelName, { kind: 'failed', text: p.error })),
    ];
    return () => stops.forEach((stop) => stop());
  }

  // A download answers when it has ended; its progress arrives meanwhile as events.
  async download(name: string, retry = false): Promise<boolean> {
    this.set_live(name, { kind: 'downloading', progress: 0 });
    try {
      await (retry ? this.engine.retry(name) : this.engine.download(name));
      this.set_live(name, null);
      await this.read();
      return true;
    } catch (error) {
      this.set_live(name, { kind: 'failed', text: error_text(error) });
      return false;
    }
  }

  async cancel(name: string): Promise<void> {
    try {
      await this.engine.cancel(name);
    } catch (error) {
      this.failure.value = `The download was not cancelled: ${error_text(error)}`;
    }
  }

  // Makes this engine and model the transcription settings' choice, then asks the engine to load a model.
  async use(name: string): Promise<boolean> {
    this.ready_error.value = null;
    try {
      await api_save_transcript_config({ provider: this.engine.provider, model: name });
      this.in_use.value = name;
      this.ready.value = await this.engine.validate();
      return true;
    } catch (error) {
      this.ready.value = null;
      this.ready_error.value = `${name} is not ready: ${error_text(error)}`;
      return false;
    }
  }
}
