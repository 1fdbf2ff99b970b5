// The meetings place: "Start recording" (and its stop), the usage summary, the transcript search and the list of
// meetings newest first, read again whenever a recording ends, a meeting is made or one is deleted. The list
// renders only the rows in view, so thousands of meetings open as fast as a few.
import { signal } from '@preact/signals';
import { useEffect, useRef, useState } from 'preact/hooks';
import { error_text } from '../../bridge/channel';
import { newest_wins } from '../../bridge/newest';
import {
  api_get_meetings,
  api_get_usage_stats,
  api_search_transcripts,
  type Meeting,
  type TranscriptSearchResult,
  type UsageStats,
} from '../../bridge/commands';
import { meetings_changed, recording_state, start_recording, stop_current_recording } from '../../app/recording';
import { route_hash } from '../../app/routes';
import { format_duration, count_of } from '../../components/format';
import { useNewest } from '../../components/use_newest';
import { VirtualList } from '../../components/VirtualList';
import { open_meeting_at } from '../meeting/open_at';

const meetings = signal<Meeting[] | null>(null);
const read_error = signal<string | null>(null);
const usage = signal<UsageStats | null>(null);
const usage_error = signal<string | null>(null);
const ROW_HEIGHT = 52;
const HIT_ROW_HEIGHT = 60;

// Read again at each change (a recording ended, a meeting made or deleted): an older read that answers after a
// newer one is dropped.
const meeting_reads = newest_wins();
const usage_reads = newest_wins();

const read_meetings = () =>
  meeting_reads.run(
    api_get_meetings,
    (list) => {
      meetings.value = list;
      read_error.value = null;
    },
    (error) => void (read_error.value = `The meetings could not be read: ${error_text(error)}`),
  );

const read_usage = () =>
  usage_reads.run(
    api_get_usage_stats,
    (stats) => {
      usage.value = stats;
      usage_error.value = null;
    },
    (error) => void (usage_error.value = `The usage summary could not be read: ${error_text(error)}`),
  );

function when(created_at: string): string {
  const date = new Date(created_at);
  return Number.isNaN(date.getTime()) ? created_at : date.toLocaleString();
}

const STATUS_LABELS: Record<string, string> = {
  recording: 'Recording',
  interrupted: 'Interrupted',
  imported: 'Imported',
};

