// "Delete all recordings" (shown under Settings): every meeting whose folder lies in the recordings folder, or
// only their audio, after a confirmation that names the folder, the count and what goes. The outcome is shown in
// the backend's counts; meetings kept outside the recordings folder are never touched.
import { useState } from 'preact/hooks';
import { error_text } from '../../bridge/channel';
import {
  api_delete_all_recordings,
  api_get_meetings,
  get_recording_preferences,
  type DeleteAllOutcome,
  type RetentionMode,
} from '../../bridge/commands';
import { meetings_changed } from '../../app/recording';

interface Asking {
  mode: RetentionMode;
  folder: string;
  meetings: number;
}

function outcome_text(mode: RetentionMode, o: DeleteAllOutcome): string {
  const parts =
    mode === 'whole_meeting'
      ? [`${o.deletedMeetings} meetings deleted`, o.wholeMeetingFailed > 0 && `${o.wholeMeetingFailed} could not be deleted`]
      : [`audio removed from ${o.audioPurged} meetings`, o.audioPurgeFailed > 0 && `${o.audioPurgeFailed} failed`];
  parts.push(o.skippedOutsideRoot > 0 && `${o.skippedOutsideRoot} outside the recordings folder left alone`);
  parts.push(o.skippedAbsent > 0 && `${o.skippedAbsent} whose folder could not be read left alone`);
  const text = parts.filter(Boolean).join(', ');
  return text.charAt(0).toUpperCase() + text.slice(1) + '.';
}

export function DeleteAllRecordings() {
  const [asking, set_asking] = useState<Asking | null>(null);
  const [said, set_said] = useState<string | null>(null);
  const [busy, set_busy] = useState(false);
  const ask = async (mode: RetentionMode) => {
    set_said(null);
    try {
      const [preferences, meetings] = await Promise.all([get_recording_preferences(), api_get_meetings()]);
      set_asking({ mode, folder: preferences.recordings_root, meetings: meetings.length });
    } catch (error) {
      set_said(`The recordings could not be listed: ${error_text(error)}`);
    }
  };
  const go = async (a: Asking) => {
    set_busy(true);
    try {
      const outcome = await api_delete_all_recordings(a.mode);
      set_said(outcome_text(a.mode, outcome));
      meetings_changed.value += 1;
    } catch (error) {
      set_said(`Nothing was deleted: ${error_text(error)}`);
    } finally {
      set_busy(false);
      set_asking(null);
    }
  };
  return (
    <div class="delete-all">
      <h3>Delete all recordings</h3>
      <div class="dialog-buttons">
        <button type="button" class="danger" onClick={() => void ask('whole_meeting')}>
          Delete all recordings…
        </button>
        <button type="button" onClick={() => void ask('audio_only')}>
          Delete only the audio…
        </button>
      </div>
      {asking && (
        <div class="dialog" role="alertdialog" aria-label="Confirm the delete">
          <p>
            {asking.mode === 'whole_meeting'
              ? `This deletes every meeting whose folder is in ${asking.folder} (of ${asking.meetings} meetings): its transcript, summary, audio and folder. It cannot be undone.`
              : `This deletes the audio of every meeting whose folder is in ${asking.folder} (of ${asking.meetings} meetings). Their transcripts and summaries stay.`}
          </p>
          <div class="dialog-buttons">
            <button type="button" onClick={() => set_asking(null)}>
              Cancel
            </button>
            <button type="button" class="danger" disabled={busy} onClick={() => void go(asking)}>
              {asking.mode === 'whole_meeting' ? 'Delete everything' : 'Delete the audio'}
            </button>
          </div>
        </div>
      )}
      {said && <p role="status">{said}</p>}
    </div>
  );
}
