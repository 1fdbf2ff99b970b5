import { cleanup, render, screen, waitFor } from '@testing-library/preact';
import type { HeldAudio, MeetingDetails } from '../../bridge/commands';
import type { RecordingNotice } from '../../bridge/events';
import { install_scripted, type ScriptedChannel } from '../../test/scripted_channel';
import { AUDIO_WAITING_TEXT } from './held_audio';
import { MeetingPlace } from './MeetingPlace';
import { meeting_page_answers } from './meeting_page.fixture';

// A meeting stopped on a full disk: its row says interrupted and it has no audio until the held save writes it.
function stored(status: string): MeetingDetails {
  return {
    id: 'm1',
    title: 'Plan',
    created_at: '2026-12-18T10:00:00+00:00',
    updated_at: '2026-12-18T10:00:00+00:00',
    transcripts: [{ id: 't0', text: 'line 0', timestamp: '2026-12-18T10:00:00Z', audio_start_time: 0 }],
    status,
  };
}

const WAITING: RecordingNotice = {
  code: 'audio_waiting_for_room',
  severity: 'warn',
  track: null,
  reason:
    'The audio of "Plan" is waiting for room on the disk. Free some space and keep Corvane open; it is saved as soon as it fits.',
  detail: '0.3 MB free, about 8.1 MB needed',
};
const NOT_SAVED: RecordingNotice = {
  code: 'audio_not_saved',
  severity: 'error',
  track: null,
  reason: 'Could not save the audio of "Plan". Corvane will rebuild it next time it opens.',
  detail: null,
};
const AUDIO = '/home/u/rec/Plan/audio.mp4';

// The backend as the held save leaves it: what the meeting's row, its audio and the held list say now.
interface Backend {
  meeting: MeetingDetails;
  audio: string | null;
  held: HeldAudio[];
  // When set, answers the next read of the held audio in place of `held`, once.
  next_held?: () => Promise<HeldAudio[]>;
}

function open(backend: Backend): ScriptedChannel {
  const channel: ScriptedChannel = install_scripted({
    api_get_meeting: () => backend.meeting,
    api_get_meeting_audio_path: () => backend.audio,
    get_held_audio: () => {
      const next = backend.next_held;
      backend.next_held = undefined;
      return next ? next() : backend.held;
    },
    api_get_meeting_folder_path: '/home/u/rec/Plan',
    ...meeting_page_answers(() => channel),
  });
  render(<MeetingPlace id="m1" />);
  return channel;
}

// The page as it stands while the audio waits: it says so, and offers no recovery of audio about to be written.
async function expect_waiting() {
  expect(await screen.findByText(AUDIO_WAITING_TEXT)).toBeTruthy();
  expect(screen.queryByRole('button', { name: 'Recover the audio' })).toBeNull();
  expect(screen.queryByText('This meeting has no saved audio.')).toBeNull();
}

describe('a meeting whose audio is held until the disk has room', () => {
  it('says the audio waits from its notice on, and shows the audio and the finished meeting once it is saved', async () => {
    const backend: Backend = { meeting: stored('interrupted'), audio: null, held: [] };
    const channel = open(backend);
    // Opened at the stop, before the notice came: an interrupted meeting without audio.
    expect(await screen.findByText('This meeting has no saved audio.')).toBeTruthy();
    backend.held = [{ meeting_id: 'm1', notice: WAITING }];
    channel.emit('recording-notice', WAITING);
    await expect_waiting();

    Object.assign(backend, { meeting: stored('completed'), audio: AUDIO, held: [] });
    const reads = channel.called('api_get_meeting').length;
    channel.emit('recording-saved', {
      audio_file: AUDIO,
      meeting_folder: '/home/u/rec/Plan',
      meeting_name: 'Plan',
      transcript_file: '/home/u/rec/Plan/transcripts.json',
    });
    const player = (await screen.findByLabelText('Meeting audio')) as HTMLAudioElement;
    expect(player.getAttribute('src')).toContain(encodeURIComponent(AUDIO));
    await waitFor(() => expect(channel.called('api_get_meeting').length).toBeGreaterThan(reads));
    await waitFor(() => expect(screen.queryByRole('note')).toBeNull());
    expect(screen.queryByText(AUDIO_WAITING_TEXT)).toBeNull();
  });

  it('offers the recovery again once the held save failed, with the meeting read again', async () => {
    const backend: Backend = { meeting: stored('interrupted'), audio: null, held: [] };
    const channel = open(backend);
    await screen.findByText('This meeting has no saved audio.');
    backend.held = [{ meeting_id: 'm1', notice: WAITING }];
    channel.emit('recording-notice', WAITING);
    await expect_waiting();

    backend.held = [];
    const reads = channel.called('api_get_meeting').length;
    channel.emit('recording-notice', NOT_SAVED);
    expect(await screen.findByRole('button', { name: 'Recover the audio' })).toBeTruthy();
    expect(await screen.findByText('This meeting has no saved audio.')).toBeTruthy();
    expect(screen.queryByText(AUDIO_WAITING_TEXT)).toBeNull();
    await waitFor(() => expect(channel.called('api_get_meeting').length).toBeGreaterThan(reads));
  });

  it('loaded while the audio waits, says so at once; the audio of another meeting does not count', async () => {
    const backend: Backend = { meeting: stored('interrupted'), audio: null, held: [{ meeting_id: 'm1', notice: WAITING }] };
    open(backend);
    await expect_waiting();
    cleanup();

    backend.held = [{ meeting_id: 'm2', notice: WAITING }];
    open(backend);
    expect(await screen.findByRole('button', { name: 'Recover the audio' })).toBeTruthy();
    expect(screen.queryByText(AUDIO_WAITING_TEXT)).toBeNull();
  });
});

