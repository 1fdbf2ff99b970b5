import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { h } from 'preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { fail, install_scripted } from '../test/scripted_channel';
import { follow_double_store } from './double_store';
import { NoticeArea } from './NoticeArea';
import { NOTICE_LIFETIME_MS, notices, reset_notices } from './notices';

let stop = () => {};
afterEach(() => {
  stop();
  reset_notices();
  vi.useRealTimers();
});

describe('a second store of recordings found at launch', () => {
  it('names both folders and says what the person can do, once per folder', async () => {
    const channel = install_scripted({
      get_recordings_location_info: { path: '/data/rec', totalSizeBytes: 0, freeSpaceBytes: null },
    });
    stop = follow_double_store();
    channel.emit('recordings-cleanup-double-store', { path: '/home/u/corvane-recordings' });
    channel.emit('recordings-cleanup-double-store', { path: '/home/u/corvane-recordings' });
    await waitFor(() => expect(notices.value).toHaveLength(1));
    expect(notices.value[0].text).toBe(
      'Recordings are also kept in “/home/u/corvane-recordings”. Recordings now go to “/data/rec” (Settings › General). The program removes nothing there: open it in the file manager to look, and delete it by hand if its recordings are no longer needed.',
    );
  });

  it('still names the offered folder when the one in use cannot be read', async () => {
    const channel = install_scripted({ get_recordings_location_info: fail('store locked') });
    stop = follow_double_store();
    channel.emit('recordings-cleanup-double-store', { path: '/mnt/old' });
    await waitFor(() => expect(notices.value).toHaveLength(1));
    expect(notices.value[0].text).toContain('Recordings are also kept in “/mnt/old”. The folder recordings now go to could not be read (store locked).');
  });

  it('stays until dismissed, since it is said once, and opens the folder in use from it', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const channel = install_scripted({
      get_recordings_location_info: { path: '/data/rec', totalSizeBytes: 0, freeSpaceBytes: null },
      open_recordings_folder: null,
    });
    stop = follow_double_store();
    render(h(NoticeArea, null));
    channel.emit('recordings-cleanup-double-store', { path: '/mnt/old' });
    const open = await screen.findByRole('button', { name: 'Open the folder in use' });
    await vi.advanceTimersByTimeAsync(10 * NOTICE_LIFETIME_MS);
    expect(notices.value).toHaveLength(1);
    fireEvent.click(open);
    expect(channel.called('open_recordings_folder')).toEqual([{}]);
    channel.answer('open_recordings_folder', fail('xdg-open not found'));
    fireEvent.click(open);
    await waitFor(() => expect(notices.value.map((n) => n.text)).toContain('The folder did not open: xdg-open not found'));
    fireEvent.click(screen.getAllByRole('button', { name: 'Dismiss' })[0]);
    expect(notices.value.map((n) => n.kind)).toEqual(['error']);
  });
});
