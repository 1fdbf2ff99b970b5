import { waitFor } from '@testing-library/preact';
import { afterEach, describe, expect, it } from 'vitest';
import { fail, install_scripted } from '../test/scripted_channel';
import { follow_double_store } from './double_store';
import { notices } from './notices';

let stop = () => {};
afterEach(() => {
  stop();
  notices.value = [];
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
});
