// Settings > General: the language spoken in meetings, the recordings folder and its options, moving, copying
// or backing up every recording, retention (its preview always shown before a sweep), the database's folder,
// and removing every recording.
import { useEffect, useState } from 'preact/hooks';
import { choose_language, current_language } from '../../../app/language';
import { error_text } from '../../../bridge/channel';
import { EVENTS, on } from '../../../bridge/events';
import { api_get_usage_stats, get_audio_player_config, get_database_directory, save_audio_player_config } from '../../../bridge/commands';
import {
  api_delete_all_recordings,
  compute_retention_preview,
  confirm_retention_sweep,
  get_default_recordings_folder_path,
  get_recording_preferences,
  get_recordings_location_info,
  get_retention_config,
  open_database_folder,
  open_recordings_folder,
  select_recording_folder,
  set_recording_preferences,
  set_retention_config,
  transfer_recordings,
  type RetentionMode,
  type RetentionPreview,
  type TransferMode,
  type TransferProgress,
} from '../../../bridge/settings';
import { Confirm } from '../../../components/Dialog';
import { count_of, format_bytes } from '../../../components/format';
import { LanguageOptions } from '../../../components/LanguageOptions';
import { NumberField, number_or_refusal } from '../../../components/NumberField';
import { Action, ErrorText, Group, OutcomeText, RecordForm, SavedCheck, Shown, StatusText, useOutcome, useRead, useUnsaved, type FieldLabels } from './common';

function Language() {
  const [read, , set] = useRead(current_language, 'The language');
  const [outcome, attempt] = useOutcome();
  return (
    <Group title="Language">
      <Shown read={read}>
        {(value) => (
          <label>
            Language spoken in meetings{' '}
            <select
              value={value}
              onChange={(e) => {
                const next = (e.target as HTMLSelectElement).value;
                void attempt(() => choose_language(next), 'The language was not saved', () => 'Language saved.').then(
                  (done) => done && set(next),
                );
              }}
            >
              <LanguageOptions value={value} />
            </select>
          </label>
        )}
      </Shown>
      <OutcomeText outcome={outcome} />
    </Group>
  );
}

function RecordingsFolder() {
  const [location, again] = useRead(get_recordings_location_info, 'The recordings folder');
  const [default_path] = useRead(get_default_recordings_folder_path, 'The default folder');
  return (
    <Group title="Recordings folder">
      <Shown read={location}>
        {(info) => (
          <p>
            <span aria-label="Current recordings folder">{info.path}</span> · {format_bytes(info.totalSizeBytes)} of recordings
            {info.freeSpaceBytes !== null && <> · {format_bytes(info.freeSpaceBytes)} free</>}
          </p>
        )}
      </Shown>
      {default_path.kind === 'ready' && <p class="muted">The default folder is {default_path.value}.</p>}
      <Action label="Open the recordings folder" run={open_recordings_folder} failed="The folder did not open" />
      <Transfer onDone={() => void again()} />
      <RecordForm
        title="Recording options"
        read={get_recording_preferences}
        save={(record) => set_recording_preferences(record)}
        hidden={KEPT_AS_STORED}
        labels={RECORDING_LABELS}
      />
    </Group>
  );
}

const RECORDING_LABELS: FieldLabels = {
  save_folder: 'Folder the recordings are saved in',
  auto_save: 'Save recordings automatically',
  file_format: 'Audio file format (the file name ending, such as mp4)',
  preferred_mic_device: 'Preferred microphone',
  preferred_system_device: 'Preferred device of the computer audio',
  system_audio_backend: 'How the computer audio is captured (such as coreaudio)',
};

// The recording options' save keeps these as stored: the folder moves only with its recordings (a transfer) and
// retention has its own group.
const KEPT_AS_STORED = ['recordings_root', 'audio_retention_days', 'retention_mode', 'retention_ack'];

const RETENTION_DAYS = { whole: true, min: 0 };

