// The names of a meeting's two sides, the microphone ("host") and the computer's audio ("guest"), for the rows no
// speaker detection has named. The names are kept in the meeting's folder; once saved they are read back as the
// labels in effect and handed to the page, so the transcript shows them at once. With speaker labels off the sides
// show by their plain names whatever is stored, so the page says where to switch them on instead.
import { useState } from 'preact/hooks';
import { error_text } from '../../bridge/channel';
import {
  get_resolved_speaker_labels,
  save_meeting_speaker_labels,
  type ResolvedSpeakerLabels,
} from '../../bridge/commands';

interface Props {
  meeting_id: string;
  labels: ResolvedSpeakerLabels;
  on_saved: (labels: ResolvedSpeakerLabels) => void;
}

// The fields start from the labels in effect, and show them again as read back after a save.

export function SideLabels({ meeting_id, labels, on_saved }: Props) {
  const [host, set_host] = useState(labels.host_label);
  const [guest, set_guest] = useState(labels.guest_label);
  const [busy, set_busy] = useState(false);
  const [problem, set_problem] = useState<string | null>(null);
  const [status, set_status] = useState<string | null>(null);

  if (!labels.enabled) {
    return (
      <p class="muted side-labels-off">
        Speaker labels are off, so the two sides show as “Microphone” and “System audio”. To name them, switch on
        speaker identification in <a href="#/settings/speakers">Settings › Speakers</a>.
      </p>
    );
  }

  const save = async () => {
    set_busy(true);
    set_problem(null);
    set_status(null);
    try {
      // A blank name goes back to the name set for every meeting.
      await save_meeting_speaker_labels(meeting_id, host.trim() ? host : null, guest.trim() ? guest : null);
    } catch (error) {
      set_problem(`The names were not saved: ${error_text(error)}`);
      set_busy(false);
      return;
    }
    try {
      const resolved = await get_resolved_speaker_labels(meeting_id);
      set_host(resolved.host_label);
      set_guest(resolved.guest_label);
      on_saved(resolved);
      set_status('The names are saved.');
    } catch (error) {
      set_problem(`The names were saved, but could not be read back: ${error_text(error)}`);
    }
    set_busy(false);
  };

  const changed = host !== labels.host_label || guest !== labels.guest_label;
  return (
    <form
      class="side-labels"
      aria-label="Names of the two sides"
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
      <label>
        Microphone{' '}
        <input value={host} disabled={busy} onInput={(e) => set_host((e.currentTarget as HTMLInputElement).value)} />
      </label>
      <label>
        System audio{' '}
        <input value={guest} disabled={busy} onInput={(e) => set_guest((e.currentTarget as HTMLInputElement).value)} />
      </label>
      <button type="submit" disabled={busy || !changed}>
        Save names
      </button>
      {problem && (
        <p class="error" role="alert">
          {problem}
        </p>
      )}
      {status && !problem && <p role="status">{status}</p>}
    </form>
  );
}
