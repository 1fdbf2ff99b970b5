// The meetings place: "Start recording" (and its stop), and the list of meetings newest first, read again
// whenever a recording ends or a meeting is made.
import { signal } from '@preact/signals';
import { useEffect } from 'preact/hooks';
import { error_text } from '../../bridge/channel';
import { api_get_meetings, type Meeting } from '../../bridge/commands';
import { meetings_changed, recording_state, start_recording, stop_current_recording } from '../../app/recording';
import { route_hash } from '../../app/routes';
import { format_duration } from '../../components/format';

const meetings = signal<Meeting[] | null>(null);
const read_error = signal<string | null>(null);

async function read_meetings(): Promise<void> {
  try {
    meetings.value = await api_get_meetings();
    read_error.value = null;
  } catch (error) {
    read_error.value = `The meetings could not be read: ${error_text(error)}`;
  }
}

function when(created_at: string): string {
  const date = new Date(created_at);
  return Number.isNaN(date.getTime()) ? created_at : date.toLocaleString();
}

function RecordButton() {
  const state = recording_state.value;
  if (state === 'recording' || state === 'stopping') {
    return (
      <button type="button" class="primary danger" disabled={state === 'stopping'} onClick={() => void stop_current_recording()}>
        {state === 'stopping' ? 'Stopping…' : 'Stop recording'}
      </button>
    );
  }
  return (
    <button
      type="button"
      class="primary"
      disabled={state === 'starting'}
      onClick={() => void start_recording({ origin: 'sidebar' })}
    >
      {state === 'starting' ? 'Starting…' : 'Start recording'}
    </button>
  );
}

export function MeetingsPlace() {
  const changes = meetings_changed.value;
  useEffect(() => {
    void read_meetings();
  }, [changes]);
  const list = meetings.value;
  return (
    <section class="place meetings" aria-labelledby="place-title">
      <header class="place-header">
        <h1 id="place-title">Meetings</h1>
        <RecordButton />
      </header>
      {read_error.value && (
        <p class="error" role="alert">
          {read_error.value}
        </p>
      )}
      {list === null ? (
        <p role="status">Reading the meetings…</p>
      ) : list.length === 0 ? (
        <p>No meetings yet. Press "Start recording" to record your first one.</p>
      ) : (
        <ul class="meeting-list" aria-label="Meetings">
          {list.map((m) => (
            <li key={m.id}>
              <a href={route_hash({ place: 'meeting', id: m.id })}>
                <span class="meeting-title">{m.title}</span>
                <span class="meeting-when">{when(m.created_at)}</span>
                {m.duration_seconds !== undefined && (
                  <span class="meeting-duration">{format_duration(m.duration_seconds)}</span>
                )}
              </a>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
