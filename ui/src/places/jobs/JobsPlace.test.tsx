import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import type { JobSnapshot, JobState } from '../../bridge/commands';
import { meetings_changed, recording_state } from '../../app/recording';
import { install_scripted, fail, type ScriptedChannel } from '../../test/scripted_channel';
import { snapshot } from './job.fixture';
import { whisper_model } from '../models/models.fixture';
import { a11y_faults } from '../../test/axe';
import { JobsPlace } from './JobsPlace';
import { JobsIndicator } from './JobsIndicator';
import { follow_job_events, job_results, jobs, paused_by_user, read_jobs } from './jobs';

let stop: (() => void) | null = null;

async function show(channel: ScriptedChannel): Promise<void> {
  stop = follow_job_events();
  await read_jobs();
  render(
    <>
      <JobsIndicator />
      <JobsPlace />
    </>,
  );
  void channel;
}

function row(title: string): HTMLElement {
  return screen.getByRole('listitem', { name: title });
}

function buttons(element: HTMLElement): string[] {
  return within(element)
    .queryAllByRole('button')
    .map((b) => b.textContent ?? '');
}

beforeEach(() => {
  jobs.value = [];
  job_results.value = new Map();
  paused_by_user.value = new Set();
  recording_state.value = 'idle';
});
afterEach(() => {
  stop?.();
  stop = null;
});

