// The meeting's way to a new transcription of its audio: the form opens once the meeting's folder is known, since
// the retranscription reads the audio there, and closes again when the job it started ends.
import { useState } from 'preact/hooks';
import { error_text } from '../../bridge/channel';
import { api_get_meeting_folder_path } from '../../bridge/commands';
import { Retranscribe } from '../jobs/Retranscribe';

interface Props {
  meeting_id: string;
  title: string;
  unsaved_rows?: string | null; // the transcript's unsaved edits in words, which a whole new transcript leaves behind
  unsaved_speakers?: string | null; // the unsaved speaker names in words, which a new run's speakers leave behind
  on_discard?: (rows: boolean) => void; // the person gave those up to start the run (the edits too with `rows`)
}

export function RetranscribeEntry({ meeting_id, title, unsaved_rows = null, unsaved_speakers = null, on_discard }: Props) {
  const [folder, set_folder] = useState<string | null>(null);
  const [problem, set_problem] = useState<string | null>(null);

  const open = async () => {
    set_problem(null);
    try {
      const found = await api_get_meeting_folder_path(meeting_id);
      if (found) set_folder(found);
      else set_problem('This meeting has no folder with its audio, so it cannot be transcribed again.');
    } catch (e) {
      set_problem(`The meeting's folder could not be found: ${error_text(e)}`);
    }
  };

  if (folder) {
    return (
      <Retranscribe
        meetingId={meeting_id}
        meetingFolderPath={folder}
        meetingTitle={title}
        unsavedRows={unsaved_rows}
        unsavedSpeakers={unsaved_speakers}
        onDiscard={on_discard}
        onEnded={() => set_folder(null)}
      />
    );
  }
  return (
    <div class="retranscribe-entry">
      <button type="button" onClick={() => void open()}>
        Transcribe again…
      </button>
      {problem && (
        <p class="error" role="alert">
          {problem}
        </p>
      )}
    </div>
  );
}