function RecordButton() {
  const state = recording_state.value;
  // Disabled while it starts or stops, the button loses the focus; the page's focus watch gives it back to the
  // same element, drawn as the other button.
  if (state === 'recording' || state === 'stopping') {
    return (
      <button
        type="button"
        class="primary danger"
        disabled={state === 'stopping'}
        onClick={() => void stop_current_recording()}
      >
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

function Usage() {
  if (usage_error.value) return <p class="usage muted">{usage_error.value}</p>;
  const u = usage.value;
  if (!u) return null;
  return (
    <p class="usage muted" aria-label="Usage">
      {count_of(u.meetingCount, 'meeting')} · {format_duration(u.totalRecordingSeconds)} recorded · {u.meetingsWithTranscript} with a
      transcript · {count_of(u.summariesGenerated, 'summary', 'summaries')}
    </p>
  );
}

// One hit: its meeting, where in it, and the words around the match (on one line, so every row has the same
// height); it opens the meeting at the matched segment.
function HitRow({ hit, tab }: { hit: TranscriptSearchResult; tab: 0 | -1 }) {
  return (
    <a
      href={route_hash({ place: 'meeting', id: hit.id })}
      tabIndex={tab}
      data-row-focus
      onClick={(e) => {
        e.preventDefault();
        open_meeting_at(hit.id, hit.audioStartTime);
      }}
    >
      <span class="meeting-title" title={hit.title}>
        {hit.title}
      </span>
      {hit.audioStartTime !== undefined && <span class="meeting-when">{format_duration(hit.audioStartTime)}</span>}
      <span class="match" title={hit.matchContext}>
        {hit.matchContext}
      </span>
    </a>
  );
}

// The transcript search and its hits. A common word finds a hit in every meeting, so the hits render as the
// meetings do: only those in view.
function Search() {
  const [query, set_query] = useState('');
  const [found, set_found] = useState<TranscriptSearchResult[] | null>(null);
  const [failed, set_failed] = useState<string | null>(null);
  const asked = useRef('');
  // An answer that comes after a newer search, or after the box was emptied, is dropped.
  const search = useNewest();
  const run = async () => {
    asked.current = query;
    if (!query.trim()) {
      search.drop();
      set_found(null);
      set_failed(null);
      return;
    }
    await search.run(
      () => api_search_transcripts(query),
      (answer) => {
        set_found(answer);
        set_failed(null);
      },
      // The hits shown were another search's: they go with the failure of this one.
      (error) => {
        set_found(null);
        set_failed(`The search failed: ${error_text(error)}`);
      },
    );
  };
  return (
    <>
      <form
        class="search"
        role="search"
        onSubmit={(e) => {
          e.preventDefault();
          void run();
        }}
      >
        <input
          type="search"
          aria-label="Search the transcripts"
          placeholder="Search the transcripts"
          value={query}
          onInput={(e) => {
            const value = (e.currentTarget as HTMLInputElement).value;
            set_query(value);
            if (!value.trim()) {
              search.drop();
              set_found(null);
              set_failed(null);
            }
          }}
        />
        <button type="submit">Search</button>
      </form>
      {failed && (
        <p class="error" role="alert">
          {failed}
        </p>
      )}
      {found && found.length === 0 && <p>Nothing found for "{asked.current}".</p>}
      {found && found.length > 0 && (
        <p class="search-count" role="status">
          {count_of(found.length, 'hit')} for "{asked.current}"
        </p>
      )}
      {found && found.length > 0 && (
        <VirtualList
          items={found}
          row_height={HIT_ROW_HEIGHT}
          label="Search results"
          class_name="search-results"
          item_key={(hit) => `${hit.id}-${hit.audioStartTime ?? ''}-${hit.matchContext}`}
          row={(hit, _, tab) => <HitRow hit={hit} tab={tab} />}
        />
      )}
    </>
  );
}

function MeetingRow({ m, tab }: { m: Meeting; tab: 0 | -1 }) {
  const status = m.status ? STATUS_LABELS[m.status] : undefined;
  return (
    // A long title is cut at two lines in its row; the whole of it is in the row's text (read by screen readers)
    // and shown on hover.
    <a class="meeting-row" href={route_hash({ place: 'meeting', id: m.id })} tabIndex={tab} data-row-focus title={m.title}>
      <span class="meeting-title">{m.title}</span>
      {status && <span class={`status status-${m.status}`}>{status}</span>}
      <span class="meeting-when">{when(m.created_at)}</span>
      {m.duration_seconds !== undefined && <span class="meeting-duration">{format_duration(m.duration_seconds)}</span>}
    </a>
  );
}

export function MeetingsPlace() {
  const changes = meetings_changed.value;
  useEffect(() => {
    void read_meetings();
    void read_usage();
  }, [changes]);
  const list = meetings.value;
  return (
    <section class="place meetings" aria-labelledby="place-title">
      <header class="place-header">
        <h1 id="place-title">Meetings</h1>
        <RecordButton />
      </header>
      <Usage />
      <Search />
      {read_error.value && (
        <p class="error" role="alert">
          {read_error.value}
        </p>
      )}
      {list === null ? (
        !read_error.value && <p role="status">Reading the meetings…</p>
      ) : list.length === 0 ? (
        <p class="empty">
          No meetings yet. Press "Start recording" to record your first one, or import a recording from a file.
        </p>
      ) : (
        <VirtualList
          items={list}
          row_height={ROW_HEIGHT}
          label="Meetings"
          class_name="meeting-list"
          item_key={(m) => m.id}
          row={(m, _, tab) => <MeetingRow m={m} tab={tab} />}
        />
      )}
    </section>
  );
}
