import { fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import type { JobSnapshot, MeetingTranscript } from '../../../bridge/commands';
import { follow_job_events, jobs } from '../../jobs/jobs';
import { install_scripted, fail, Held, type Answer, type ScriptedChannel } from '../../../test/scripted_channel';
import { audio_server_start } from '../audio_server.fixture';
import { Speakers } from './Speakers';
import { changes_of, empty_draft, merged, renamed } from './review';
import { speaker } from './speaker.fixture';

const row: MeetingTranscript = {
  id: 'r7',
  text: 'shall we start',
  timestamp: '2026-12-18T10:00:00Z',
  audio_start_time: 75,
  detected_meeting_speaker_id: 1,
};

function script(overrides: Record<string, Answer | unknown> = {}) {
  const channel: ScriptedChannel = install_scripted({
    start_audio_streaming_server: audio_server_start(() => channel),
    get_meeting_speakers: {
      hasSpeakerDiarization: true,
      speakers: [speaker(1, 'SPEAKER_00'), speaker(2, 'SPEAKER_01'), speaker(3, 'SPEAKER_02')],
    },
    get_speaker_review_state: { reviewKey: 'k1', reviewed: false, speakerCount: 3 },
    commit_meeting_speaker_changes: null,
    ...overrides,
  });
  return channel;
}

const name_input = (name: string) => screen.getByRole('textbox', { name: `Name of ${name}` });

describe('the speaker review', () => {
  it('sends renames and merges together in one commit and reports the new names to the meeting', async () => {
    const channel = script();
    const seen: string[][] = [];
    render(<Speakers meeting_id="m1" selected={null} on_changed={(list) => seen.push(list.map((s) => s.displayName))} />);
    fireEvent.input(await screen.findByRole('textbox', { name: 'Name of SPEAKER_00' }), { target: { value: ' Ann ' } });
    fireEvent.input(name_input('SPEAKER_01'), { target: { value: 'Bo' } });
    // 3 is merged into 2, then 2 into 1: both end on 1, and the rename of 2 is dropped with it.
    fireEvent.change(screen.getByRole('combobox', { name: 'Merge SPEAKER_02 into' }), { target: { value: '2' } });
    fireEvent.change(screen.getByRole('combobox', { name: 'Merge SPEAKER_01 into' }), { target: { value: '1' } });
    expect(screen.getByText('4 unsaved speaker changes')).toBeTruthy();
    expect(channel.called('commit_meeting_speaker_changes')).toEqual([]);

    channel.answer('get_meeting_speakers', {
      hasSpeakerDiarization: true,
      speakers: [speaker(1, 'Ann', { segmentCount: 6 })],
    });
    fireEvent.click(screen.getByRole('button', { name: 'Save speakers' }));
    expect((await screen.findByRole('status')).textContent).toBe('The speakers are saved.');
    expect(channel.called('commit_meeting_speaker_changes')).toEqual([
      {
        meetingId: 'm1',
        changes: {
          tags: [{ groupKey: 'SPEAKER_00', displayName: 'Ann' }],
          merges: [{ targetMeetingSpeakerId: 1, sourceMeetingSpeakerIds: [2, 3] }],
        },
      },
    ]);
    expect(seen.at(-1)).toEqual(['Ann']);
    expect(screen.queryByText(/unsaved speaker/)).toBeNull();
  });

  // A name typed back as it was, or a merge with a speaker the meeting no longer has, leaves nothing to send.
  it('sends nothing when no change is left, and does not say the speakers are saved', async () => {
    const channel = script();
    render(<Speakers meeting_id="m1" selected={null} on_changed={() => {}} />);
    const name = await screen.findByRole('textbox', { name: 'Name of SPEAKER_00' });
    fireEvent.input(name, { target: { value: 'Ann' } });
    fireEvent.input(name, { target: { value: 'SPEAKER_00' } });
    expect(screen.getByText('1 unsaved speaker change')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Save speakers' }));
    expect((await screen.findByRole('status')).textContent).toBe(
      'Nothing was saved: no change to a speaker of this meeting was left to send.',
    );
    expect(channel.called('commit_meeting_speaker_changes')).toEqual([]);
    expect(screen.queryByText(/unsaved speaker/)).toBeNull();
  });

  it.each([
    [{ code: 'roster_updating' }, /being transcribed again/],
    [{ code: 'validation' }, /a name is empty or too long/],
    ['database is locked', /not saved: database is locked/],
  ])('keeps the changes and says why when the commit is refused with %j', async (answer, words) => {
    script({ commit_meeting_speaker_changes: fail(answer as string) });
    render(<Speakers meeting_id="m1" selected={null} on_changed={() => {}} />);
    fireEvent.input(await screen.findByRole('textbox', { name: 'Name of SPEAKER_00' }), { target: { value: 'Ann' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save speakers' }));
    expect((await screen.findByRole('alert')).textContent).toMatch(words);
    expect(screen.getByText('1 unsaved speaker change')).toBeTruthy();
  });

  it('moves the played row to a speaker added by hand and reads the rows again', async () => {
    const channel = script({
      create_meeting_speaker: speaker(9, 'Eve', { sourceClusterKey: null, bindingSource: 'manual', segmentCount: 0 }),
      set_segment_speaker: null,
    });
    const changed: boolean[] = [];
    render(<Speakers meeting_id="m1" selected={row} on_changed={(_, rows) => changed.push(rows)} />);
    fireEvent.input(await screen.findByRole('textbox', { name: "New speaker's name" }), { target: { value: 'Eve' } });
    fireEvent.click(screen.getByRole('button', { name: 'Add speaker' }));
    await screen.findByText(/Eve is added/);
    expect(screen.getByText(/The row at 1:15/)).toBeTruthy();
    expect((screen.getByRole('combobox', { name: 'Move to speaker' }) as HTMLSelectElement).value).toBe('9');
    fireEvent.click(screen.getByRole('button', { name: 'Move row' }));
    await screen.findByText('The row has its new speaker.');
    expect(channel.called('set_segment_speaker')).toEqual([{ meetingId: 'm1', transcriptId: 'r7', meetingSpeakerId: 9 }]);
    expect(changed).toEqual([false, true]);
  });

  it('merges only speakers that diarization found', async () => {
    script({
      get_meeting_speakers: {
        hasSpeakerDiarization: true,
        speakers: [speaker(1, 'A'), speaker(2, 'B'), speaker(9, 'Eve', { sourceClusterKey: null, bindingSource: 'manual' })],
      },
    });
    render(<Speakers meeting_id="m1" selected={null} on_changed={() => {}} />);
    const into_a = await screen.findByRole('combobox', { name: 'Merge A into' });
    expect(within(into_a).getAllByRole('option').map((o) => o.textContent)).toEqual(['Merge into…', 'B']);
    expect(screen.queryByRole('combobox', { name: 'Merge Eve into' })).toBeNull();
  });

  it('marks the roster reviewed with its key and plays a speaker clip from its window', async () => {
    const channel = script({
      mark_speaker_reviewed: null,
      get_speaker_group_preview_clip: { audioPath: '/rec/a.mp4', startSeconds: 3, endSeconds: 8 },
    });
    HTMLMediaElement.prototype.play = () => Promise.resolve();
    render(<Speakers meeting_id="m1" selected={null} on_changed={() => {}} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Play clip of SPEAKER_01' }));
    const audio = (await screen.findByLabelText('Speaker clip')) as HTMLAudioElement;
    expect(audio.src).toBe(channel.audioFileUrl('/rec/a.mp4'));
    await waitFor(() => expect(audio.currentTime).toBe(3));
    expect(channel.called('get_speaker_group_preview_clip')).toEqual([{ meetingId: 'm1', clusterKey: 'SPEAKER_01' }]);

    fireEvent.click(screen.getByRole('button', { name: 'Mark as reviewed' }));
    await screen.findByText('You have reviewed these speakers.');
    expect(channel.called('mark_speaker_reviewed')).toEqual([{ meetingId: 'm1', reviewKey: 'k1' }]);
  });

  it('names the missing AAC decoder instead of playing a clip the window cannot decode', async () => {
    script({ get_speaker_group_preview_clip: { audioPath: '/rec/audio.mp4', startSeconds: 3, endSeconds: 8 } });
    HTMLMediaElement.prototype.canPlayType = () => '';
    render(<Speakers meeting_id="m1" selected={null} on_changed={() => {}} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Play clip of SPEAKER_01' }));
    expect((await screen.findByRole('alert')).textContent).toMatch(/cannot play AAC audio.*gstreamer1\.0-libav/);
    expect(screen.queryByLabelText('Speaker clip')).toBeNull();
  });
});

// The speakers of a meeting left before they answered are never drawn over the meeting opened since.
it('drops the speakers of a meeting that answers after the next one was opened', async () => {
  const held = new Held();
  script({ get_meeting_speakers: held.answer });
  const seen: string[][] = [];
  const { rerender } = render(<Speakers meeting_id="m1" selected={null} on_changed={(list) => seen.push(list.map((s) => s.displayName))} />);
  rerender(<Speakers meeting_id="m2" selected={null} on_changed={(list) => seen.push(list.map((s) => s.displayName))} />);
  await waitFor(() => expect(held.calls.map((c) => c.args.meetingId)).toEqual(['m1', 'm2']));
  held.settle(1, { hasSpeakerDiarization: true, speakers: [speaker(1, 'Bo of m2')] });
  await screen.findByRole('textbox', { name: 'Name of Bo of m2' });
  held.settle(0, { hasSpeakerDiarization: true, speakers: [speaker(1, 'Ann of m1')] });
  await new Promise((r) => setTimeout(r, 0));
  expect(screen.queryByRole('textbox', { name: 'Name of Ann of m1' })).toBeNull();
  expect(seen).toEqual([['Bo of m2']]);
});

describe('finding the speakers', () => {
  let stop_following = () => {};
  afterEach(() => {
    stop_following();
    jobs.value = [];
  });
  // The channel of the test, with the jobs list following its job events as the frame has it follow them.
  const with_jobs = (overrides: Record<string, Answer | unknown>) => {
    const channel = script(overrides);
    stop_following = follow_job_events();
    return channel;
  };

  const job = (extra: Partial<JobSnapshot> = {}): JobSnapshot => ({
    id: 'j1', kind: 'diarization', state: 'running', resourceClass: 'none', displayTitle: 'Weekly sync', provider: 'local',
    model: null, meetingId: 'm1', stage: 'clustering', progress: 40, message: null, error: null,
    createdAt: '2026-12-18T10:00:00Z', startedAt: '2026-12-18T10:00:01Z', finishedAt: null, retryManifest: null,
    supersededBy: null, isRetryable: false, origin: 'desktop', requestedSpeakerCount: null, ...extra,
  });
  const completed = { id: 'j1', kind: 'diarization', result: { kind: 'diarization', meetingId: 'm1', requestedSpeakerCount: null, speakerCount: 2, assignedRowCount: 9 } };

  it('submits a detection job, shows its progress, stops it there, and reads the speakers when it ends', async () => {
    const channel = with_jobs({
      get_meeting_speakers: { hasSpeakerDiarization: false, speakers: [] },
      jobs_list: [],
      jobs_submit_diarization: 'j1',
      jobs_cancel: null,
    });
    render(<Speakers meeting_id="m1" selected={null} on_changed={() => {}} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Find speakers' }));
    channel.answer('jobs_list', [job()]);
    await waitFor(() => expect(screen.getByRole('status').textContent).toBe('Finding the speakers (40 %) It has a row in Jobs.'));
    expect(channel.called('jobs_submit_diarization')).toEqual([{ meetingId: 'm1' }]);
    expect(channel.called('track_feature_used')).toEqual([{ featureName: 'speaker_detection' }]);
    expect(channel.called('run_diarization')).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: 'Stop' }));
    await waitFor(() => expect(channel.called('jobs_cancel')).toEqual([{ id: 'j1' }]));

    channel.answer('get_meeting_speakers', { hasSpeakerDiarization: true, speakers: [speaker(1, 'A'), speaker(2, 'B')] });
    channel.answer('jobs_list', [job({ state: 'succeeded', progress: 100 })]);
    channel.emit('job-completed', completed);
    expect(await screen.findByText('Found 2 speakers.')).toBeTruthy();
    expect(within(screen.getByRole('list')).getAllByRole('listitem')).toHaveLength(2);
    expect(await screen.findByRole('button', { name: 'Find speakers again' })).toBeTruthy();
  });

  it('says the detection found its speakers when the page reloads the rows at the same moment', async () => {
    const channel = with_jobs({
      get_meeting_speakers: { hasSpeakerDiarization: true, speakers: [speaker(1, 'A'), speaker(2, 'B')] },
      jobs_list: [],
    });
    const { rerender } = render(<Speakers meeting_id="m1" selected={null} refresh={0} on_changed={() => {}} />);
    await screen.findByRole('button', { name: 'Find speakers again' });
    // The page reads the rows again on the same ending: its read overtakes the one the ending asked for.
    channel.emit('job-completed', completed);
    rerender(<Speakers meeting_id="m1" selected={null} refresh={1} on_changed={() => {}} />);
    expect(await screen.findByText('Found 2 speakers.')).toBeTruthy();
  });

  it('shows a detection under way when the page comes back to the meeting', async () => {
    const channel = with_jobs({ jobs_list: [job({ progress: 75 })] });
    render(<Speakers meeting_id="m1" selected={null} on_changed={() => {}} />);
    await waitFor(() => expect(screen.getByText(/Finding the speakers \(75 %\)/)).toBeTruthy());
    expect(screen.queryByRole('button', { name: 'Find speakers again' })).toBeNull();
    expect(channel.called('jobs_list').length).toBeGreaterThan(0);
  });

  it('asks before a new detection drops unsaved renames or transcript edits', async () => {
    const channel = with_jobs({ jobs_list: [], jobs_submit_diarization: 'j1' });
    const { rerender } = render(<Speakers meeting_id="m1" selected={null} on_changed={() => {}} />);
    fireEvent.input(await screen.findByRole('textbox', { name: 'Name of SPEAKER_00' }), { target: { value: 'Ann' } });
    fireEvent.click(screen.getByRole('button', { name: 'Find speakers again' }));
    const question = screen.getByRole('alertdialog', { name: 'Find the speakers again?' });
    expect(question.textContent).toContain('1 speaker change');
    fireEvent.click(within(question).getByRole('button', { name: 'Keep editing' }));
    expect(channel.called('jobs_submit_diarization')).toEqual([]);
    expect((name_input('SPEAKER_00') as HTMLInputElement).value).toBe('Ann');

    fireEvent.click(screen.getByRole('button', { name: 'Discard' }));
    rerender(<Speakers meeting_id="m1" selected={null} unsaved_rows="2 transcript changes" on_changed={() => {}} />);
    fireEvent.click(screen.getByRole('button', { name: 'From scratch' }));
    const again = screen.getByRole('alertdialog');
    expect(again.textContent).toContain('2 transcript changes');
    channel.answer('api_get_meeting_folder_path', null);
    fireEvent.click(within(again).getByRole('button', { name: 'Discard and find speakers' }));
    await waitFor(() => expect(channel.called('jobs_submit_diarization')).toEqual([{ meetingId: 'm1' }]));
  });

  // Names typed around a detection, then its end. The detection stores its speakers under the old ids by cluster
  // key, not by voice, so no name is carried across it: its fields are closed while it runs, a change made before
  // one started elsewhere is said at its end, and one the person chose to discard is gone at their answer.
  it.each([
    { when: 'before a detection started elsewhere', said: 'The detection found the speakers anew: 1 speaker change, not saved before it, could not be kept.' },
    { when: 'while a detection runs', said: null },
    { when: 'before a detection started here', said: null },
  ])('keeps no name typed $when and drops none without a word', async ({ when, said }) => {
    const channel = with_jobs({ jobs_list: [], jobs_submit_diarization: 'j1' });
    render(<Speakers meeting_id="m1" selected={null} on_changed={() => {}} />);
    const name = (await screen.findByRole('textbox', { name: 'Name of SPEAKER_00' })) as HTMLInputElement;
    if (when !== 'while a detection runs') fireEvent.input(name, { target: { value: 'Ann' } });
    if (when === 'before a detection started here') {
      fireEvent.click(screen.getByRole('button', { name: 'Find speakers again' }));
      fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Discard and find speakers' }));
      expect(screen.queryByText(/unsaved speaker/)).toBeNull();
      channel.answer('jobs_list', [job()]);
      await waitFor(() => expect(channel.called('jobs_submit_diarization')).toHaveLength(1));
    } else {
      channel.emit('job-created', job());
    }
    await screen.findByText(/Finding the speakers/);
    expect(name.disabled).toBe(true);
    expect((screen.getByRole('combobox', { name: 'Merge SPEAKER_00 into' }) as HTMLSelectElement).disabled).toBe(true);
    expect(screen.getByText('The names can be changed once the speakers are found.')).toBeTruthy();

    channel.answer('get_meeting_speakers', { hasSpeakerDiarization: true, speakers: [speaker(1, 'SPEAKER_00'), speaker(4, 'SPEAKER_03')] });
    channel.answer('jobs_list', [job({ state: 'succeeded', progress: 100 })]);
    channel.emit('job-completed', completed);
    expect(await screen.findByText('Found 2 speakers.')).toBeTruthy();
    const fresh = (await screen.findByRole('textbox', { name: 'Name of SPEAKER_03' })) as HTMLInputElement;
    expect(fresh.disabled).toBe(false);
    expect((name_input('SPEAKER_00') as HTMLInputElement).value).toBe('SPEAKER_00');
    expect(screen.queryByText(/unsaved speaker/)).toBeNull();
    if (said) expect(screen.getByRole('alert').textContent).toBe(said);
    else expect(screen.queryByRole('alert')).toBeNull();
  });

  it.each([
    [
      "diarization failed: missing diarization model file 'plda.npz' in /home/u/.local/share/x/models/diarization",
      /needs its model set.*models\/diarization\/ of the application-data folder/,
    ],
    ['diarization failed: decoder broke', /^Speaker detection failed: diarization failed: decoder broke$/],
  ])('says in words why a detection job failed: %s', async (text, words) => {
    const channel = with_jobs({ jobs_list: [job()] });
    render(<Speakers meeting_id="m1" selected={null} on_changed={() => {}} />);
    await screen.findByText(/Finding the speakers/);
    channel.emit('job-failed', { id: 'j1', kind: 'diarization', error: text });
    expect((await screen.findByRole('alert')).textContent).toMatch(words);
  });

  it('says a refused submission in words', async () => {
    with_jobs({ jobs_list: [], jobs_submit_diarization: fail('Meeting not found: m1') });
    render(<Speakers meeting_id="m1" selected={null} on_changed={() => {}} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Find speakers again' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Speaker detection failed: Meeting not found: m1');
  });

  it('drops what the recording found before a run from scratch, then submits the same job', async () => {
    const channel = with_jobs({
      jobs_list: [],
      api_get_meeting_folder_path: '/rec/Weekly',
      discard_staged_diarization_result_for_folder: true,
      jobs_submit_diarization: 'j1',
    });
    render(<Speakers meeting_id="m1" selected={null} on_changed={() => {}} />);
    fireEvent.click(await screen.findByRole('button', { name: 'From scratch' }));
    await waitFor(() => expect(channel.called('jobs_submit_diarization')).toHaveLength(1));
    expect(channel.commands().filter((c) => /diarization/.test(c))).toEqual([
      'discard_staged_diarization_result_for_folder',
      'jobs_submit_diarization',
    ]);
    expect(channel.called('discard_staged_diarization_result_for_folder')).toEqual([{ meetingFolderPath: '/rec/Weekly' }]);
  });

  it.each([
    ['3', 3],
    ['', null],
  ])('runs again with the number of speakers asked for (%j)', async (typed, count) => {
    const channel = with_jobs({ jobs_list: [], jobs_submit_diarization_rerun: 'j2' });
    render(<Speakers meeting_id="m1" selected={null} on_changed={() => {}} />);
    const form = await screen.findByRole('form', { name: 'Run again with a number of speakers' });
    fireEvent.input(within(form).getByRole('textbox', { name: /^Speakers/ }), { target: { value: typed } });
    fireEvent.click(within(form).getByRole('button', { name: 'Run again' }));
    await waitFor(() =>
      expect(channel.called('jobs_submit_diarization_rerun')).toEqual([{ meetingId: 'm1', requestedSpeakerCount: count }]),
    );
  });

  it.each(['3x', '2.5', '30'])('refuses a number of speakers it cannot take (%j) and runs nothing', async (typed) => {
    const channel = with_jobs({ jobs_list: [], jobs_submit_diarization_rerun: 'j2' });
    render(<Speakers meeting_id="m1" selected={null} on_changed={() => {}} />);
    const form = await screen.findByRole('form', { name: 'Run again with a number of speakers' });
    fireEvent.input(within(form).getByRole('textbox', { name: /^Speakers/ }), { target: { value: typed } });
    fireEvent.click(within(form).getByRole('button', { name: 'Run again' }));
    await waitFor(() => expect(screen.getAllByText(/enter a whole number from 1 to 20/).length).toBeGreaterThan(0));
    expect(channel.called('jobs_submit_diarization_rerun')).toEqual([]);
  });

  it('says a degraded end of this meeting and not of another', async () => {
    const channel = script();
    render(<Speakers meeting_id="m1" selected={null} on_changed={() => {}} />);
    await screen.findByRole('list');
    channel.emit('diarization-degraded', { meetingId: 'm2', reason: 'no_speakers_found' });
    expect(screen.queryByRole('alert')).toBeNull();
    channel.emit('diarization-degraded', { meetingId: 'm1', reason: 'partial_embedding_loss' });
    expect((await screen.findByRole('alert')).textContent).toMatch(/too unclear to tell the voices apart/);
  });
});

describe('the review draft', () => {
  it('sends no rename for an unchanged name or a speaker without a cluster key', () => {
    const list = [speaker(1, 'Ann'), speaker(2, 'Eve', { sourceClusterKey: null })];
    const draft = renamed(renamed(empty_draft(), 1, 'Ann '), 2, 'Eva');
    expect(changes_of(draft, list)).toEqual({ tags: [], merges: [] });
    expect(changes_of(merged(empty_draft(), 1, 1), list)).toEqual({ tags: [], merges: [] });
    expect(changes_of(merged(merged(empty_draft(), 3, 1), 2, 4), list)).toEqual({ tags: [], merges: [] });
  });
});
