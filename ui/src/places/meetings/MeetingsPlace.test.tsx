import { fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import { recording_state } from '../../app/recording';
import { notices } from '../../app/notices';
import { install_scripted, fail, Held } from '../../test/scripted_channel';
import { a11y_faults } from '../../test/axe';
import { keep_focus_through_disabling } from '../../components/focus';
import { open_at_request } from '../meeting/open_at';
import { MeetingsPlace } from './MeetingsPlace';

beforeEach(() => {
  recording_state.value = 'idle';
  notices.value = [];
});

describe('the meetings place', () => {
  it('starts a recording, stops it and lists the new meeting first', async () => {
    let listed = [{ id: 'old', title: 'Earlier call', created_at: '2026-12-01T09:00:00Z' }];
    const channel = install_scripted({
      api_get_meetings: () => listed,
      start_recording_with_devices_and_meeting: null,
      get_database_directory: '/home/u/.config/com.corvane.zyle',
      stop_recording: () => {
        listed = [{ id: 'new', title: 'Meeting 18 Dec', created_at: '2026-12-18T10:00:00Z' }, ...listed];
        return { outcome: 'stopped' };
      },
    });
    // The page's focus watch, as the page installs it.
    const stop_watch = keep_focus_through_disabling();
    render(<MeetingsPlace />);
    expect(await screen.findByText('Earlier call')).toBeTruthy();
    const start = screen.getByRole('button', { name: 'Start recording' });
    start.focus();
    fireEvent.click(start);
    // The browser takes the focus off the button disabled under it while it starts (the document here keeps it).
    const active = vi.spyOn(document, 'activeElement', 'get').mockReturnValue(document.body);
    const focus = vi.spyOn(HTMLElement.prototype, 'focus');
    const stop = await screen.findByRole('button', { name: 'Stop recording' });
    expect(focus.mock.contexts).toEqual([stop]);
    active.mockRestore();
    focus.mockRestore();
    stop_watch();
    fireEvent.click(stop);
    await waitFor(() => expect(screen.getAllByRole('link').map((a) => a.textContent)[0]).toContain('Meeting 18 Dec'));
    expect(channel.called('start_recording_with_devices_and_meeting')[0]).toMatchObject({ origin: 'sidebar' });
    expect(channel.called('stop_recording')).toEqual([
      { args: { save_path: '/home/u/.config/com.corvane.zyle/recording' } },
    ]);
    expect(screen.getAllByRole('link')[0].getAttribute('href')).toBe('#/meeting/new');
  });

  it('reports a refused start in the backend\'s words and stays ready to start', async () => {
    install_scripted({
      api_get_meetings: [],
      start_recording_with_devices_and_meeting: fail('Recording already in progress'),
    });
    render(<MeetingsPlace />);
    fireEvent.click(await screen.findByRole('button', { name: 'Start recording' }));
    await waitFor(() => expect(notices.value.map((n) => n.text)).toEqual(['The recording did not start: Recording already in progress']));
    expect(screen.getByRole('button', { name: 'Start recording' })).toBeTruthy();
  });

  it('keeps offering the stop when a stop fails and the recording still runs', async () => {
    install_scripted({
      api_get_meetings: [],
      start_recording_with_devices_and_meeting: null,
      get_database_directory: '/d',
      stop_recording: fail('The stop sequence is not available'),
      is_recording: true,
      get_pill_enabled: false,
    });
    render(<MeetingsPlace />);
    fireEvent.click(await screen.findByRole('button', { name: 'Start recording' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Stop recording' }));
    await waitFor(() => expect(notices.value.map((n) => n.text)).toEqual(['The recording did not stop: The stop sequence is not available']));
    expect(await screen.findByRole('button', { name: 'Stop recording' })).toBeTruthy();
  });

  it('shows a list that cannot be read', async () => {
    install_scripted({ api_get_meetings: fail('database is locked') });
    render(<MeetingsPlace />);
    expect((await screen.findByRole('alert')).textContent).toBe('The meetings could not be read: database is locked');
  });
});

describe('the meetings list, its summary and the search', () => {
  const many = Array.from({ length: 2000 }, (_, i) => ({
    id: `m${i}`,
    title: `Meeting ${i}`,
    created_at: '2026-12-01T09:00:00Z',
    duration_seconds: 65,
    status: ['completed', 'recording', 'interrupted', 'imported'][i % 4],
  }));
  const usage = {
    meetingCount: 2000,
    totalRecordingSeconds: 3725,
    meetingsWithTranscript: 1990,
    totalTranscriptChars: 1,
    summariesGenerated: 12,
  };

  it('renders a screenful of thousands of meetings, each with its status, length and link', async () => {
    install_scripted({ api_get_meetings: many, api_get_usage_stats: usage });
    render(<MeetingsPlace />);
    await screen.findByText('Meeting 0');
    const rows = screen.getAllByRole('listitem');
    expect(rows.length).toBeGreaterThan(4);
    expect(rows.length).toBeLessThan(60);
    expect(screen.getByRole('list', { name: 'Meetings' }).getAttribute('data-count')).toBe('2000');
    expect(rows.slice(0, 4).map((r) => r.querySelector('.status')?.textContent ?? null)).toEqual([
      null,
      'Recording',
      'Interrupted',
      'Imported',
    ]);
    expect(rows[0].textContent).toContain('1:05');
    expect(rows[1].querySelector('a')!.getAttribute('href')).toBe('#/meeting/m1');
    expect(screen.getByLabelText('Usage').textContent).toBe(
      '2000 meetings · 1:02:05 recorded · 1990 with a transcript · 12 summaries',
    );
  });

  it('opens a search hit at its matched segment', async () => {
    const channel = install_scripted({
      api_get_meetings: many.slice(0, 3),
      api_get_usage_stats: usage,
      api_search_transcripts: [
        { id: 'm2', title: 'Meeting 2', matchContext: '…the budget for March…', timestamp: 't', audioStartTime: 75.5 },
      ],
    });
    render(<MeetingsPlace />);
    fireEvent.input(await screen.findByRole('searchbox', { name: 'Search the transcripts' }), {
      target: { value: 'budget' },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Search' }));
    const results = await screen.findByRole('list', { name: 'Search results' });
    expect(results.textContent).toContain('…the budget for March…');
    expect(results.textContent).toContain('1:16');
    expect(channel.called('api_search_transcripts')).toEqual([{ query: 'budget' }]);
    fireEvent.click(results.querySelector('a')!);
    expect(window.location.hash).toBe('#/meeting/m2');
    expect(open_at_request.value).toEqual({ id: 'm2', start: 75.5 });
  });

  // Answers that come late: only the newest search's answer is drawn, and none once the box is emptied.
  const hit = (title: string) => ({ id: 'm1', title, matchContext: `…${title}…`, timestamp: 't', audioStartTime: 1 });
  it.each([
    {
      name: 'the box emptied before the answer',
      steps: (held: Held, ask: (q: string) => void, empty: () => void) => {
        ask('budget');
        empty();
        held.settle(0, [hit('budget')]);
      },
      shown: null,
    },
    {
      name: 'an older search failing after a newer one answered',
      steps: (held: Held, ask: (q: string) => void) => {
        ask('budget');
        ask('march');
        held.settle(1, [hit('march')]);
        held.refuse(0, 'database is locked');
      },
      shown: '1 hit for "march"',
    },
    {
      name: 'a newer search failing after an older one answered',
      steps: async (held: Held, ask: (q: string) => void) => {
        ask('budget');
        held.settle(0, [hit('budget')]);
        await screen.findByText('1 hit for "budget"');
        ask('march');
        held.refuse(1, 'database is locked');
      },
      shown: null,
      alert: 'The search failed: database is locked',
    },
  ])('drops a stale answer: $name', async ({ steps, shown, alert }) => {
    const held = new Held();
    install_scripted({ api_get_meetings: many.slice(0, 3), api_get_usage_stats: usage, api_search_transcripts: held.answer });
    render(<MeetingsPlace />);
    const box = await screen.findByRole('searchbox', { name: 'Search the transcripts' });
    const ask = (q: string) => {
      fireEvent.input(box, { target: { value: q } });
      fireEvent.click(screen.getByRole('button', { name: 'Search' }));
    };
    await steps(held, ask, () => fireEvent.input(box, { target: { value: '' } }));
    await waitFor(() => expect(held.calls.every((c) => c.args.query)).toBe(true));
    await new Promise((r) => setTimeout(r, 0));
    if (alert) expect((await screen.findByRole('alert')).textContent).toBe(alert);
    else expect(screen.queryByRole('alert')).toBeNull();
    if (shown === null) {
      expect(screen.queryByRole('list', { name: 'Search results' })).toBeNull();
      expect(screen.queryByText(/hits? for/)).toBeNull();
    } else {
      expect((await screen.findByText(/hits? for/)).textContent).toBe(shown);
      expect(screen.getByRole('list', { name: 'Search results' }).textContent).not.toContain('budget');
    }
  });

  it('renders only the hits in view when a word is in every meeting, and says how many there are', async () => {
    install_scripted({
      api_get_meetings: many,
      api_get_usage_stats: usage,
      api_search_transcripts: many.map((m) => ({ id: m.id, title: m.title, matchContext: 'the meeting', timestamp: 't' })),
    });
    render(<MeetingsPlace />);
    fireEvent.input(await screen.findByRole('searchbox', { name: 'Search the transcripts' }), {
      target: { value: 'meeting' },
    });
    fireEvent.click(screen.getByRole('button', { name: 'Search' }));
    const results = await screen.findByRole('list', { name: 'Search results' });
    expect(results.getAttribute('data-count')).toBe('2000');
    const shown = results.querySelectorAll('li');
    expect(shown.length).toBeGreaterThan(4);
    expect(shown.length).toBeLessThan(60);
    expect(shown[0].textContent).toContain('Meeting 0');
    expect(screen.getByRole('status').textContent).toBe('2000 hits for "meeting"');
  });

  it('names the whole of a long title on hover, in the list and in the hits', async () => {
    const long = 'A title long enough to be cut at two lines in its row, '.repeat(3).trim();
    install_scripted({
      api_get_meetings: [{ ...many[0], title: long }],
      api_get_usage_stats: usage,
      api_search_transcripts: [{ id: 'm0', title: long, matchContext: 'the row', timestamp: 't' }],
    });
    render(<MeetingsPlace />);
    const list = await screen.findByRole('list', { name: 'Meetings' });
    await waitFor(() => expect(within(list).getByRole('link').getAttribute('title')).toBe(long));
    expect(within(list).getByRole('link', { name: new RegExp(long) })).toBeTruthy();
    fireEvent.input(screen.getByRole('searchbox', { name: 'Search the transcripts' }), { target: { value: 'row' } });
    fireEvent.click(screen.getByRole('button', { name: 'Search' }));
    const hits = await screen.findByRole('list', { name: 'Search results' });
    expect(hits.querySelector('.meeting-title')!.getAttribute('title')).toBe(long);
  });

  it('says how to begin when there are no meetings, and shows what could not be read in words', async () => {
    install_scripted({
      api_get_meetings: [],
      api_get_usage_stats: fail('no such table: meetings'),
      api_search_transcripts: fail('Failed to search transcripts: database is locked'),
    });
    render(<MeetingsPlace />);
    expect((await screen.findByText(/No meetings yet/)).textContent).toContain('Start recording');
    expect(await screen.findByText('The usage summary could not be read: no such table: meetings')).toBeTruthy();
    fireEvent.input(screen.getByRole('searchbox'), { target: { value: 'x' } });
    fireEvent.click(screen.getByRole('button', { name: 'Search' }));
    expect((await screen.findByRole('alert')).textContent).toBe(
      'The search failed: Failed to search transcripts: database is locked',
    );
  });
});

describe('the meetings place for a screen reader', () => {
  const meetings = Array.from({ length: 300 }, (_, i) => ({ id: `m${i}`, title: `Meeting ${i}`, created_at: '2026-12-01T09:00:00Z', duration_seconds: 65, status: 'completed' }));
  const usage = { meetingCount: 300, totalRecordingSeconds: 3725, meetingsWithTranscript: 290, totalTranscriptChars: 1, summariesGenerated: 2 };
  const hits = meetings.map((m) => ({ id: m.id, title: m.title, matchContext: '…the budget…', timestamp: 't', audioStartTime: 75.5 }));

  it('counts the rendered rows of the list and of the hits among all of them', async () => {
    install_scripted({ api_get_meetings: meetings, api_get_usage_stats: usage, api_search_transcripts: hits });
    render(<MeetingsPlace />);
    await screen.findByText('Meeting 0');
    const rows = within(screen.getByRole('list', { name: 'Meetings' })).getAllByRole('listitem');
    expect(rows.slice(0, 2).map((r) => [r.getAttribute('aria-setsize'), r.getAttribute('aria-posinset')])).toEqual([
      ['300', '1'],
      ['300', '2'],
    ]);
    fireEvent.input(screen.getByRole('searchbox', { name: 'Search the transcripts' }), { target: { value: 'budget' } });
    fireEvent.click(screen.getByRole('button', { name: 'Search' }));
    const found = within(await screen.findByRole('list', { name: 'Search results' })).getAllByRole('listitem');
    expect(found[1].getAttribute('aria-setsize')).toBe('300');
    expect(found[1].getAttribute('aria-posinset')).toBe('2');
  });

  it.each([
    ['the list', [], meetings],
    ['the search hits', hits, meetings],
    ['no meetings yet', [], []],
  ])('passes the accessibility check: %s', async (_, found, listed) => {
    install_scripted({ api_get_meetings: listed, api_get_usage_stats: usage, api_search_transcripts: found });
    render(<MeetingsPlace />);
    await waitFor(() => expect(screen.queryByText('Reading the meetings…')).toBeNull());
    if (found.length) {
      fireEvent.input(screen.getByRole('searchbox', { name: 'Search the transcripts' }), { target: { value: 'budget' } });
      fireEvent.click(screen.getByRole('button', { name: 'Search' }));
      await screen.findByRole('list', { name: 'Search results' });
    }
    expect(await a11y_faults()).toEqual([]);
  });
});
