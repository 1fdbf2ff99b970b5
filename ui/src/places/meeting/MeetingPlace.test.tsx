import { fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import type { MeetingDetails, MeetingTranscript } from '../../bridge/commands';
import { meetings_changed } from '../../app/recording';
import { install_scripted, fail, type Answer, type ScriptedChannel } from '../../test/scripted_channel';
import { audio_server_start, PORT_TAKEN } from './audio_server.fixture';
import { MeetingPlace } from './MeetingPlace';
import { meeting_page_answers } from './meeting_page.fixture';
import { summary_record } from './summary/summary.fixture';
import { speaker } from './speakers/speaker.fixture';
import { open_at_request } from './open_at';
import { follow_job_events, jobs } from '../jobs/jobs';
import { snapshot } from '../jobs/job.fixture';
import type { JobSnapshot } from '../../bridge/commands';
import { navigate, route } from '../../app/routes';
import { LeaveQuestion } from '../../app/unsaved';
import { unload_asks } from '../../test/unload';
import { LinkRequest } from '../../app/LinkRequest';
import { QuitBanner } from '../../app/QuitBanner';
import { a11y_faults } from '../../test/axe';
import { fromMarkdown } from 'mdast-util-from-markdown';
import { whisper_model } from '../models/models.fixture';

// The summary's parser, counted.
vi.mock('mdast-util-from-markdown', async (real) => {
  const module = await real<typeof import('mdast-util-from-markdown')>();
  return { ...module, fromMarkdown: vi.fn(module.fromMarkdown) };
});
const parses_of = (text: string) => vi.mocked(fromMarkdown).mock.calls.filter(([t]) => t === text).length;

// A long summary as a model writes one (about 5.6 KB): sections of decisions, a table of actions, notes.
const LONG_SUMMARY = Array.from(
  { length: 18 },
  (_, i) =>
    `## Topic ${i}\n\nThe group went over **point ${i}** and *agreed* on the next steps, with \`code ${i}\` and a [link](https://example.org/${i}).\n\n` +
    `- first item of ${i}\n- second item, ~~dropped~~\n- [x] done\n\n| Owner | Task | Due |\n|---|---|---|\n| Ann | task ${i} | Fri |\n| Bo | review ${i} | Mon |\n\n> A quote from the meeting, number ${i}.\n`,
).join('\n');

function segments(n: number): MeetingTranscript[] {
  return Array.from({ length: n }, (_, i) => ({
    id: `t${i}`,
    text: `line ${i}`,
    timestamp: '2026-12-18T10:00:00Z',
    audio_start_time: i * 2,
    audio_end_time: i * 2 + 1.5,
    speaker: i % 2 ? 'system' : 'mic',
    sequence_id: i,
  }));
}

function meeting(n: number, extra: Partial<MeetingDetails> = {}): MeetingDetails {
  return {
    id: 'm1',
    title: 'Weekly sync',
    created_at: '2026-12-18T10:00:00+00:00',
    updated_at: '2026-12-18T10:00:00+00:00',
    transcripts: segments(n),
    status: 'completed',
    ...extra,
  };
}

function script(overrides: Record<string, Answer | unknown> = {}) {
  const channel: ScriptedChannel = install_scripted({
    ...meeting_page_answers(() => channel),
    api_get_meeting: meeting(5000),
    api_get_meeting_audio_path: '/home/u/rec/Weekly sync/audio.mp4',
    ...overrides,
  });
  return channel;
}

let played: HTMLMediaElement[] = [];
beforeEach(() => {
  played = [];
  open_at_request.value = null;
  // The document has no media stack: a play is only recorded.
  HTMLMediaElement.prototype.play = function (this: HTMLMediaElement) {
    played.push(this);
    return Promise.resolve();
  };
});

// A meeting (two rows, unless told) open at its route, with the frame's question for leaving it.
function open_with_leave_question(answer: Answer | MeetingDetails = meeting(2), more: Record<string, unknown> = {}): ScriptedChannel {
  const channel = script({ api_get_meeting: answer, ...more });
  window.location.hash = '#/meeting/m1';
  route.value = { place: 'meeting', id: 'm1' };
  render(
    <>
      <MeetingPlace id="m1" />
      <LeaveQuestion />
    </>,
  );
  return channel;
}

const row = (id: string) => document.querySelector(`[data-segment-id="${id}"]`) as HTMLElement;

describe('one meeting', () => {
  it('shows a screenful of a long transcript with speaker names and plays a clicked segment from its start', async () => {
    const channel = script();
    render(<MeetingPlace id="m1" />);
    await screen.findByText('line 0');
    const shown = within(screen.getByRole('list', { name: 'Transcript' })).getAllByRole('listitem');
    expect(shown.length).toBeLessThan(60);
    expect(row('t0').textContent).toContain('Ann');
    expect(row('t1').textContent).toContain('Bo');
    const audio = (await screen.findByLabelText('Meeting audio')) as HTMLAudioElement;
    expect(audio.getAttribute('src')).toBe(
      `http://127.0.0.1:9876/audio/${encodeURIComponent('/home/u/rec/Weekly sync/audio.mp4')}`,
    );
    expect(channel.called('api_get_meeting_audio_path')).toEqual([{ meetingId: 'm1' }]);
    expect(channel.called('start_audio_streaming_server')).toEqual([{ port: 9876 }]);

    fireEvent.click(within(row('t3')).getByText('line 3'));
    expect(audio.currentTime).toBe(6);
    expect(played).toEqual([audio]);
    expect(row('t3').getAttribute('aria-current')).toBe('true');

    expect((screen.getByLabelText('Speed') as HTMLSelectElement).value).toBe('1');
    fireEvent.change(screen.getByLabelText('Speed'), { target: { value: '1.5' } });
    expect(audio.playbackRate).toBe(1.5);
  });

  it('says that the audio is loading from a press of play until its time moves', async () => {
    script({ api_get_meeting: meeting(3) });
    render(<MeetingPlace id="m1" />);
    const audio = (await screen.findByLabelText('Meeting audio')) as HTMLAudioElement;
    const status = () => document.querySelector('.player-loading')!.textContent;
    expect(status()).toBe('');
    Object.defineProperty(audio, 'paused', { configurable: true, get: () => false });
    // The player's watch is set up after it is drawn.
    await waitFor(() => {
      fireEvent(audio, new Event('play'));
      expect(status()).toBe('Loading the audio…');
    });
    audio.currentTime = 0.3;
    fireEvent(audio, new Event('timeupdate'));
    await waitFor(() => expect(status()).toBe(''));
  });

  it('names a diarized segment by its meeting speaker, the hand-assigned one first', async () => {
    const m = meeting(3);
    m.transcripts[0].detected_meeting_speaker_id = 7;
    m.transcripts[1].detected_meeting_speaker_id = 7;
    m.transcripts[1].assigned_meeting_speaker_id = 8;
    m.transcripts[2].detected_meeting_speaker_id = 99; // a speaker the meeting no longer has
    script({
      api_get_meeting: m,
      get_meeting_speakers: {
        hasSpeakerDiarization: true,
        speakers: [
          speaker(7, 'Speaker 1'),
          speaker(8, 'Carla', { placeholderLabel: 'Speaker 2' }),
        ],
      },
    });
    render(<MeetingPlace id="m1" />);
    await waitFor(() => expect(row('t0')?.querySelector('.segment-speaker')?.textContent).toBe('Speaker 1'));
    expect(row('t1').querySelector('.segment-speaker')!.textContent).toBe('Carla');
    expect(row('t2').querySelector('.segment-speaker')!.textContent).toBe('Ann');
  });

  it('keeps edits until they are saved, undoes the last one, and saves text and speaker', async () => {
    const channel = script({
      api_get_meeting: meeting(3),
      api_update_transcript_segments: (args: Record<string, unknown>) => ({ updated: (args.updates as unknown[]).length }),
      api_update_transcript_speaker_segments: { updated: 1 },
    });
    render(<MeetingPlace id="m1" />);
    const edit = async (id: string, text: string, speaker?: string) => {
      fireEvent.click(within(row(id)).getByRole('button', { name: 'Edit' }));
      fireEvent.input(await screen.findByLabelText('Segment text'), { target: { value: text } });
      if (speaker) fireEvent.change(screen.getByLabelText('Segment speaker'), { target: { value: speaker } });
      fireEvent.click(screen.getByRole('button', { name: 'Done' }));
    };
    await screen.findByText('line 0');
    await edit('t0', 'first try');
    await edit('t1', 'second line', 'mic');
    expect(row('t1').textContent).toContain('second line');
    expect(screen.getByText('2 unsaved changes')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Undo' }));
    expect(row('t1').textContent).toContain('line 1');
    expect(row('t0').textContent).toContain('first try');
    await edit('t2', 'third', 'system');
    fireEvent.click(screen.getByRole('button', { name: 'Save changes' }));
    expect(await screen.findByText('The transcript is saved.')).toBeTruthy();
    expect(channel.called('api_update_transcript_segments')).toEqual([
      { meetingId: 'm1', updates: [{ id: 't0', text: 'first try' }, { id: 't2', text: 'third' }] },
    ]);
    expect(channel.called('api_update_transcript_speaker_segments')).toEqual([
      { meetingId: 'm1', updates: [{ id: 't2', speaker: 'system' }] },
    ]);
    expect(screen.queryByRole('button', { name: 'Undo' })).toBeNull();
  });

  it('opens the editor in its row, focused, and keeps the draft while the row scrolls out of view', async () => {
    script();
    render(<MeetingPlace id="m1" />);
    await screen.findByText('line 3');
    const li = row('t3').closest('li')!;
    fireEvent.click(within(row('t3')).getByRole('button', { name: 'Edit' }));
    const text = await screen.findByLabelText('Segment text');
    expect(li.contains(text)).toBe(true);
    expect(document.activeElement).toBe(text);
    fireEvent.input(text, { target: { value: 'half typed' } });
    const box = li.closest('.virtual-list') as HTMLElement;
    // The row that has the focus is always drawn; once the focus is on another row, the edited one scrolls away.
    box.scrollTop = 200_000;
    fireEvent.scroll(box);
    expect(screen.getByLabelText('Segment text')).toBe(document.activeElement);
    box.scrollTop = 0;
    fireEvent.scroll(box);
    within(row('t0')).getByRole('button', { name: /^Play from/ }).focus();
    box.scrollTop = 200_000;
    fireEvent.scroll(box);
    await waitFor(() => expect(screen.queryByLabelText('Segment text')).toBeNull());
    box.scrollTop = 0;
    fireEvent.scroll(box);
    expect(((await screen.findByLabelText('Segment text')) as HTMLTextAreaElement).value).toBe('half typed');
  });

  // A row's editor asked for while another row's editor holds typed words: the question comes first.
  it.each([
    { answer: 'Keep editing', open: 't0', text: 'half typed' },
    { answer: 'Discard and edit', open: 't1', text: 'line 1' },
  ])('asks before a second row\'s editor drops a typed draft: $answer', async ({ answer, open, text }) => {
    script();
    render(<MeetingPlace id="m1" />);
    await screen.findByText('line 1');
    fireEvent.click(within(row('t0')).getByRole('button', { name: 'Edit' }));
    fireEvent.input(await screen.findByLabelText('Segment text'), { target: { value: 'half typed' } });
    fireEvent.click(within(row('t1')).getByRole('button', { name: 'Edit' }));
    const question = screen.getByRole('alertdialog', { name: 'Edit another row?' });
    expect(question.textContent).toContain('Not saved yet: the row being edited.');
    fireEvent.click(within(question).getByRole('button', { name: answer }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    const editor = screen.getByLabelText('Segment text') as HTMLTextAreaElement;
    expect(editor.value).toBe(text);
    expect(editor.closest('li')!.contains(row(open === 't0' ? 't1' : 't0'))).toBe(false);
    expect(row(open === 't0' ? 't1' : 't0').textContent).toContain(open === 't0' ? 'line 1' : 'line 0');
  });

  it('moves along the rows by keys, opens the focused row by Enter and leaves its editor by Escape unsaved', async () => {
    const channel = script({ api_get_meeting: meeting(40) });
    render(<MeetingPlace id="m1" />);
    await screen.findByText('line 0');
    // One stop of the Tab order: the first row, and its own buttons.
    const stops = [...document.querySelectorAll<HTMLElement>('ul.transcript [tabindex="0"]')];
    expect(stops.map((e) => e.dataset.segmentId ?? e.textContent)).toEqual(['t0', '0:00', 'Edit']);
    row('t0').focus();
    fireEvent.keyDown(row('t0'), { key: 'End' });
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowUp' });
    expect(document.activeElement).toBe(row('t38'));
    fireEvent.keyDown(row('t38'), { key: 'Enter' });
    const text = await screen.findByLabelText('Segment text');
    expect(document.activeElement).toBe(text);
    fireEvent.input(text, { target: { value: 'not kept' } });
    fireEvent.keyDown(text, { key: 'Escape' });
    expect(screen.queryByLabelText('Segment text')).toBeNull();
    expect(document.activeElement).toBe(row('t38'));
    expect(row('t38').textContent).toContain('line 38');
    expect(screen.queryByText(/unsaved change/)).toBeNull();
    expect(channel.called('api_update_transcript_segments')).toEqual([]);
  });

  it('keeps unsaved edits and says why when a save is refused', async () => {
    script({ api_get_meeting: meeting(2), api_update_transcript_segments: fail('Failed to update transcript segments: disk full') });
    render(<MeetingPlace id="m1" />);
    await screen.findByText('line 0');
    fireEvent.click(within(row('t0')).getByRole('button', { name: 'Edit' }));
    fireEvent.input(await screen.findByLabelText('Segment text'), { target: { value: 'changed' } });
    fireEvent.click(screen.getByRole('button', { name: 'Done' }));
    fireEvent.click(screen.getByRole('button', { name: 'Save changes' }));
    expect((await screen.findByRole('alert')).textContent).toBe(
      'The transcript was not saved: Failed to update transcript segments: disk full',
    );
    expect(screen.getByText('1 unsaved change')).toBeTruthy();
    expect(row('t0').textContent).toContain('changed');
  });

  it('saves the title, and shows a refused title in words', async () => {
    let stored = meeting(1);
    let answer: Answer = (a) => {
      stored = { ...stored, title: a.title as string };
      return { message: 'Meeting title saved successfully' };
    };
    const channel = script({ api_get_meeting: () => stored, api_save_meeting_title: (a: Record<string, unknown>) => answer(a) });
    render(<MeetingPlace id="m1" />);
    const input = (await screen.findByLabelText('Title')) as HTMLInputElement;
    expect(input.value).toBe('Weekly sync');
    fireEvent.input(input, { target: { value: 'Budget review' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save title' }));
    expect(await screen.findByText('The title is saved.')).toBeTruthy();
    expect(channel.called('api_save_meeting_title')).toEqual([{ meetingId: 'm1', title: 'Budget review' }]);
    answer = fail('Meeting not found');
    fireEvent.input(input, { target: { value: 'Again' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save title' }));
    expect((await screen.findByRole('alert')).textContent).toBe('The title was not saved: Meeting not found');

    // A rename that answers success but leaves the old title is a failure, said in words.
    answer = () => ({ message: 'Meeting title saved successfully' });
    fireEvent.input(input, { target: { value: 'Lost rename' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save title' }));
    expect(await screen.findByText('The title was not saved: the meeting is still called “Budget review”.')).toBeTruthy();
  });

  it('says a save that changed fewer rows than sent failed, and shows the meeting as stored', async () => {
    let stored = meeting(3);
    const channel = script({
      api_get_meeting: () => stored,
      api_update_transcript_segments: { updated: 0 },
    });
    render(<MeetingPlace id="m1" />);
    await screen.findByText('line 0');
    fireEvent.click(within(row('t0')).getByRole('button', { name: 'Edit' }));
    fireEvent.input(await screen.findByLabelText('Segment text'), { target: { value: 'my fix' } });
    fireEvent.click(screen.getByRole('button', { name: 'Done' }));
    // Meanwhile the meeting was transcribed again: its rows have new ids.
    stored = { ...stored, transcripts: stored.transcripts.map((t) => ({ ...t, id: `n${t.id}`, text: `new ${t.text}` })) };
    fireEvent.click(screen.getByRole('button', { name: 'Save changes' }));
    expect((await screen.findByRole('alert')).textContent).toBe(
      'Only 0 of 1 changes were saved: the transcript changed since it was opened. It is shown as stored now; make the lost changes again.',
    );
    expect(screen.queryByText('The transcript is saved.')).toBeNull();
    expect(await screen.findByText('new line 0')).toBeTruthy();
    expect(channel.called('api_get_meeting')).toHaveLength(2);
  });

  it('says a title or a new transcript is saved while the folder copy is not, where it was done', async () => {
    const unwritten = "Saved; the meeting folder's copy could not be written: the disk is full";
    let stored = meeting(1);
    script({
      api_get_meeting: () => stored,
      api_save_meeting_title: (a: Record<string, unknown>) => {
        stored = { ...stored, title: a.title as string };
        return { message: 'Meeting title saved successfully', folderCopyUnwritten: unwritten };
      },
    });
    render(<MeetingPlace id="m1" />);
    fireEvent.input(await screen.findByLabelText('Title'), { target: { value: 'Budget review' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save title' }));
    expect(await screen.findByText(unwritten)).toBeTruthy();
    expect(screen.queryByText('The title is saved.')).toBeNull();
  });

  it('says on the page a retranscription of it whose folder copy is not written', async () => {
    const unwritten = "Saved; the meeting folder's copy could not be written: the disk is full";
    const channel = script({ api_get_meeting: () => meeting(1) });
    render(<MeetingPlace id="m1" />);
    await screen.findByText('line 0');
    channel.emit('job-completed', {
      id: 'j1',
      kind: 'retranscription',
      result: { kind: 'retranscription', meetingId: 'm1', segmentsCount: 1, speakerLabelRestoreDroppedCount: 0, folderCopyUnwritten: unwritten },
    });
    expect(await screen.findByText(unwritten)).toBeTruthy();
  });

  it('reads the meeting again when a job of it ends, and redraws a title a summary gave it', async () => {
    let stored = meeting(2);
    const channel = script({ api_get_meeting: () => stored });
    render(<MeetingPlace id="m1" />);
    await screen.findByText('line 0');
    stored = { ...stored, transcripts: [{ ...stored.transcripts[0], text: 'transcribed again' }] };
    channel.emit('job-completed', { id: 'j9', kind: 'import', result: { kind: 'import', meetingId: 'other', segmentsCount: 1 } });
    channel.emit('job-completed', {
      id: 'j1',
      kind: 'retranscription',
      result: { kind: 'retranscription', meetingId: 'm1', segmentsCount: 1, speakerLabelRestoreDroppedCount: 0 },
    });
    expect(await screen.findByText('transcribed again')).toBeTruthy();
    expect(channel.called('api_get_meeting')).toHaveLength(2);
    await waitFor(() => expect(channel.called('get_meeting_speakers').length).toBeGreaterThanOrEqual(3));

    jobs.value = [{ id: 'j2', meetingId: 'm1' } as JobSnapshot];
    stored = { ...stored, transcripts: [{ ...stored.transcripts[0], text: 'after a failed detection' }] };
    channel.emit('job-failed', { id: 'j2', kind: 'diarization', error: 'cancelled' });
    expect(await screen.findByText('after a failed detection')).toBeTruthy();
    jobs.value = [];

    channel.emit('meeting-title-updated', { meetingId: 'other', title: 'Not this one' });
    channel.emit('meeting-title-updated', { meetingId: 'm1', title: 'Quarterly plan' });
    await waitFor(() => expect((screen.getByLabelText('Title') as HTMLInputElement).value).toBe('Quarterly plan'));
    expect(screen.queryByRole('button', { name: 'Save title' })).toBeNull();
  });

  it('asks before leaving with unsaved edits, and leaves only when told', async () => {
    open_with_leave_question();
    await screen.findByText('line 0');
    fireEvent.click(within(row('t1')).getByRole('button', { name: 'Edit' }));
    fireEvent.input(await screen.findByLabelText('Segment text'), { target: { value: 'kept?' } });
    fireEvent.click(screen.getByRole('button', { name: 'Done' }));
    navigate({ place: 'meetings' });
    const question = await screen.findByRole('alertdialog', { name: 'Leave without saving?' });
    expect(question.textContent).toContain('1 transcript change');
    expect(window.location.hash).toBe('#/meeting/m1');
    fireEvent.click(within(question).getByRole('button', { name: 'Keep editing' }));
    expect(row('t1').textContent).toContain('kept?');
    navigate({ place: 'jobs' });
    fireEvent.click(within(await screen.findByRole('alertdialog')).getByRole('button', { name: 'Discard and leave' }));
    expect(window.location.hash).toBe('#/jobs');
    expect(route.value).toEqual({ place: 'jobs' });
  });

  it.each([
    ['a long summary', LONG_SUMMARY, 1],
    // Beyond the parser's bounds: shown as plain text, never parsed.
    ['a crafted one that would take seconds to parse', '*_'.repeat(8000), 0],
  ])('parses %s at most once, not at every tick of the player', async (_, markdown, parses) => {
    script({ api_get_meeting: meeting(3), api_get_summary: summary_record({ status: 'completed', data: { markdown } }) });
    render(<MeetingPlace id="m1" />);
    await screen.findByRole('button', { name: 'Edit summary' });
    // The parse comes from the parser's worker: the summary is drawn once it has answered.
    await waitFor(() => expect(document.querySelector('.summary .markdown')!.getAttribute('aria-busy')).toBe('false'), { timeout: 10_000 });
    const audio = (await screen.findByLabelText('Meeting audio')) as HTMLAudioElement;
    for (const t of [1, 2, 3, 4]) {
      audio.currentTime = t;
      fireEvent.timeUpdate(audio);
    }
    await waitFor(() => expect(row('t2').getAttribute('aria-current')).toBe('true')); // the page followed the ticks
    expect(parses_of(markdown)).toBe(parses);
  });

  it('opened from another meeting, starts without its audio, play time or picked row', async () => {
    const m2 = meeting(3, { id: 'm2', title: 'Retro' });
    script({
      api_get_meeting: (a: Record<string, unknown>) => (a.meetingId === 'm2' ? m2 : meeting(3)),
      // The new meeting's audio has not answered yet.
      api_get_meeting_audio_path: (a: Record<string, unknown>) => (a.meetingId === 'm2' ? new Promise(() => {}) : '/home/u/rec/a.mp4'),
      get_meeting_speakers: { hasSpeakerDiarization: true, speakers: [speaker(7, 'Speaker 1')] },
    });
    const { rerender } = render(<MeetingPlace id="m1" />);
    await screen.findByLabelText('Meeting audio');
    fireEvent.click(within(row('t1')).getByText('line 1'));
    expect(row('t1').getAttribute('aria-current')).toBe('true');
    await waitFor(() => expect(row('t1').querySelector('[aria-pressed="true"]')).toBeTruthy());
    rerender(<MeetingPlace id="m2" />);
    await waitFor(() => expect((screen.getByLabelText('Title') as HTMLInputElement).value).toBe('Retro'));
    expect(screen.queryByLabelText('Meeting audio')).toBeNull();
    expect(document.querySelector('[data-segment-id][aria-current]')).toBeNull();
    await waitFor(() => expect(row('t1').querySelector('[aria-pressed]')).toBeTruthy());
    expect(document.querySelector('[data-segment-id] [aria-pressed="true"]')).toBeNull();
  });

  it('holds an open row editor with a changed draft as unsaved: the leave question and the window ask first', async () => {
    open_with_leave_question();
    fireEvent.click(within(await screen.findByText('line 1').then((t) => t.closest('li')!)).getByRole('button', { name: 'Edit' }));
    fireEvent.input(await screen.findByLabelText('Segment text'), { target: { value: 'half typed' } });
    expect(unload_asks()).toBe(true);
    navigate({ place: 'meetings' });
    const question = await screen.findByRole('alertdialog', { name: 'Leave without saving?' });
    expect(question.textContent).toContain('Not saved yet: the row being edited.');
    fireEvent.click(within(question).getByRole('button', { name: 'Keep editing' }));
    expect((screen.getByLabelText('Segment text') as HTMLTextAreaElement).value).toBe('half typed');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(unload_asks()).toBe(false);
  });

  // Typing in a row's editor, then a job of the meeting ends having rewritten that row: a speaker detection splits
  // it into new rows, a retranscription replaces every row. The typed words stay on screen, said as such, and count
  // as unsaved until the person applies them to the row that now holds their time, or discards them.
  const SPLIT = {
    rows: (m: MeetingDetails) =>
      m.transcripts.flatMap((t) =>
        t.id === 't1'
          ? [
              { ...t, id: 't1#c0001', text: 'line', audio_end_time: 2.5 },
              { ...t, id: 't1#c0002', text: '1', audio_start_time: 2.6 },
            ]
          : [t],
      ),
    ended: { id: 'j1', kind: 'diarization', result: { kind: 'diarization', meetingId: 'm1', requestedSpeakerCount: null, speakerCount: 2, assignedRowCount: 4 } },
    target: 't1#c0001',
  };
  const REPLACED = {
    rows: (m: MeetingDetails) => m.transcripts.map((t) => ({ ...t, id: `n${t.id}`, text: `new ${t.text}` })),
    ended: { id: 'j1', kind: 'retranscription', result: { kind: 'retranscription', meetingId: 'm1', segmentsCount: 3, speakerLabelRestoreDroppedCount: 0 } },
    target: 'nt1',
  };
  it.each([
    { job: 'a split', rewrite: SPLIT, answer: 'Apply to the row at 0:02', shown: 'my words', unsaved: 1 },
    { job: 'a split', rewrite: SPLIT, answer: 'Discard', shown: 'line', unsaved: 0 },
    { job: 'a replacement', rewrite: REPLACED, answer: 'Apply to the row at 0:02', shown: 'my words', unsaved: 1 },
    { job: 'a replacement', rewrite: REPLACED, answer: 'Discard', shown: 'new line 1', unsaved: 0 },
  ])('keeps words typed into a row that $job rewrote until the person answers: $answer', async ({ rewrite, answer, shown, unsaved }) => {
    let stored = meeting(3);
    const channel = open_with_leave_question(() => stored);
    await screen.findByText('line 1');
    fireEvent.click(within(row('t1')).getByRole('button', { name: 'Edit' }));
    fireEvent.input(await screen.findByLabelText('Segment text'), { target: { value: 'my words' } });
    stored = { ...stored, transcripts: rewrite.rows(stored) };
    channel.emit('job-completed', rewrite.ended);
    const rewritten = await screen.findByRole('form', { name: 'Edit of a rewritten row' });
    expect(within(rewritten).getByRole('status').textContent).toBe(
      'The row at 0:02 changed while you edited it: a job rewrote the transcript. Your text is kept here.',
    );
    expect((within(rewritten).getByLabelText('Segment text') as HTMLTextAreaElement).value).toBe('my words');
    expect(document.activeElement).toBe(within(rewritten).getByLabelText('Segment text'));
    await waitFor(() => expect(row(rewrite.target)).toBeTruthy());
    expect(rewritten.textContent).toContain(`The row at 0:02 now reads: “${row(rewrite.target).querySelector('.segment-text')!.textContent}”`);

    // Until answered, the words are unsaved: the leave question and the window ask first.
    expect(unload_asks()).toBe(true);
    navigate({ place: 'meetings' });
    const question = await screen.findByRole('alertdialog', { name: 'Leave without saving?' });
    expect(question.textContent).toContain('Not saved yet: the row being edited.');
    fireEvent.click(within(question).getByRole('button', { name: 'Keep editing' }));

    fireEvent.click(within(rewritten).getByRole('button', { name: answer }));
    expect(screen.queryByRole('form', { name: 'Edit of a rewritten row' })).toBeNull();
    expect(row(rewrite.target).querySelector('.segment-text')!.textContent).toBe(shown);
    if (unsaved) expect(screen.getByText('1 unsaved change')).toBeTruthy();
    else expect(screen.queryByText(/unsaved change/)).toBeNull();
    expect(unload_asks()).toBe(unsaved > 0);
  });

  it('lets an editor nobody typed in go with its rewritten row', async () => {
    let stored = meeting(3);
    const channel = script({ api_get_meeting: () => stored });
    render(<MeetingPlace id="m1" />);
    await screen.findByText('line 1');
    fireEvent.click(within(row('t1')).getByRole('button', { name: 'Edit' }));
    await screen.findByLabelText('Segment text');
    stored = { ...stored, transcripts: REPLACED.rows(stored) };
    channel.emit('job-completed', REPLACED.ended);
    await screen.findByText('new line 1');
    expect(screen.queryByLabelText('Segment text')).toBeNull();
    expect(unload_asks()).toBe(false);
  });

  // An edit finished with "Done", or words applied to a rewritten row, not saved when a job rewrites its row (again):
  // the words are kept on screen as an open editor's are, and only what can still be sent counts as a change to save.
  const split_at = (seconds: number) => (m: MeetingDetails) =>
    m.transcripts.flatMap((t) =>
      t.audio_start_time === seconds
        ? [
            { ...t, id: `${t.id}#c0001`, text: 'first half', audio_end_time: seconds + 0.5 },
            { ...t, id: `${t.id}#c0002`, text: 'second half', audio_start_time: seconds + 0.6 },
          ]
        : [t],
    );
  const JOBS = {
    split: { rows: split_at(2), ended: SPLIT.ended, now: 'first half' },
    replacement: { rows: REPLACED.rows, ended: REPLACED.ended, now: 'new ' },
  };
  it.each([
    { job: 'split', edit: 'finished with Done', answer: 'Apply to the row at 0:02' },
    { job: 'split', edit: 'applied to a rewritten row', answer: 'Discard' },
    { job: 'replacement', edit: 'finished with Done', answer: 'Discard' },
    { job: 'replacement', edit: 'applied to a rewritten row', answer: 'Apply to the row at 0:02' },
  ] as const)('keeps an edit $edit over a $job of its row, counted once, until the person answers: $answer', async ({ job, edit, answer }) => {
    let stored = meeting(3);
    const channel = open_with_leave_question(() => stored);
    channel.answer('api_update_transcript_segments', (a: Record<string, unknown>) => ({ updated: (a.updates as unknown[]).length }));
    await screen.findByText('line 1');
    fireEvent.click(within(row('t1')).getByRole('button', { name: 'Edit' }));
    fireEvent.input(await screen.findByLabelText('Segment text'), { target: { value: 'my words' } });
    if (edit === 'finished with Done') {
      fireEvent.click(screen.getByRole('button', { name: 'Done' }));
    } else {
      // A first job rewrites the row under the open editor, and the person applies the kept words to the new row.
      stored = { ...stored, transcripts: REPLACED.rows(stored) };
      channel.emit('job-completed', REPLACED.ended);
      fireEvent.click(within(await screen.findByRole('form', { name: 'Edit of a rewritten row' })).getByRole('button', { name: 'Apply to the row at 0:02' }));
    }
    expect(screen.getByText('1 unsaved change')).toBeTruthy();
    const rewrite = JOBS[job];
    stored = { ...stored, transcripts: rewrite.rows(stored) };
    channel.emit('job-completed', rewrite.ended);

    const kept = await screen.findByRole('form', { name: 'Edit of a rewritten row' });
    expect(within(kept).getByRole('status').textContent).toBe(
      'The row at 0:02 changed before your edit of it was saved: a job rewrote the transcript. Your text is kept here.',
    );
    expect((within(kept).getByLabelText('Segment text') as HTMLTextAreaElement).value).toBe('my words');
    expect(kept.textContent).toContain(`The row at 0:02 now reads: “${rewrite.now}`);
    // Nothing that Save could send is pending, but the kept words are, for the leave and close questions.
    expect(screen.queryByText(/unsaved change/)).toBeNull();
    expect(unload_asks()).toBe(true);
    navigate({ place: 'meetings' });
    const question = await screen.findByRole('alertdialog', { name: 'Leave without saving?' });
    expect(question.textContent).toContain('Not saved yet: 1 transcript change.');
    fireEvent.click(within(question).getByRole('button', { name: 'Keep editing' }));

    fireEvent.click(within(kept).getByRole('button', { name: answer }));
    expect(screen.queryByRole('form', { name: 'Edit of a rewritten row' })).toBeNull();
    if (answer === 'Discard') {
      expect(screen.queryByText(/unsaved change/)).toBeNull();
      expect(unload_asks()).toBe(false);
      return;
    }
    const target = stored.transcripts.find((t) => t.audio_start_time === 2)!;
    expect(row(target.id).querySelector('.segment-text')!.textContent).toBe('my words');
    fireEvent.click(screen.getByRole('button', { name: 'Save changes' }));
    expect(await screen.findByText('The transcript is saved.')).toBeTruthy();
    expect(channel.called('api_update_transcript_segments')).toEqual([{ meetingId: 'm1', updates: [{ id: target.id, text: 'my words' }] }]);
    expect(unload_asks()).toBe(false);
  });

  // "Transcribe again…" over unsaved transcript edits asks the question "Find speakers again" asks; a run from a
  // point on keeps the rows, and with them the edits, so it does not ask.
  it.each([
    { span: 'The whole meeting', asks: true },
    { span: 'From a point on', asks: false },
  ])('asks before a retranscription of $span drops unsaved transcript edits: $asks', async ({ span, asks }) => {
    const channel = script({
      api_get_meeting: meeting(3),
      api_get_meeting_folder_path: '/home/u/rec/Weekly sync',
      whisper_get_available_models: [whisper_model('tiny', 'Available')],
      parakeet_get_available_models: [],
      start_retranscription_command: { meeting_id: 'm1', message: 'Retranscription enqueued', jobId: 'r1' },
      jobs_list: [],
    });
    render(<MeetingPlace id="m1" />);
    await screen.findByText('line 1');
    fireEvent.click(within(row('t1')).getByRole('button', { name: 'Edit' }));
    fireEvent.input(await screen.findByLabelText('Segment text'), { target: { value: 'my fix' } });
    fireEvent.click(screen.getByRole('button', { name: 'Done' }));
    fireEvent.click(screen.getByRole('button', { name: 'Transcribe again…' }));
    await screen.findByRole('option', { name: 'tiny' });
    fireEvent.change(screen.getByLabelText('Model'), { target: { value: 'tiny' } });
    fireEvent.click(screen.getByLabelText(new RegExp(span)));
    if (!asks) fireEvent.input(screen.getByLabelText('Start at (seconds)'), { target: { value: '2' } });
    const start = () => fireEvent.click(screen.getByRole('button', { name: 'Retranscribe' }));
    await waitFor(() => expect((screen.getByRole('button', { name: 'Retranscribe' }) as HTMLButtonElement).disabled).toBe(false));
    start();
    if (asks) {
      const question = screen.getByRole('alertdialog', { name: 'Transcribe the meeting again?' });
      expect(question.textContent).toContain('Not saved yet: 1 transcript change.');
      fireEvent.click(within(question).getByRole('button', { name: 'Keep editing' }));
      expect(channel.called('start_retranscription_command')).toEqual([]);
      start();
      fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Discard and transcribe again' }));
    } else {
      expect(screen.queryByRole('alertdialog')).toBeNull();
    }
    await waitFor(() => expect(channel.called('start_retranscription_command')).toHaveLength(1));
  });

  // What the meeting's own "Transcribe again…" asks of the backend, up to its job.
  const RETRANSCRIBE = {
    api_get_meeting_folder_path: '/home/u/rec/Weekly sync',
    whisper_get_available_models: [whisper_model('tiny', 'Available')],
    parakeet_get_available_models: [],
    start_retranscription_command: { meeting_id: 'm1', message: 'Retranscription enqueued', jobId: 'j1' },
    jobs_list: [],
    jobs_submit_diarization: 'j1',
  };
  const retranscribe_whole_meeting = async () => {
    fireEvent.click(screen.getByRole('button', { name: 'Transcribe again…' }));
    await screen.findByRole('option', { name: 'tiny' });
    fireEvent.change(screen.getByLabelText('Model'), { target: { value: 'tiny' } });
    await waitFor(() => expect((screen.getByRole('button', { name: 'Retranscribe' }) as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(screen.getByRole('button', { name: 'Retranscribe' }));
  };
  const retranscription = (state: JobSnapshot['state']) =>
    snapshot('j1', state, { kind: 'retranscription', meetingId: 'm1', displayTitle: 'Weekly sync', retryManifest: null });

  // The two answers that give up the unsaved edits to start a job: they are gone at the answer, and the job's end
  // brings none of them back as a count, a question or a loss.
  it.each([
    { answer: 'Discard and transcribe again', rewrite: REPLACED, job: 'start_retranscription_command' },
    { answer: 'Discard and find speakers', rewrite: SPLIT, job: 'jobs_submit_diarization' },
  ])('gives up the unsaved edits at "$answer", and the job\'s end asks nothing of them', async ({ answer, rewrite, job }) => {
    let stored = meeting(3);
    const channel = open_with_leave_question(() => stored, RETRANSCRIBE);
    await screen.findByText('line 1');
    fireEvent.click(within(row('t1')).getByRole('button', { name: 'Edit' }));
    fireEvent.input(await screen.findByLabelText('Segment text'), { target: { value: 'my fix' } });
    fireEvent.click(screen.getByRole('button', { name: 'Done' }));
    if (answer === 'Discard and transcribe again') await retranscribe_whole_meeting();
    else fireEvent.click(await screen.findByRole('button', { name: 'Find speakers' }));
    const question = screen.getByRole('alertdialog');
    expect(question.textContent).toContain('Not saved yet: 1 transcript change.');
    fireEvent.click(within(question).getByRole('button', { name: answer }));
    expect(screen.queryByText(/unsaved change/)).toBeNull();
    expect(unload_asks()).toBe(false);
    await waitFor(() => expect(channel.called(job)).toHaveLength(1));

    stored = { ...stored, transcripts: rewrite.rows(stored) };
    channel.emit('job-completed', rewrite.ended);
    await waitFor(() => expect(row(rewrite.target)).toBeTruthy());
    expect(screen.queryByText(/unsaved change/)).toBeNull();
    expect(screen.queryByText(/Only 0 of/)).toBeNull();
    expect(unload_asks()).toBe(false);
    navigate({ place: 'meetings' });
    expect(route.value).toEqual({ place: 'meetings' });
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  // Speaker names around a retranscription of the whole meeting, which finds the speakers anew (under the old ids by
  // cluster key, not by voice): asked about before a run started here, closed while one runs, and at its end a name
  // typed before a run started elsewhere is dropped with a word, whether its speaker is gone or its id now another's.
  it.each([
    { when: 'typed before a run started here', after: [speaker(1, 'SPEAKER_00'), speaker(2, 'SPEAKER_01')], said: null },
    { when: 'typed before a run started elsewhere', after: [speaker(2, 'SPEAKER_01'), speaker(4, 'SPEAKER_03')], said: 'a speaker gone' },
    { when: 'typed before a run started elsewhere', after: [speaker(1, 'SPEAKER_00', { sourceClusterKey: 'SPEAKER_07' }), speaker(2, 'SPEAKER_01')], said: 'an id reused' },
    { when: 'to be typed while a run runs', after: [speaker(2, 'SPEAKER_01')], said: null },
  ])('closes the speaker names $when, and says what its end drops ($said)', async ({ when, after, said }) => {
    let roster = [speaker(1, 'SPEAKER_00'), speaker(2, 'SPEAKER_01')];
    let stored = meeting(3);
    const channel = open_with_leave_question(() => stored, {
      ...RETRANSCRIBE,
      get_meeting_speakers: () => ({ hasSpeakerDiarization: true, speakers: roster }),
      get_speaker_review_state: { reviewKey: 'k1', reviewed: false, speakerCount: 2 },
    });
    const stop = follow_job_events();
    try {
      const name = (await screen.findByRole('textbox', { name: 'Name of SPEAKER_00' })) as HTMLInputElement;
      if (when !== 'to be typed while a run runs') {
        fireEvent.input(name, { target: { value: 'Ann' } });
        expect(screen.getByText('1 unsaved speaker change')).toBeTruthy();
      }
      if (when === 'typed before a run started here') {
        channel.answer('jobs_list', [retranscription('running')]);
        await retranscribe_whole_meeting();
        const question = screen.getByRole('alertdialog', { name: 'Transcribe the meeting again?' });
        expect(question.textContent).toContain('Not saved yet: 1 speaker change.');
        fireEvent.click(within(question).getByRole('button', { name: 'Keep editing' }));
        expect(channel.called('start_retranscription_command')).toEqual([]);
        expect(name.value).toBe('Ann');
        fireEvent.click(screen.getByRole('button', { name: 'Retranscribe' }));
        fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Discard and transcribe again' }));
        expect(name.value).toBe('SPEAKER_00');
        expect(screen.queryByText(/unsaved speaker/)).toBeNull();
      } else {
        channel.emit('job-created', retranscription('running'));
      }
      await screen.findByText('The names can be changed once the meeting is transcribed again.');
      expect(name.disabled).toBe(true);
      expect((screen.getByRole('combobox', { name: 'Merge SPEAKER_00 into' }) as HTMLSelectElement).disabled).toBe(true);

      roster = after;
      stored = { ...stored, transcripts: REPLACED.rows(stored) };
      channel.emit('job-completed', REPLACED.ended);
      await screen.findByText('new line 1');
      const open = (await screen.findByRole('textbox', { name: `Name of ${after[0].displayName}` })) as HTMLInputElement;
      await waitFor(() => expect(open.disabled).toBe(false));
      expect(open.value).toBe(after[0].displayName);
      expect(screen.queryByText(/unsaved speaker/)).toBeNull();
      expect(screen.queryByRole('button', { name: 'Save speakers' })).toBeNull();
      const dropped = 'The retranscription found the speakers anew: 1 speaker change, not saved before it, could not be kept.';
      if (said) expect(screen.getByText(dropped)).toBeTruthy();
      else expect(screen.queryByText(/found the speakers anew/)).toBeNull();
      expect(unload_asks()).toBe(false);
    } finally {
      stop();
      jobs.value = [];
    }
  });

  // A read again that fails (here at a job's end) leaves the page and what is typed on it, says so beside it, and
  // goes at the next read that succeeds.
  it('keeps the page, an open row editor and the summary editor over a read again that fails', async () => {
    const stored = meeting(3);
    const channel = open_with_leave_question(() => stored, {
      api_get_summary: summary_record({ status: 'completed', data: { markdown: 'Notes of the week' } }),
    });
    await screen.findByText('line 1');
    fireEvent.click(within(row('t1')).getByRole('button', { name: 'Edit' }));
    fireEvent.input(await screen.findByLabelText('Segment text'), { target: { value: 'half typed' } });
    fireEvent.click(await screen.findByRole('button', { name: 'Edit summary' }));
    fireEvent.input(screen.getByLabelText('Summary text'), { target: { value: 'my notes' } });

    channel.answer('api_get_meeting', fail('database is locked'));
    channel.emit('job-completed', { id: 'j9', kind: 'import', result: { kind: 'import', meetingId: 'm1', segmentsCount: 3 } });
    const said = await screen.findByText('The meeting could not be read again, so it is shown as it was last read: database is locked');
    const words = () => [
      (screen.getByLabelText('Segment text') as HTMLTextAreaElement).value,
      (screen.getByLabelText('Summary text') as HTMLTextAreaElement).value,
    ];
    expect(words()).toEqual(['half typed', 'my notes']);
    expect(row('t0').textContent).toContain('line 0');
    navigate({ place: 'meetings' });
    const question = await screen.findByRole('alertdialog', { name: 'Leave without saving?' });
    expect(question.textContent).toContain('the row being edited');
    expect(question.textContent).toContain('the summary being edited');
    fireEvent.click(within(question).getByRole('button', { name: 'Keep editing' }));

    channel.answer('api_get_meeting', () => ({ ...stored, transcripts: stored.transcripts.map((t) => (t.id === 't0' ? { ...t, text: 'read again' } : t)) }));
    fireEvent.click(within(said.parentElement!).getByRole('button', { name: 'Read again' }));
    await waitFor(() => expect(row('t0').textContent).toContain('read again'));
    expect(screen.queryByText(/could not be read again/)).toBeNull();
    expect(words()).toEqual(['half typed', 'my notes']);
    expect(unload_asks()).toBe(true);
  });

  it('follows playback until the person scrolls the transcript away, and again from the next Play', async () => {
    script({ api_get_meeting: meeting(5000) });
    render(<MeetingPlace id="m1" />);
    const audio = (await screen.findByLabelText('Meeting audio')) as HTMLAudioElement;
    Object.defineProperty(audio, 'paused', { value: false }); // playing
    const box = document.querySelector('.transcript-box') as HTMLElement;
    const tick = (seconds: number) => {
      audio.currentTime = seconds;
      fireEvent.timeUpdate(audio);
    };
    tick(2000);
    await waitFor(() => expect(row('t1000')).toBeTruthy());
    const followed = box.scrollTop;
    expect(followed).toBeGreaterThan(0);

    fireEvent.wheel(box);
    box.scrollTop = 0;
    fireEvent.scroll(box);
    tick(4000);
    tick(6000);
    await new Promise((r) => setTimeout(r, 20));
    expect(box.scrollTop).toBe(0); // the view stays where the person took it

    fireEvent.play(audio);
    tick(6002);
    await waitFor(() => expect(row('t3001')).toBeTruthy());
    expect(box.scrollTop).toBeGreaterThan(followed);
  });

  it('moves the row the person picked, not the one played last', async () => {
    const m = meeting(4);
    m.transcripts.forEach((t) => (t.detected_meeting_speaker_id = 7));
    const channel = script({
      api_get_meeting: m,
      get_meeting_speakers: {
        hasSpeakerDiarization: true,
        speakers: [
          speaker(7, 'Speaker 1', { sourceClusterKey: 'S1', segmentCount: 3, totalDurationSeconds: 6 }),
          speaker(8, 'Carla', { sourceClusterKey: 'S2', segmentCount: 1, totalDurationSeconds: 2 }),
        ],
      },
      set_segment_speaker: null,
    });
    render(<MeetingPlace id="m1" />);
    await screen.findByText('line 0');
    fireEvent.click(within(row('t0')).getByText('line 0')); // played
    fireEvent.click(await within(row('t2')).findByRole('button', { name: 'Move' })); // picked
    expect(within(row('t2')).getByRole('button', { name: 'Move' }).getAttribute('aria-pressed')).toBe('true');
    expect(await screen.findByText(/The row at 0:04, “line 2”/)).toBeTruthy();
    fireEvent.change(screen.getByRole('combobox', { name: 'Move to speaker' }), { target: { value: '8' } });
    fireEvent.click(screen.getByRole('button', { name: 'Move row' }));
    await waitFor(() =>
      expect(channel.called('set_segment_speaker')).toEqual([{ meetingId: 'm1', transcriptId: 't2', meetingSpeakerId: 8 }]),
    );
  });

  it.each([
    ['the recording question of a link', 'deeplink-record-request', 'start', 'Recording request from a link', 'Ignore'],
    ['the quit question', 'quit-blocked-by-active-work', { has_recording: false, active_job_count: 1, has_transfer: false, transfer_kind: null, held_audio: [], held_audio_in_memory_s: 0, held_audio_rebuilt: true },
      'Quit while work is running?', 'Keep running'],
  ] as const)('shows %s above an open delete question, with the focus on its safe answer', async (_, event, payload, title, safe) => {
    const channel = script({ api_get_meeting: meeting(1) });
    render(
      <>
        <QuitBanner />
        <LinkRequest />
        <MeetingPlace id="m1" />
      </>,
    );
    fireEvent.click(await screen.findByRole('button', { name: 'Delete' }));
    const below = screen.getByRole('alertdialog', { name: 'Delete this meeting' });
    const keep = within(below).getByRole('button', { name: 'Cancel' });
    expect(document.activeElement).toBe(keep);
    channel.emit(event, payload);
    const above = await screen.findByRole('alertdialog', { name: title });
    expect(document.activeElement).toBe(within(above).getByRole('button', { name: safe }));
    const layer = (d: HTMLElement) => Number(d.closest<HTMLElement>('.dialog-backdrop')!.style.zIndex);
    expect(layer(above)).toBeGreaterThan(layer(below));
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(screen.queryByRole('alertdialog', { name: title })).toBeNull();
    expect(document.activeElement).toBe(keep);
  });

  it('deletes after a confirmation, with the files when asked, and goes back to the list', async () => {
    let answer: Answer = fail('Failed to delete meeting: database is locked');
    const channel = script({ api_get_meeting: meeting(1), api_delete_meeting: (a: Record<string, unknown>) => answer(a) });
    window.location.hash = '#/meeting/m1';
    render(<MeetingPlace id="m1" />);
    fireEvent.click(await screen.findByRole('button', { name: 'Delete' }));
    const dialog = screen.getByRole('alertdialog', { name: 'Delete this meeting' });
    fireEvent.click(within(dialog).getByRole('checkbox'));
    fireEvent.click(within(dialog).getByRole('button', { name: 'Delete' }));
    expect((await within(dialog).findByRole('alert')).textContent).toBe(
      'The meeting was not deleted: Failed to delete meeting: database is locked',
    );
    answer = () => null;
    const before = meetings_changed.value;
    fireEvent.click(within(dialog).getByRole('button', { name: 'Delete' }));
    await waitFor(() => expect(window.location.hash).toBe('#/meetings'));
    expect(channel.called('api_delete_meeting').at(-1)).toEqual({ meetingId: 'm1', deleteFiles: true });
    expect(channel.called('track_meeting_deleted')).toEqual([{ meetingId: 'm1' }]);
    expect(meetings_changed.value).toBe(before + 1);
  });

  it('recovers an interrupted meeting\'s transcript and audio, shows each outcome, and dismisses the notice', async () => {
    let stored = meeting(1, { status: 'interrupted' });
    const saved = [
      { id: 'seg_0', text: 'line 0', audio_start_time: 0, audio_end_time: 1.5, duration: 1.5, display_time: '10:00:00',
        wall_clock_rfc3339: '2026-12-18T10:00:00Z', confidence: 1, sequence_id: 0, speaker: 'mic' },
      { id: 'seg_1', text: 'only on disk', audio_start_time: 2, audio_end_time: 3.5, duration: 1.5,
        display_time: '10:00:02', wall_clock_rfc3339: '2026-12-18T10:00:02Z', confidence: 1, sequence_id: 1 },
    ];
    let audio_answer: Answer = fail('Meeting folder does not exist: /home/u/rec/Weekly sync');
    const channel = script({
      api_get_meeting: () => stored,
      api_get_meeting_folder_path: '/home/u/rec/Weekly sync',
      read_saved_transcripts: saved,
      api_recover_missing_transcripts: () => {
        stored = { ...stored, transcripts: [...stored.transcripts, { id: 'new', text: 'only on disk', timestamp: 't', audio_start_time: 2 }] };
        return { inserted: 1, unproven: 0 };
      },
      recover_audio_from_checkpoints: (a: Record<string, unknown>) => audio_answer(a),
      api_dismiss_interrupted_notice: null,
    });
    render(<MeetingPlace id="m1" />);
    const note = await screen.findByRole('note');
    fireEvent.click(within(note).getByRole('button', { name: 'Recover the transcript' }));
    expect(await within(note).findByText('Transcript recovery: 1 segment added.')).toBeTruthy();
    expect(channel.called('read_saved_transcripts')).toEqual([{ folderPath: '/home/u/rec/Weekly sync' }]);
    expect(channel.called('api_recover_missing_transcripts')[0]).toEqual({
      meetingId: 'm1',
      transcripts: [
        { id: 'seg_0', text: 'line 0', timestamp: '2026-12-18T10:00:00Z', audio_start_time: 0, audio_end_time: 1.5,
          duration: 1.5, speaker: 'mic', sequence_id: 0 },
        { id: 'seg_1', text: 'only on disk', timestamp: '2026-12-18T10:00:02Z', audio_start_time: 2, audio_end_time: 3.5,
          duration: 1.5, sequence_id: 1 },
      ],
    });
    expect(await screen.findByText('only on disk')).toBeTruthy();

    fireEvent.click(within(note).getByRole('button', { name: 'Recover the audio' }));
    expect(await within(note).findByText('The audio was not recovered: Meeting folder does not exist: /home/u/rec/Weekly sync')).toBeTruthy();
    audio_answer = () => ({ status: 'success', chunk_count: 4, estimated_duration_seconds: 120, audio_file_path: '/a.mp4', message: 'Recovered 4 chunks' });
    fireEvent.click(within(note).getByRole('button', { name: 'Recover the audio' }));
    expect(await within(note).findByText('Audio recovery (success): Recovered 4 chunks')).toBeTruthy();
    expect(channel.called('recover_audio_from_checkpoints').at(-1)).toEqual({ meetingFolderPath: '/home/u/rec/Weekly sync' });

    fireEvent.click(within(note).getByRole('button', { name: 'Dismiss' }));
    await waitFor(() => expect(screen.queryByRole('note')).toBeNull());
    expect(channel.called('api_dismiss_interrupted_notice')).toEqual([{ meetingId: 'm1' }]);
  });

  it('shows the untranscribed stretches until dismissed, and the share without word timings', async () => {
    const channel = script({
      api_get_meeting: meeting(1),
      get_transcript_gaps: {
        gaps: [{ startS: 600, endS: 690, speechS: 75, chunks: 3, reason: 'timed_out' }],
        transcription: { provider: 'parakeet', model: null, language: null, wordTimings: null },
        dismissedAt: null,
      },
      api_get_meeting_degradation_rate: 0.25,
      dismiss_transcript_gap: null,
    });
    render(<MeetingPlace id="m1" />);
    const gaps = await screen.findByRole('note', { name: 'Transcript gaps' });
    expect(gaps.textContent).toContain('Not transcribed: 10:00–11:30 (1:15 of speech in 3 chunks): the transcription did not finish in time.');
    expect(screen.getByText('25% of the segments have no word timings.')).toBeTruthy();
    fireEvent.click(within(gaps).getByRole('button', { name: 'Dismiss' }));
    await waitFor(() => expect(screen.queryByRole('note', { name: 'Transcript gaps' })).toBeNull());
    expect(channel.called('dismiss_transcript_gap')).toEqual([{ meetingId: 'm1' }]);
  });

  it.each([
    ['asked for', true, true],
    ['not recorded', null, true],
    ['not asked for', false, false],
  ])('tells the share without word timings only when they were %s', async (_, asked, shown) => {
    script({
      api_get_meeting: meeting(1),
      get_transcript_gaps: { gaps: [], transcription: { provider: 'localWhisper', model: 'tiny', language: 'en', wordTimings: asked }, dismissedAt: null },
      api_get_meeting_degradation_rate: 1,
    });
    render(<MeetingPlace id="m1" />);
    await screen.findByText('line 0');
    await waitFor(() => expect(screen.queryByText('100% of the segments have no word timings.') !== null).toBe(shown));
    if (!shown) {
      await new Promise((r) => setTimeout(r, 20));
      expect(screen.queryByText('100% of the segments have no word timings.')).toBeNull();
    }
  });

  it('names the missing AAC decoder instead of a player that cannot play', async () => {
    HTMLMediaElement.prototype.canPlayType = (type: string) => (type.includes('mp4a') ? '' : 'maybe');
    script({ api_get_meeting: meeting(1) });
    render(<MeetingPlace id="m1" />);
    expect(await screen.findByText(/cannot play AAC audio.*Install the package gstreamer1\.0-libav/)).toBeTruthy();
    expect(screen.queryByLabelText('Meeting audio')).toBeNull();
  });

  it('says in words why the audio did not play', async () => {
    script({ api_get_meeting: meeting(1) });
    render(<MeetingPlace id="m1" />);
    const audio = (await screen.findByLabelText('Meeting audio')) as HTMLAudioElement;
    Object.defineProperty(audio, 'error', { value: { code: 2, message: '' } });
    fireEvent.error(audio);
    expect((await screen.findByRole('alert')).textContent).toBe(
      'The audio could not be played: it could not be read from the audio server.',
    );
  });

  it('says that the audio port is taken by another program, and hands no path or token to that port', async () => {
    let channel: ScriptedChannel | null = null;
    channel = script({ start_audio_streaming_server: audio_server_start(() => channel!, PORT_TAKEN) });
    const url = vi.spyOn(channel, 'audioFileUrl');
    render(<MeetingPlace id="m1" />);
    expect(
      await screen.findByText(
        "The audio cannot be played: the program's audio port, 9876, is in use by another program. Close that program, then open the meeting again.",
      ),
    ).toBeTruthy();
    expect(screen.queryByLabelText('Meeting audio')).toBeNull();
    expect(url).not.toHaveBeenCalled();
  });

  it('opens at the segment a search hit named', async () => {
    script();
    open_at_request.value = { id: 'm1', start: 4001 };
    render(<MeetingPlace id="m1" />);
    await waitFor(() => expect(row('t2000')?.getAttribute('aria-current')).toBe('true'));
    expect(open_at_request.value).toBeNull();
  });

  it.each([
    ['the meeting', { api_get_meeting: fail('Failed to retrieve meeting: no rows returned') }, 'The meeting could not be read: Failed to retrieve meeting: no rows returned'],
    ['the audio', { api_get_meeting_audio_path: fail('Meeting not found') }, 'The audio could not be found: Meeting not found'],
    ['no audio', { api_get_meeting_audio_path: null }, 'This meeting has no saved audio.'],
    ['the audio server', { start_audio_streaming_server: fail('address in use') }, 'The audio server did not start: address in use'],
    ['the player settings', { get_audio_player_config: fail('unreadable settings') }, 'The player settings could not be read: unreadable settings'],
    ['the folder', { api_get_meeting: meeting(1), open_meeting_folder: fail('Meeting folder not found') }, 'The folder did not open: Meeting folder not found'],
    ['the gaps', { get_transcript_gaps: fail('meeting_id cannot be empty') }, 'The transcript gaps could not be read: meeting_id cannot be empty'],
    ['the speakers', { get_meeting_speakers: fail('database is locked') }, "The meeting's speakers could not be read: database is locked"],
    ['the word timings', { api_get_meeting_degradation_rate: fail('disk I/O error') }, 'The word timings could not be checked: disk I/O error'],
  ])('shows in words what failed: %s', async (what, overrides, text) => {
    script(overrides);
    render(<MeetingPlace id="m1" />);
    if (what === 'the folder') fireEvent.click(await screen.findByRole('button', { name: 'Open folder' }));
    expect(await screen.findByText(text)).toBeTruthy();
  });

  it('names the two sides: a rename saved is read back and shown in the transcript at once', async () => {
    let stored = { host_label: 'Ann', guest_label: 'Bo' };
    const channel = script({
      api_get_meeting: meeting(4),
      get_resolved_speaker_labels: () => ({ enabled: true, ...stored }),
      save_meeting_speaker_labels: (a: Record<string, unknown>) => {
        stored = { host_label: String(a.hostLabel ?? 'Me'), guest_label: String(a.guestLabel ?? 'Them') };
        return null;
      },
    });
    render(<MeetingPlace id="m1" />);
    const form = await screen.findByRole('form', { name: 'Names of the two sides' });
    fireEvent.input(within(form).getByLabelText('System audio'), { target: { value: 'Client' } });
    fireEvent.click(within(form).getByRole('button', { name: 'Save names' }));
    await waitFor(() => expect(row('t1').textContent).toContain('Client'));
    expect(row('t0').textContent).toContain('Ann');
    expect(channel.called('save_meeting_speaker_labels')).toStrictEqual([
      { meetingId: 'm1', hostLabel: 'Ann', guestLabel: 'Client' },
    ]);
    expect(within(form).getByRole('status').textContent).toBe('The names are saved.');
  });

  it('with speaker labels off says where to switch them on instead of offering a rename', async () => {
    script({ api_get_meeting: meeting(4), get_resolved_speaker_labels: { enabled: false, host_label: 'Ann', guest_label: 'Bo' } });
    render(<MeetingPlace id="m1" />);
    await screen.findByText('line 0');
    const off = await screen.findByText(/Speaker labels are off/);
    expect(within(off).getByRole('link', { name: 'Settings › Speakers' }).getAttribute('href')).toBe('#/settings/speakers');
    expect(screen.queryByRole('form', { name: 'Names of the two sides' })).toBeNull();
    expect(row('t0').textContent).toContain('Microphone');
  });

  it('says in words when the names are refused', async () => {
    script({
      api_get_meeting: meeting(2),
      save_meeting_speaker_labels: fail('Meeting m1 has no folder_path; per-meeting speaker labels are unavailable'),
    });
    render(<MeetingPlace id="m1" />);
    const form = await screen.findByRole('form', { name: 'Names of the two sides' });
    fireEvent.input(within(form).getByLabelText('Microphone'), { target: { value: 'Me' } });
    fireEvent.click(within(form).getByRole('button', { name: 'Save names' }));
    expect((await within(form).findByRole('alert')).textContent).toBe(
      'The names were not saved: Meeting m1 has no folder_path; per-meeting speaker labels are unavailable',
    );
    expect(row('t0').textContent).toContain('Ann');
  });

  it('exports the transcript as stored, each row after its start time with its speaker, and says what is not in it', async () => {
    const channel = script({
      api_get_meeting: meeting(2),
      api_get_meeting_folder_path: '/home/u/rec/Weekly sync',
      get_unique_file_path: (a: Record<string, unknown>) => a.filePath,
      save_text_file: null,
    });
    render(<MeetingPlace id="m1" />);
    fireEvent.click(within(await screen.findByText('line 1').then((t) => t.closest('li')!)).getByRole('button', { name: 'Edit' }));
    fireEvent.input(await screen.findByLabelText('Segment text'), { target: { value: 'not saved yet' } });
    fireEvent.click(screen.getByRole('button', { name: 'Done' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Export transcript' }));
    const said = await screen.findByText(/The transcript was saved as/);
    expect(channel.called('save_text_file')).toStrictEqual([
      { filePath: '/home/u/rec/Weekly sync/transcript.txt', content: '[0:00] Ann: line 0\n[0:02] Bo: line 1\n' },
    ]);
    expect(said.textContent).toContain('The file holds the transcript as saved: 1 unsaved change is not in it.');
  });

  it('says the player is off and where to switch it on', async () => {
    const channel = script({ api_get_meeting: meeting(2), get_audio_player_config: { enabled: false } });
    render(<MeetingPlace id="m1" />);
    const note = await screen.findByText(/The player is switched off/);
    expect(within(note).getByRole('link', { name: 'Settings › General' }).getAttribute('href')).toBe('#/settings/general');
    expect(screen.queryByLabelText('Meeting audio')).toBeNull();
    expect(channel.called('api_get_meeting_audio_path')).toStrictEqual([]);
  });
});

describe('one meeting for a screen reader', () => {
  const summary = summary_record({
    status: 'completed',
    data: { markdown: '# Weekly sync\n\n## Decisions\n- Ship **Friday**\n\n| Who | What |\n|---|---|\n| Ann | ship |' },
  });

  const FINISHED = {
    api_get_meeting: meeting(40),
    get_meeting_speakers: { hasSpeakerDiarization: true, speakers: [speaker(1, 'SPEAKER_00'), speaker(2, 'SPEAKER_01')] },
    get_speaker_review_state: { reviewKey: 'k1', reviewed: false, speakerCount: 2 },
    api_get_summary: summary,
    api_list_templates: [{ id: 'standard_meeting', name: 'Standard meeting', description: '', is_builtin: true, is_recommended: true }],
    api_get_model_config: { provider: 'openai', model: 'gpt-4o-mini', whisperModel: 'large-v3', apiKey: 'sk-x', ollamaEndpoint: null, customOpenAIEndpoint: null, customOpenAIModel: null },
    get_openai_models: [{ id: 'gpt-4o-mini' }],
    get_transcript_gaps: { gaps: [{ startS: 10, endS: 20, speechS: 8, chunks: 2, reason: 'timed_out' }], transcription: null, dismissedAt: null },
  };

  it.each([
    ['with its transcript, speakers and summary', FINISHED, false],
    ['with a row being edited', FINISHED, true],
    ['interrupted, with its recovery', { api_get_meeting: meeting(3, { status: 'interrupted' }), api_get_meeting_folder_path: '/home/u/rec/Weekly sync' }, false],
  ])('passes the accessibility check %s', async (_, answers, editing) => {
    script(answers);
    render(<MeetingPlace id="m1" />);
    await screen.findByText('line 0');
    if (answers === FINISHED) {
      await screen.findByRole('textbox', { name: 'Name of SPEAKER_00' });
      await screen.findByText('Decisions');
    }
    if (editing) {
      fireEvent.click(within(row('t1')).getByRole('button', { name: 'Edit' }));
      await screen.findByLabelText('Segment text');
    }
    expect(await a11y_faults()).toEqual([]);
  });

  it('passes the accessibility check with typed words kept over a rewritten row', async () => {
    let stored = meeting(3);
    const channel = script({ api_get_meeting: () => stored });
    render(<MeetingPlace id="m1" />);
    await screen.findByText('line 1');
    fireEvent.click(within(row('t1')).getByRole('button', { name: 'Edit' }));
    fireEvent.input(await screen.findByLabelText('Segment text'), { target: { value: 'my words' } });
    stored = { ...stored, transcripts: stored.transcripts.map((t) => ({ ...t, id: `n${t.id}` })) };
    channel.emit('job-completed', { id: 'j1', kind: 'retranscription', result: { kind: 'retranscription', meetingId: 'm1', segmentsCount: 3, speakerLabelRestoreDroppedCount: 0 } });
    await screen.findByRole('form', { name: 'Edit of a rewritten row' });
    expect(await a11y_faults()).toEqual([]);
  });
});