describe('the jobs list', () => {
  it('shows every state in words with only the actions that state allows', async () => {
    const table: [JobState, string, string[]][] = [
      ['queued', 'Waiting to start', ['Cancel', 'Force remove…']],
      ['running', 'Running', ['Pause', 'Cancel', 'Force remove…']],
      ['pausing', 'Pausing…', ['Resume', 'Cancel', 'Force remove…']],
      ['paused', 'Paused', ['Resume', 'Cancel', 'Force remove…']],
      ['resuming', 'Resuming…', ['Cancel', 'Force remove…']],
      ['cancelling', 'Cancelling…', ['Force remove…']],
      ['succeeded', 'Done', ['Dismiss']],
      ['failed', 'Failed', ['Retry', 'Dismiss']],
      ['cancelled', 'Cancelled', ['Retry', 'Dismiss']],
    ];
    const channel = install_scripted({ jobs_list: table.map(([state]) => snapshot(state, state)) });
    await show(channel);
    for (const [state, label, actions] of table) {
      const r = row(`Job ${state}`);
      expect(within(r).getByText(label)).toBeTruthy();
      expect(buttons(r)).toEqual(actions);
    }
    // Six of the nine have not ended.
    expect(screen.getByRole('status', { name: '6 background jobs' }).textContent).toBe('6');
  });

  it('follows a job from its creation through progress, pause and resume to its end', async () => {
    const channel = install_scripted({ jobs_list: [] });
    await show(channel);
    act(() => channel.emit('job-created', snapshot('a', 'queued', { displayTitle: 'Standup.wav' })));
    expect(within(row('Standup.wav')).getByText('Waiting to start')).toBeTruthy();

    act(() => channel.emit('job-progress', { id: 'a', stage: 'starting', progress: 0, message: null }));
    act(() =>
      channel.emit('job-progress', { id: 'a', stage: 'transcribing', progress: 42.4, message: 'Transcribing segment 2 of 5 (30s)...' }),
    );
    const r = row('Standup.wav');
    expect(within(r).getByText('Running')).toBeTruthy();
    expect(within(r).getByText('42%')).toBeTruthy();
    expect(within(r).getByText('Transcribing segment 2 of 5 (30s)...')).toBeTruthy();

    act(() => channel.emit('job-paused', { id: 'a', kind: 'import', state: 'paused' }));
    expect(within(row('Standup.wav')).getByText('Paused')).toBeTruthy();
    act(() => channel.emit('job-resumed', { id: 'a', kind: 'import' }));
    expect(within(row('Standup.wav')).getByText('Running')).toBeTruthy();

    const before = meetings_changed.value;
    act(() =>
      channel.emit('job-completed', { id: 'a', kind: 'import', result: { kind: 'import', meetingId: 'm1', segmentsCount: 1 } }),
    );
    const done = row('Standup.wav');
    expect(within(done).getByText('Done')).toBeTruthy();
    expect(within(done).getByText('1 transcript segment')).toBeTruthy();
    expect(within(done).getByRole('link', { name: 'Open meeting' }).getAttribute('href')).toBe('#/meeting/m1');
    expect(meetings_changed.value).toBe(before + 1);

    // A progress flushed after the end changes nothing.
    act(() => channel.emit('job-progress', { id: 'a', stage: 'complete', progress: 100, message: 'late' }));
    expect(jobs.value[0]).toMatchObject({ state: 'succeeded', stage: 'done', progress: 100, message: 'Transcribing segment 2 of 5 (30s)...' });
    expect(screen.queryByRole('status', { name: /background job/ })).toBeNull();
  });

  it('shows the failure, the cancel and the removal that the events report', async () => {
    const channel = install_scripted({
      jobs_list: [snapshot('f', 'running'), snapshot('c', 'running'), snapshot('gone', 'queued')],
    });
    await show(channel);
    act(() => channel.emit('job-failed', { id: 'f', kind: 'import', error: 'No speech detected in audio file' }));
    expect(within(row('Job f')).getByText('No speech detected in audio file')).toBeTruthy();
    act(() => channel.emit('job-cancelling', { id: 'c', kind: 'import' }));
    expect(within(row('Job c')).getByText('Cancelling…')).toBeTruthy();
    act(() => channel.emit('job-cancelled', { id: 'c', kind: 'import' }));
    expect(within(row('Job c')).getByText('Cancelled')).toBeTruthy();
    act(() => channel.emit('job-removed', { id: 'gone' }));
    expect(screen.queryByRole('listitem', { name: 'Job gone' })).toBeNull();
  });

  it('reads the list again when an event names a job it does not know', async () => {
    let listed: JobSnapshot[] = [];
    const channel = install_scripted({ jobs_list: () => listed });
    await show(channel);
    listed = [snapshot('late', 'running', { stage: 'decoding', progress: 15 })];
    act(() => channel.emit('job-progress', { id: 'late', stage: 'decoding', progress: 15, message: 'Decoding audio file...' }));
    expect(await screen.findByRole('listitem', { name: 'Job late' })).toBeTruthy();
    expect(channel.called('jobs_list')).toHaveLength(2);
  });

  it('reads once more when a job is asked for while an older read is under way', async () => {
    let release: (list: JobSnapshot[]) => void = () => {};
    const answers = [
      () => new Promise<JobSnapshot[]>((resolve) => (release = resolve)),
      () => [snapshot('fresh', 'running')],
    ];
    const channel = install_scripted({ jobs_list: () => answers[channel.called('jobs_list').length - 1]() });
    stop = follow_job_events();
    const first = read_jobs();
    act(() => channel.emit('job-progress', { id: 'fresh', stage: 'decoding', progress: 15, message: null }));
    release([]);
    await first;
    expect(channel.called('jobs_list')).toHaveLength(2);
    expect(jobs.value.map((j) => j.id)).toEqual(['fresh']);
  });

  it('keeps an end that came while an older read was under way', async () => {
    let release: (list: JobSnapshot[]) => void = () => {};
    const answers = [
      () => [snapshot('j', 'running')],
      () => new Promise<JobSnapshot[]>((resolve) => (release = resolve)),
      () => [snapshot('j', 'succeeded')],
    ];
    const channel = install_scripted({ jobs_list: () => answers[channel.called('jobs_list').length - 1]() });
    stop = follow_job_events();
    await read_jobs();
    const stale = read_jobs();
    act(() => channel.emit('job-completed', { id: 'j', kind: 'import', result: { kind: 'import', meetingId: 'm1', segmentsCount: 1 } }));
    release([snapshot('j', 'running')]);
    await stale;
    expect(channel.called('jobs_list')).toHaveLength(3);
    expect(jobs.value.map((j) => j.state)).toEqual(['succeeded']);
  });

  // A read that started before the event answers the list as it was: what the event did must survive it.
  it.each([
    ['a job created', (c: ScriptedChannel) => c.emit('job-created', snapshot('queued-import', 'queued')), ['old', 'queued-import']],
    ['a job removed', (c: ScriptedChannel) => c.emit('job-removed', { id: 'old' }), []],
  ])('keeps %s while an older read was under way', async (_, event, after) => {
    let release: (list: JobSnapshot[]) => void = () => {};
    let listed = [snapshot('old', 'failed')];
    const answers = [
      () => listed,
      () => new Promise<JobSnapshot[]>((resolve) => (release = resolve)),
      () => listed,
    ];
    const channel = install_scripted({ jobs_list: () => answers[channel.called('jobs_list').length - 1]() });
    stop = follow_job_events();
    await read_jobs();
    const stale = read_jobs();
    act(() => event(channel));
    const before = listed;
    listed = after.map((id) => (id === 'old' ? before[0] : snapshot(id, 'queued')));
    release(before);
    await stale;
    expect(channel.called('jobs_list')).toHaveLength(3);
    expect(jobs.value.map((j) => j.id).sort()).toEqual(after);
  });

  it('learns an import\'s meeting once the meeting is saved, so the meetings list reads itself again', async () => {
    let listed = [snapshot('i', 'running', { stage: 'saving', progress: 80, message: 'Creating meeting...' })];
    const channel = install_scripted({ jobs_list: () => listed });
    await show(channel);
    const before = meetings_changed.value;
    listed = [{ ...listed[0], meetingId: 'new-meeting', message: 'Writing transcript files...' }];
    act(() => channel.emit('job-progress', { id: 'i', stage: 'saving', progress: 80, message: 'Writing transcript files...' }));
    await waitFor(() => expect(jobs.value[0].meetingId).toBe('new-meeting'));
    expect(meetings_changed.value).toBe(before + 1);
    // Once the meeting is known, further progress does not ask again.
    act(() => channel.emit('job-progress', { id: 'i', stage: 'diarizing', progress: 85, message: 'Identifying speakers...' }));
    expect(channel.called('jobs_list')).toHaveLength(2);
  });
});

