// The built-in summary model the backend recommends for this computer, with the live state of its download
// from "builtin-ai-download-progress" and "builtin-ai-download-error".
import { signal } from '@preact/signals';
import { error_text } from '../../bridge/channel';
import {
  builtin_ai_cancel_download,
  builtin_ai_download_model,
  builtin_ai_get_model_info,
  builtin_ai_get_recommended_model,
  type BuiltinModelInfo,
  type BuiltinModelStatus,
} from '../../bridge/commands';
import { EVENTS, on } from '../../bridge/events';
import type { DownloadState } from '../../components/DownloadRow';

export const builtin_model = signal<BuiltinModelInfo | null>(null);
export const builtin_live = signal<DownloadState | null>(null);
export const builtin_failure = signal<string | null>(null);

export function builtin_state(status: BuiltinModelStatus): DownloadState {
  switch (status.type) {
    case 'available':
      return { kind: 'available' };
    case 'downloading':
      return { kind: 'downloading', progress: status.progress };
    case 'corrupted':
      return { kind: 'corrupted', text: `${status.file_size} MB on disk, at least ${status.expected_min_size} MB expected` };
    case 'error':
      return { kind: 'failed', text: String((status as Record<string, unknown>).message ?? 'the file could not be read') };
    default:
      return { kind: 'missing' };
  }
}

export async function read_builtin(): Promise<void> {
  try {
    const name = await builtin_ai_get_recommended_model();
    builtin_model.value = await builtin_ai_get_model_info(name);
    if (!builtin_model.value) builtin_failure.value = `The model ${name} is not in the catalogue.`;
    else builtin_failure.value = null;
  } catch (error) {
    builtin_failure.value = `The summary model could not be read: ${error_text(error)}`;
  }
}

export function follow_builtin(): () => void {
  const stops = [
    on(EVENTS.BUILTIN_DOWNLOAD_PROGRESS, (p) => {
      if (!p || p.model !== builtin_model.value?.name) return;
      if (p.status === 'completed') builtin_live.value = { kind: 'available' };
      else if (p.status === 'cancelled') builtin_live.value = { kind: 'missing' };
      else builtin_live.value = { kind: 'downloading', progress: Number(p.progress) || 0 };
    }),
    on(EVENTS.BUILTIN_DOWNLOAD_ERROR, (p) => {
      if (!p || p.model !== builtin_model.value?.name) return;
      builtin_live.value = { kind: 'failed', text: p.error };
    }),
  ];
  return () => stops.forEach((stop) => stop());
}

export async function download_builtin(): Promise<void> {
  const model = builtin_model.value;
  if (!model) return;
  builtin_live.value = { kind: 'downloading', progress: 0 };
  try {
    await builtin_ai_download_model(model.name);
    builtin_live.value = null;
    await read_builtin();
  } catch (error) {
    builtin_live.value = { kind: 'failed', text: error_text(error) };
  }
}

export async function cancel_builtin(): Promise<void> {
  const model = builtin_model.value;
  if (!model) return;
  await builtin_ai_cancel_download(model.name).catch(
    (error) => (builtin_failure.value = `The download was not cancelled: ${error_text(error)}`),
  );
}
