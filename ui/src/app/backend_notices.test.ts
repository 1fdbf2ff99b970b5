import { afterEach, describe, expect, it, vi } from 'vitest';
import { install_scripted } from '../test/scripted_channel';
import { follow_backend_notices } from './backend_notices';
import { NOTICE_LIFETIME_MS, notices, reset_notices } from './notices';

let stop = () => {};
afterEach(() => {
  stop();
  reset_notices();
  vi.useRealTimers();
});

const WAITING =
  'The audio of "Plan" is waiting for room on the disk. Free some space and keep Corvane open; it is saved as soon as it fits.';

describe("the backend's recording notices", () => {
  it('keep the held audio said until the backend takes it back, while other warnings leave by themselves', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const channel = install_scripted({ get_held_audio: [] });
    stop = follow_backend_notices();
    const notice = { severity: 'warn', track: null } as const;
    channel.emit('recording-notice', { ...notice, code: 'disk_low', reason: 'Under 500 MB free.', detail: null });
    channel.emit('recording-notice', {
      ...notice,
      code: 'audio_waiting_for_room',
      reason: WAITING,
      detail: '0.3 MB free, about 8.1 MB needed',
    });
    await vi.advanceTimersByTimeAsync(10 * NOTICE_LIFETIME_MS);
    expect(notices.value.map((n) => n.text)).toEqual([`${WAITING} (0.3 MB free, about 8.1 MB needed)`]);
    channel.emit('recording-notice-retract', { code: 'audio_waiting_for_room', track: null });
    expect(notices.value).toEqual([]);
  });

  it('are read again by a page loaded while audio waits, unless withdrawn before the answer came', async () => {
    const waiting = {
      code: 'audio_waiting_for_room',
      severity: 'warn',
      track: null,
      reason: WAITING,
      detail: '0.3 MB free, about 8.1 MB needed',
    } as const;
    install_scripted({ get_held_audio: [{ meeting_id: 'm1', notice: waiting }] });
    stop = follow_backend_notices();
    await vi.waitFor(() => expect(notices.value.map((n) => n.text)).toEqual([`${WAITING} (0.3 MB free, about 8.1 MB needed)`]));
    stop();
    reset_notices();

    let answer: (held: unknown) => void = () => {};
    const channel = install_scripted({
      get_held_audio: () => new Promise((resolve) => (answer = resolve)),
    });
    stop = follow_backend_notices();
    channel.emit('recording-notice-retract', { code: 'audio_waiting_for_room', track: null });
    answer([{ meeting_id: 'm1', notice: waiting }]);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(notices.value).toEqual([]);
  });
});