describe('the jobs actions', () => {
  it('pauses, resumes and cancels a job by its id', async () => {
    const channel = install_scripted({
      jobs_list: [snapshot('r', 'running')],
      jobs_pause: null,
      jobs_resume: null,
      jobs_cancel: null,
    });
    await show(channel);
    fireEvent.click(within(row('Job r')).getByRole('button', { name: 'Pause' }));
    await waitFor(() => expect(channel.called('jobs_pause')).toEqual([{ id: 'r' }]));
    act(() => channel.emit('job-paused', { id: 'r', kind: 'import', state: 'pausing' }));
    act(() => channel.emit('job-paused', { id: 'r', kind: 'import', state: 'paused' }));
    // Paused by the user: no word about waiting for anything.
    expect(within(row('Job r')).queryByText(/resumes by itself/)).toBeNull();
    fireEvent.click(within(row('Job r')).getByRole('button', { name: 'Resume' }));
    await waitFor(() => expect(channel.called('jobs_resume')).toEqual([{ id: 'r' }]));
    act(() => channel.emit('job-resumed', { id: 'r', kind: 'import' }));
    fireEvent.click(within(row('Job r')).getByRole('button', { name: 'Cancel' }));
    await waitFor(() => expect(channel.called('jobs_cancel')).toEqual([{ id: 'r' }]));
  });

  it('says when a job waits for the recording and starts or resumes by itself', async () => {
    const channel = install_scripted({ jobs_list: [snapshot('p', 'queued')] });
    await show(channel);
    act(() => {
      recording_state.value = 'recording';
    });
    expect(within(row('Job p')).getByText('Waits for the recording to end; it starts by itself afterwards.')).toBeTruthy();
    act(() => {
      channel.emit('job-progress', { id: 'p', stage: 'starting', progress: 0, message: null });
      channel.emit('job-paused', { id: 'p', kind: 'import', state: 'paused' });
    });
    expect(within(row('Job p')).getByText('Paused for the recording; it resumes by itself when the recording ends.')).toBeTruthy();
    expect(screen.getByRole('status', { name: '1 background job, paused' })).toBeTruthy();
    act(() => {
      recording_state.value = 'idle';
      channel.emit('job-resumed', { id: 'p', kind: 'import' });
    });
    expect(within(row('Job p')).getByText('Running')).toBeTruthy();
    expect(within(row('Job p')).queryByText(/resumes by itself/)).toBeNull();
  });

  const RESUME_REFUSALS = [
    'Cannot resume while a recording is starting, active, or stopping. Wait for the recording to finish saving, then resume.',
    'Cannot resume while a built-in summary is generating. The job will auto-resume when the summary finishes.',
  ];
  it.each(RESUME_REFUSALS)('shows the refused resume under its job: %s', async (text) => {
    const channel = install_scripted({ jobs_list: [snapshot('p', 'paused')], jobs_resume: fail(text) });
    await show(channel);
    fireEvent.click(within(row('Job p')).getByRole('button', { name: 'Resume' }));
    expect((await within(row('Job p')).findByRole('alert')).textContent).toBe(text);
    expect(within(row('Job p')).getByText('Paused')).toBeTruthy();
  });

  const RETRY_REFUSALS = [
    'Job not found',
    'Only failed or cancelled jobs can be retried.',
    'Retry data is unavailable for this job — it was started before retry was supported.',
    'Built-in summary is generating. Wait for it to finish, then retry.',
    'A recording is in progress. Stop the recording first, then retry.',
    'Another background job is currently running or paused. Finish or cancel it before retrying.',
    'Cannot start audio import while a recording is finishing saving. Wait for the recording to finish, then start the import.',
    'JobManager unavailable',
  ];
  it.each(RETRY_REFUSALS)('shows the refused retry under its job: %s', async (text) => {
    const channel = install_scripted({ jobs_list: [snapshot('x', 'failed', { error: 'boom' })], jobs_retry: fail(text) });
    await show(channel);
    fireEvent.click(within(row('Job x')).getByRole('button', { name: 'Retry' }));
    expect((await within(row('Job x')).findByRole('alert')).textContent).toBe(text);
    expect(channel.called('jobs_retry')).toEqual([{ id: 'x' }]);
  });

  it('names the meeting of speaker identification, retries it with its meeting and shows the old record superseded', async () => {
    let listed = [snapshot('d', 'failed', { kind: 'diarization', meetingId: 'm9', retryManifest: null })];
    const channel = install_scripted({
      api_get_meetings: [{ id: 'm9', title: 'Weekly sync', created_at: '2026-12-18T10:00:00Z' }],
      jobs_list: () => listed,
      jobs_retry_diarization: () => {
        listed = [snapshot('d2', 'queued', { kind: 'diarization', meetingId: 'm9' }), { ...listed[0], supersededBy: 'd2' }];
        return 'd2';
      },
    });
    await show(channel);
    const old = await screen.findByRole('listitem', { name: 'Job d in “Weekly sync”' });
    fireEvent.click(within(old).getByRole('button', { name: 'Retry' }));
    expect(await within(old).findByText('Retried as a new job.')).toBeTruthy();
    expect(buttons(old)).toEqual(['Dismiss']);
    expect(screen.getByRole('listitem', { name: 'Job d2 in “Weekly sync”' })).toBeTruthy();
    expect(channel.called('jobs_retry_diarization')).toEqual([{ id: 'd', meetingId: 'm9' }]);
  });

  it('removes a job by force only after the confirmation', async () => {
    const channel = install_scripted({ jobs_list: [snapshot('s', 'cancelling')], jobs_force_remove: null });
    await show(channel);
    fireEvent.click(within(row('Job s')).getByRole('button', { name: 'Force remove…' }));
    fireEvent.click(within(row('Job s')).getByRole('button', { name: 'Keep it' }));
    expect(channel.called('jobs_force_remove')).toEqual([]);
    fireEvent.click(within(row('Job s')).getByRole('button', { name: 'Force remove…' }));
    fireEvent.click(within(row('Job s')).getByRole('button', { name: 'Remove the job' }));
    await waitFor(() => expect(channel.called('jobs_force_remove')).toEqual([{ id: 's' }]));
  });

  it('dismisses one finished job, clears them all, and resumes every paused job at once', async () => {
    let listed = [snapshot('ok', 'succeeded'), snapshot('bad', 'failed'), snapshot('p1', 'paused'), snapshot('p2', 'pausing')];
    const channel = install_scripted({
      jobs_list: () => listed,
      jobs_dismiss: ({ id }: Record<string, unknown>) => {
        listed = listed.filter((j) => j.id !== id);
        return null;
      },
      jobs_clear_completed: () => {
        listed = listed.filter((j) => !['succeeded', 'failed', 'cancelled'].includes(j.state));
        return null;
      },
      jobs_resume_ids: fail(
        'p1: Cannot resume while a built-in summary is generating. The job will auto-resume when the summary finishes.',
      ),
    });
    await show(channel);
    fireEvent.click(within(row('Job ok')).getByRole('button', { name: 'Dismiss' }));
    await waitFor(() => expect(screen.queryByRole('listitem', { name: 'Job ok' })).toBeNull());
    fireEvent.click(screen.getByRole('button', { name: 'Clear finished' }));
    await waitFor(() => expect(screen.queryByRole('listitem', { name: 'Job bad' })).toBeNull());
    fireEvent.click(screen.getByRole('button', { name: 'Resume all' }));
    expect((await screen.findByRole('alert')).textContent).toBe(
      'p1: Cannot resume while a built-in summary is generating. The job will auto-resume when the summary finishes.',
    );
    expect(channel.called('jobs_resume_ids')).toEqual([{ ids: ['p1', 'p2'] }]);
  });

  it('tells how many hand-given speaker names a retranscription could not carry over', async () => {
    const channel = install_scripted({ jobs_list: [snapshot('rt', 'running', { kind: 'retranscription', meetingId: 'm' })] });
    await show(channel);
    act(() =>
      channel.emit('job-completed', {
        id: 'rt',
        kind: 'retranscription',
        result: { kind: 'retranscription', meetingId: 'm', segmentsCount: 12, speakerLabelRestoreDroppedCount: 2 },
      }),
    );
    expect(within(row('Job rt')).getByText('12 transcript segments; 2 speaker names could not be carried over')).toBeTruthy();
    expect(within(row('Job rt')).queryByText(/folder's copy/)).toBeNull();
  });

  it("says beside a retranscription's result that the meeting folder's copy could not be written", async () => {
    const unwritten = "Saved; the meeting folder's copy could not be written: the disk is full";
    const channel = install_scripted({ jobs_list: [snapshot('rt', 'running', { kind: 'retranscription', meetingId: 'm' })] });
    await show(channel);
    act(() =>
      channel.emit('job-completed', {
        id: 'rt',
        kind: 'retranscription',
        result: { kind: 'retranscription', meetingId: 'm', segmentsCount: 12, speakerLabelRestoreDroppedCount: 0, folderCopyUnwritten: unwritten },
      }),
    );
    expect(within(row('Job rt')).getByText('12 transcript segments')).toBeTruthy();
    expect(within(row('Job rt')).getByText(unwritten)).toBeTruthy();
  });
});

describe('the jobs place for a screen reader', () => {
  it('passes the accessibility check with a job in every state', async () => {
    const states: JobState[] = ['queued', 'running', 'pausing', 'paused', 'resuming', 'cancelling', 'succeeded', 'failed', 'cancelled'];
    const channel = install_scripted({
      jobs_list: states.map((state) => snapshot(state, state, { progress: 40 })),
      whisper_get_available_models: [whisper_model('tiny', 'Available')],
      parakeet_get_available_models: [],
      api_get_transcript_config: { provider: 'localWhisper', model: 'tiny', apiKey: null },
      get_language_preference: 'auto',
    });
    await show(channel);
    await screen.findByRole('listitem', { name: 'Job failed' });
    expect(await a11y_faults()).toEqual([]);
  });
});