const TRANSFER_MODES: [TransferMode, string][] = [
  ['move', 'Move the recordings there'],
  ['copy', 'Copy the recordings there'],
  ['backup', 'Back the recordings up there'],
];
const EXISTS = 'DESTINATION_EXISTS:';

function transfer_progress_words(p: TransferProgress): string {
  if (p.phase === 'staging' && p.bytesTotal) {
    return `Copied ${format_bytes(p.bytesCopied)} of ${format_bytes(p.bytesTotal)}`;
  }
  if (p.phase === 'done') return 'Checked and finished';
  return 'Starting';
}

function Transfer({ onDone }: { onDone: () => void }) {
  const [mode, setMode] = useState<TransferMode>('move');
  const [destination, setDestination] = useState('');
  const [progress, setProgress] = useState<TransferProgress | null>(null);
  const [exists, setExists] = useState<string | null>(null);
  const [kept, setKept] = useState(false);
  const [pick_error, setPickError] = useState<string | null>(null);
  const [outcome, attempt, busy] = useOutcome();
  useEffect(() => on(EVENTS.TRANSFER_PROGRESS, (p) => setProgress(p)), []);

  const run = async (overwrite: boolean) => {
    setExists(null);
    setKept(false);
    setProgress(null);
    let refused_exists = false;
    const done = await attempt(
      async () => {
        try {
          return await transfer_recordings(mode, destination.trim(), overwrite);
        } catch (error) {
          const text = error_text(error);
          if (text.startsWith(EXISTS)) {
            refused_exists = true;
            setExists(text.slice(EXISTS.length));
          }
          throw error;
        }
      },
      'The recordings were not transferred',
      (d) => `${d.files} files (${format_bytes(d.bytes)}) are now in ${d.finalDir}.`,
    );
    if (done) onDone();
    if (refused_exists) setProgress(null);
  };
  const pick = async () => {
    setPickError(null);
    try {
      const picked = await select_recording_folder();
      if (picked) setDestination(picked);
    } catch (error) {
      setPickError(`The folder could not be chosen: ${error_text(error)}`);
    }
  };
  return (
    <form
      aria-label="Transfer the recordings"
      onSubmit={(e) => {
        e.preventDefault();
        void run(false);
      }}
    >
      <h4>Move, copy or back up all recordings</h4>
      <label>
        What{' '}
        <select value={mode} onChange={(e) => setMode((e.target as HTMLSelectElement).value as TransferMode)}>
          {TRANSFER_MODES.map(([m, words]) => (
            <option key={m} value={m}>
              {words}
            </option>
          ))}
        </select>
      </label>{' '}
      <label>
        Folder{' '}
        <input type="text" value={destination} onInput={(e) => setDestination((e.target as HTMLInputElement).value)} />
      </label>{' '}
      <button type="button" onClick={() => void pick()}>
        Choose…
      </button>{' '}
      <button type="submit" disabled={busy || destination.trim() === ''}>
        Transfer
      </button>
      {busy && progress && (
        <p role="status" aria-label="Transfer progress">
          {progress.phase === 'staging' && progress.bytesTotal ? (
            <progress max={progress.bytesTotal} value={progress.bytesCopied ?? 0} />
          ) : null}{' '}
          {transfer_progress_words(progress)}
        </p>
      )}
      <ErrorText text={pick_error} />
      {exists && (
        <Confirm
          title="Replace the recordings there?"
          act="Replace what is there"
          keep="Keep what is there"
          danger
          on_act={() => void run(true)}
          on_keep={() => {
            setExists(null);
            setKept(true);
          }}
        >
          <p>{exists} already holds recordings. Replacing removes them for the ones being transferred.</p>
        </Confirm>
      )}
      {/* A refusal for a folder that holds recordings is the question above, not an error. */}
      {kept ? <StatusText text="Nothing was transferred; the folder keeps what it holds." /> : !exists && <OutcomeText outcome={outcome} />}
    </form>
  );
}

