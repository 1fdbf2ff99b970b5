// After a crash: the notice of an interrupted recording, with the two recoveries it offers. The transcript
// recovery hands the folder's live transcript to the backend, which adds the segments the database lacks; the
// audio recovery rebuilds the meeting's audio from the recording's checkpoints. Each outcome is shown as it came.
import { useState } from 'preact/hooks';
import { error_text } from '../../bridge/channel';
import {
  api_dismiss_interrupted_notice,
  api_get_meeting_folder_path,
  api_recover_missing_transcripts,
  read_saved_transcripts,
  recover_audio_from_checkpoints,
  type SavedSegment,
} from '../../bridge/commands';

// A live segment as the stored segment record the save commands read.
export function stored_segment(s: SavedSegment) {
  return {
    id: s.id,
    text: s.text,
    timestamp: s.wall_clock_rfc3339,
    audio_start_time: s.audio_start_time,
    audio_end_time: s.audio_end_time,
    duration: s.duration,
    ...(s.speaker === undefined ? {} : { speaker: s.speaker }),
    sequence_id: s.sequence_id,
    ...(s.words === undefined ? {} : { words: s.words }),
  };
}

async function folder_of(id: string): Promise<string> {
  const folder = await api_get_meeting_folder_path(id);
  if (!folder) throw 'This meeting has no folder.';
  return folder;
}

interface Props {
  id: string;
  on_dismissed: () => void;
  on_recovered: () => void; // the transcript has new rows: read the meeting again
}

export function InterruptedNotice({ id, on_dismissed, on_recovered }: Props) {
  const [outcome, set_outcome] = useState<string | null>(null);
  const [busy, set_busy] = useState(false);
  const act = (what: () => Promise<string>) => async () => {
    set_busy(true);
    try {
      set_outcome(await what());
    } catch (error) {
      set_outcome(error_text(error));
    } finally {
      set_busy(false);
    }
  };
  const recover_transcript = act(async () => {
    try {
      const saved = await read_saved_transcripts(await folder_of(id));
      const { inserted, unproven } = await api_recover_missing_transcripts(id, saved.map(stored_segment));
      if (inserted > 0) on_recovered();
      return `Transcript recovery: ${inserted} ${inserted === 1 ? 'segment' : 'segments'} added` +
        (unproven > 0 ? `, ${unproven} not proven and left out.` : '.');
    } catch (error) {
      return `The transcript was not recovered: ${error_text(error)}`;
    }
  });
  const recover_audio = act(async () => {
    try {
      const status = await recover_audio_from_checkpoints(await folder_of(id));
      return `Audio recovery (${status.status}): ${status.message}`;
    } catch (error) {
      return `The audio was not recovered: ${error_text(error)}`;
    }
  });
  return (
    <div class="banner interrupted" role="note">
      <span>This recording was interrupted; what was saved before it stopped is kept.</span>
      <button type="button" disabled={busy} onClick={recover_transcript}>
        Recover the transcript
      </button>
      <button type="button" disabled={busy} onClick={recover_audio}>
        Recover the audio
      </button>
      <button
        type="button"
        disabled={busy}
        onClick={() =>
          api_dismiss_interrupted_notice(id).then(on_dismissed, (error) =>
            set_outcome(`The notice was not dismissed: ${error_text(error)}`),
          )
        }
      >
        Dismiss
      </button>
      {outcome && <p class="outcome" role="status">{outcome}</p>}
    </div>
  );
}