// The order in which the held save's end reaches the page varies; whichever it is, the page ends on the finished
// meeting with its audio and without the interrupted banner.
const SAVED = {
  audio_file: AUDIO,
  meeting_folder: '/home/u/rec/Plan',
  meeting_name: 'Plan',
  transcript_file: '/home/u/rec/Plan/transcripts.json',
};
const WITHDRAWN = { code: 'audio_waiting_for_room', track: null };

async function expect_saved() {
  const player = (await screen.findByLabelText('Meeting audio')) as HTMLAudioElement;
  expect(player.getAttribute('src')).toContain(encodeURIComponent(AUDIO));
  await waitFor(() => expect(screen.queryByRole('button', { name: 'Recover the audio' })).toBeNull());
  expect(screen.queryByText(AUDIO_WAITING_TEXT)).toBeNull();
  expect(screen.queryByText('This meeting has no saved audio.')).toBeNull();
}

describe('the end of a held save, in each order it can reach the page', () => {
  it('a withdrawal before the row is finished: the next event reads the meeting again', async () => {
    const backend: Backend = { meeting: stored('interrupted'), audio: null, held: [{ meeting_id: 'm1', notice: WAITING }] };
    const channel = open(backend);
    await expect_waiting();
    // The audio is written but the row still says interrupted when the page reads it.
    Object.assign(backend, { audio: AUDIO, held: [] });
    const reads = channel.called('api_get_meeting').length;
    channel.emit('recording-notice-retract', WITHDRAWN);
    await waitFor(() => expect(channel.called('api_get_meeting').length).toBeGreaterThan(reads));
    backend.meeting = stored('completed');
    channel.emit('recording-saved', SAVED);
    await expect_saved();
  });

  it('the save ending while the page first asks about the held audio', async () => {
    let answer_first: (held: HeldAudio[]) => void = () => {};
    const backend: Backend = {
      meeting: stored('interrupted'),
      audio: null,
      held: [],
      next_held: () => new Promise<HeldAudio[]>((resolve) => (answer_first = resolve)),
    };
    const channel = open(backend);
    await screen.findByText('This meeting has no saved audio.');
    // The first answer, still on its way, says the audio waits; the save ends before it arrives.
    Object.assign(backend, { meeting: stored('completed'), audio: AUDIO, held: [] });
    channel.emit('recording-notice-retract', WITHDRAWN);
    answer_first([{ meeting_id: 'm1', notice: WAITING }]);
    await expect_saved();
  });

  it('a first read of the held audio that failed', async () => {
    const backend: Backend = {
      meeting: stored('interrupted'),
      audio: null,
      held: [],
      next_held: () => Promise.reject(new Error('the backend did not answer')),
    };
    const channel = open(backend);
    await screen.findByText('This meeting has no saved audio.');
    Object.assign(backend, { meeting: stored('completed'), audio: AUDIO, held: [] });
    channel.emit('recording-notice-retract', WITHDRAWN);
    await expect_saved();
  });
});