function Retention() {
  const [config, , set] = useRead(get_retention_config, 'Retention');
  const [days, setDays] = useState<string | null>(null);
  const [mode, setMode] = useState<RetentionMode | null>(null);
  const [preview, setPreview] = useState<RetentionPreview | null>(null);
  const [saved, save] = useOutcome();
  const unsaved = useUnsaved('the retention');
  const [previewed, ask_preview] = useOutcome();
  const [swept, sweep, sweeping] = useOutcome();
  if (config.kind !== 'ready') return <Group title="Retention"><Shown read={config}>{() => null}</Shown></Group>;
  const c = config.value;
  const shown_days = days ?? (c.enabledDays === null ? '' : String(c.enabledDays));
  const shown_mode = mode ?? c.mode;
  return (
    <Group title="Retention">
      <form
        aria-label="Retention"
        onSubmit={(e) => {
          e.preventDefault();
          // An empty field keeps everything; text that is not a whole number of days is refused beside it.
          const days_read = number_or_refusal(shown_days, RETENTION_DAYS, 'Remove after');
          if ('refused' in days_read) return;
          const n = days_read.value;
          setPreview(null);
          void save(() => set_retention_config(n, shown_mode), 'Retention was not saved', (next) => {
            set(next);
            setDays(null);
            setMode(null);
            unsaved.saved();
            return next.enabledDays === null ? 'Recordings are kept.' : `Recordings older than ${next.enabledDays} days go.`;
          });
        }}
      >
        <NumberField
          label="Remove after (days, 0 or more; empty keeps everything)"
          text={shown_days}
          onText={(t) => {
            unsaved.changed();
            setDays(t);
          }}
          rules={RETENTION_DAYS}
        />{' '}
        <label>
          What goes{' '}
          <select
            value={shown_mode}
            onChange={(e) => {
              unsaved.changed();
              setMode((e.target as HTMLSelectElement).value as RetentionMode);
            }}
          >
            <option value="audio_only">The audio only</option>
            <option value="whole_meeting">The whole meeting</option>
          </select>
        </label>{' '}
        <button type="submit">Save retention</button>
        <OutcomeText outcome={saved} />
      </form>
      {c.enabledDays !== null && (
        <button
          type="button"
          onClick={() =>
            void ask_preview(compute_retention_preview, 'The preview could not be made').then((p) => p && setPreview(p.value))
          }
        >
          Show what would go
        </button>
      )}
      <OutcomeText outcome={previewed} />
      {preview && (
        <div aria-label="Retention preview">
          <p role="status">
            {preview.count === 0
              ? 'Nothing is old enough to go.'
              : `${count_of(preview.count, 'meeting')} would lose ${preview.mode === 'audio_only' ? 'their audio' : 'everything'}` +
                (preview.untranscribedCount ? `, ${preview.untranscribedCount} of them without a transcript or summary` : '') +
                '.'}
            {preview.skippedOutsideRootCount > 0 && ` ${preview.skippedOutsideRootCount} outside the recordings folder stay.`}
          </p>
          <ul>
            {preview.meetings.map((m) => (
              <li key={m.id} data-meeting={m.id}>
                {m.title} ({m.createdAt.slice(0, 10)})
              </li>
            ))}
          </ul>
          {preview.count > 0 && (
            <button
              type="button"
              disabled={sweeping}
              onClick={() =>
                void sweep(
                  () => confirm_retention_sweep(true, preview.settingKey),
                  'The sweep did not run',
                  (n) =>
                    `Removed: the audio of ${count_of(n.audioPurged, 'meeting')}, ${count_of(n.meetingsRemoved, 'whole meeting')}.` +
                    (n.audioPurgeFailed + n.wholeMeetingFailed > 0
                      ? ` ${n.audioPurgeFailed + n.wholeMeetingFailed} could not be removed.`
                      : ''),
                ).then((n) => n && setPreview(null))
              }
            >
              Remove these now
            </button>
          )}
        </div>
      )}
      <OutcomeText outcome={swept} />
    </Group>
  );
}

function Database() {
  const [dir] = useRead(get_database_directory, 'The database folder');
  return (
    <Group title="Database">
      <Shown read={dir}>{(path) => <p aria-label="Database folder">{path}</p>}</Shown>
      <Action label="Open the database folder" run={open_database_folder} failed="The folder did not open" />
    </Group>
  );
}

