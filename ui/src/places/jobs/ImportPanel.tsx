// Import of an audio or video file as a new meeting: the file (from the dialog or a drop), the backend's answer
// about it, the title and the transcription choices, then the start. The job itself is followed in the list.
import { useState } from 'preact/hooks';
import type { AudioFileInfo } from '../../bridge/commands';
import { format_bytes, format_duration } from '../../components/format';
import { chosen_file, choose_file, import_busy, import_error, start_chosen_import } from './import';
import { choice_args, TranscriptionChoiceFields, useChoiceForm } from './TranscriptionChoice';

// The checked file, its title (the file's name until the user types another) and the transcription choices.
function ImportForm({ file }: { file: AudioFileInfo }) {
  const [title, set_title] = useState(file.filename);
  const choice = useChoiceForm();
  return (
    <form
      class="import-form"
      aria-label="The file to import"
      onSubmit={(e) => {
        e.preventDefault();
        if (choice?.ready) void start_chosen_import(title, choice_args(choice.choice));
      }}
    >
      <dl class="file-facts">
        <dt>File</dt>
        <dd>{file.path}</dd>
        <dt>Format</dt>
        <dd>{file.format}</dd>
        <dt>Duration</dt>
        <dd>{format_duration(file.duration_seconds)}</dd>
        <dt>Size</dt>
        <dd>{format_bytes(file.size_bytes)}</dd>
      </dl>
      <label for="import-meeting-title">Meeting title</label>
      <input
        id="import-meeting-title"
        type="text"
        value={title}
        onInput={(e) => set_title((e.target as HTMLInputElement).value)}
      />
      <TranscriptionChoiceFields form={choice} idPrefix="import" />
      <div class="form-actions">
        <button type="submit" class="primary" disabled={import_busy.value || !choice?.ready}>
          Import
        </button>
        <button type="button" onClick={() => (chosen_file.value = null)}>
          Choose another file
        </button>
      </div>
    </form>
  );
}

export function ImportPanel() {
  const file = chosen_file.value;

  return (
    <section class="import-panel" aria-labelledby="import-title">
      <h2 id="import-title">Import a recording</h2>
      <p>Choose an audio or video file, or drop one on the window.</p>
      <button type="button" disabled={import_busy.value} onClick={() => void choose_file()}>
        Choose a file…
      </button>
      {import_error.value && (
        <p class="error" role="alert">
          {import_error.value}
        </p>
      )}
      {file && <ImportForm key={file.path} file={file} />}
    </section>
  );
}
