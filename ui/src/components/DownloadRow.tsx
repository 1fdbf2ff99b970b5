// One downloadable model as a table row: its name, size and state, and the action the state allows (download,
// cancel with the progress, retry after a failure, use once it is there). Speech and summary models share it.
import { format_bytes } from './format';

export type DownloadState =
  | { kind: 'missing' }
  | { kind: 'downloading'; progress: number }
  | { kind: 'available' }
  | { kind: 'failed'; text: string }
  | { kind: 'corrupted'; text: string };

export interface DownloadRowProps {
  name: string;
  label?: string;
  size_mb: number;
  detail?: string;
  state: DownloadState;
  // The model the settings name; said only of a model that is on disk.
  in_use?: boolean;
  onDownload: () => void;
  onCancel: () => void;
  onRetry: () => void;
  onUse?: () => void;
  // How the model is placed by hand ("put the file at …"), said after a failed download.
  by_hand?: string;
}

export function state_words(state: DownloadState): string {
  switch (state.kind) {
    case 'missing':
      return 'Not downloaded';
    case 'downloading':
      return `Downloading ${state.progress}%`;
    case 'available':
      return 'Downloaded';
    case 'failed':
      return `Download failed: ${state.text.trim() || 'the download stopped without saying why'}`;
    case 'corrupted':
      return `Damaged: ${state.text}`;
  }
}

export function DownloadRow(p: DownloadRowProps) {
  const label = p.label ?? p.name;
  const s = p.state;
  return (
    <tr data-model={p.name}>
      <th scope="row">
        {label}
        {p.detail && <div class="muted">{p.detail}</div>}
      </th>
      <td>{format_bytes(p.size_mb * 1_000_000)}</td>
      <td aria-label={`State of ${label}`}>
        {s.kind === 'downloading' ? (
          <progress max={100} value={s.progress} aria-label={`Download of ${label}`}>
            {s.progress}%
          </progress>
        ) : null}{' '}
        {/* The settings may name a model that is not on disk (yet, or any more): its state is what is true. */}
        {p.in_use && s.kind === 'available' ? 'In use' : state_words(s)}
        {s.kind === 'failed' && p.by_hand && (
          <div class="muted">
            You can also place it by hand: {p.by_hand}, then press "Check again" (or come back to this
            window).
          </div>
        )}
      </td>
      <td>
        {s.kind === 'missing' && (
          <button type="button" onClick={p.onDownload} aria-label={`Download ${label}`}>
            Download
          </button>
        )}
        {s.kind === 'downloading' && (
          <button type="button" onClick={p.onCancel} aria-label={`Cancel the download of ${label}`}>
            Cancel
          </button>
        )}
        {(s.kind === 'failed' || s.kind === 'corrupted') && (
          <button type="button" onClick={p.onRetry} aria-label={`Retry the download of ${label}`}>
            Retry
          </button>
        )}
        {s.kind === 'available' && p.onUse && !p.in_use && (
          <button type="button" onClick={p.onUse} aria-label={`Use ${label}`}>
            Use this model
          </button>
        )}
      </td>
    </tr>
  );
}