// What deleting every recording removes, in words: how many meetings and whether their files go with them.
function delete_all_words(mode: RetentionMode, meetings: number | null): string {
  const how_many = meetings === null ? 'every meeting' : count_of(meetings, 'meeting');
  return mode === 'audio_only'
    ? `The audio files of ${how_many} are deleted; their transcripts and summaries stay.`
    : `${how_many === 'every meeting' ? 'Every meeting' : how_many} ${meetings === 1 ? 'is' : 'are'} deleted whole: transcripts, summaries and their folders with the audio files.`;
}

function DeleteAll() {
  // While the question is open, what it asks about is fixed: the mode it was opened with and the count read then.
  const [armed, setArmed] = useState<{ mode: RetentionMode; meetings: number | null; unread: string | null } | null>(null);
  const [mode, setMode] = useState<RetentionMode>('audio_only');
  const [opening, setOpening] = useState(false);
  const [outcome, attempt, busy] = useOutcome();
  const arm = async () => {
    setOpening(true);
    try {
      const stats = await api_get_usage_stats();
      setArmed({ mode, meetings: stats.meetingCount, unread: null });
    } catch (error) {
      setArmed({ mode, meetings: null, unread: `How many meetings there are could not be read: ${error_text(error)}` });
    } finally {
      setOpening(false);
    }
  };
  const run = (chosen: RetentionMode) =>
    void attempt(
      () => api_delete_all_recordings(true, chosen),
      'The recordings were not deleted',
      (r) =>
        `Deleted: the audio of ${count_of(Number(r.audioPurged) || 0, 'meeting')}, ${count_of(Number(r.deletedMeetings) || 0, 'whole meeting')}.` +
        (Number(r.audioPurgeFailed) + Number(r.wholeMeetingFailed) > 0
          ? ` ${Number(r.audioPurgeFailed) + Number(r.wholeMeetingFailed)} could not be removed.`
          : ''),
    ).then(() => setArmed(null));
  return (
    <Group title="Delete all recordings">
      <label>
        What goes{' '}
        <select
          value={mode}
          disabled={armed !== null || busy}
          onChange={(e) => setMode((e.target as HTMLSelectElement).value as RetentionMode)}
        >
          <option value="audio_only">The audio of every meeting</option>
          <option value="whole_meeting">Every meeting, whole</option>
        </select>
      </label>{' '}
      <button type="button" disabled={opening} onClick={() => void arm()}>
        Delete all recordings…
      </button>
      {armed && (
        <Confirm
          title="Delete all recordings"
          act="Delete them now"
          keep="Keep them"
          danger
          busy={busy}
          on_act={() => run(armed.mode)}
          on_keep={() => setArmed(null)}
        >
          <p>{delete_all_words(armed.mode, armed.meetings)} This cannot be undone.</p>
          <ErrorText text={armed.unread} />
        </Confirm>
      )}
      <OutcomeText outcome={outcome} />
    </Group>
  );
}

// The meeting page's audio player, on or off; the switch shows what was read back after the save.
function PlayerSwitch() {
  const [config, again] = useRead(get_audio_player_config, 'The player setting');
  const [outcome, attempt] = useOutcome();
  return (
    <Group title="Audio player">
      <Shown read={config}>
        {(value) => (
          <SavedCheck
            on={value.enabled}
            label="Play a meeting's audio on its page"
            onToggle={(next) =>
              void attempt(() => save_audio_player_config({ enabled: next }), 'The player setting was not saved', () =>
                next ? 'The player is on.' : 'The player is off.',
              ).finally(again)
            }
          />
        )}
      </Shown>
      <OutcomeText outcome={outcome} />
    </Group>
  );
}

export function GeneralSection() {
  return (
    <>
      <Language />
      <PlayerSwitch />
      <RecordingsFolder />
      <Retention />
      <Database />
      <DeleteAll />
    </>
  );
}
