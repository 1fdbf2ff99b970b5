import { fireEvent, render, screen, within } from '@testing-library/preact';
import { install_scripted, fail, type Answer } from '../../test/scripted_channel';
import { DeleteAllRecordings } from './DeleteAllRecordings';

describe('deleting all recordings', () => {
  it('names the folder and the meetings before it deletes, then tells the counts or the refusal', async () => {
    let answer: Answer = fail('Cannot delete recordings while a recording is in progress');
    const channel = install_scripted({
      get_recording_preferences: { save_folder: '/home/u/rec', recordings_root: '/home/u/rec' },
      api_get_meetings: [{ id: 'a' }, { id: 'b' }, { id: 'c' }],
      api_delete_all_recordings: (args: Record<string, unknown>) => answer(args),
    });
    render(<DeleteAllRecordings />);
    fireEvent.click(screen.getByRole('button', { name: 'Delete all recordings…' }));
    const dialog = await screen.findByRole('alertdialog');
    expect(dialog.textContent).toContain('every meeting whose folder is in /home/u/rec (of 3 meetings)');
    expect(channel.called('api_delete_all_recordings')).toEqual([]);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Delete everything' }));
    expect((await screen.findByRole('status')).textContent).toBe(
      'Nothing was deleted: Cannot delete recordings while a recording is in progress',
    );

    answer = () => ({ status: 'success', deletedMeetings: 2, audioPurged: 0, audioPurgeFailed: 0, skippedOutsideRoot: 1,
      wholeMeetingFailed: 0, skippedAbsent: 0 });
    fireEvent.click(screen.getByRole('button', { name: 'Delete all recordings…' }));
    fireEvent.click(within(await screen.findByRole('alertdialog')).getByRole('button', { name: 'Delete everything' }));
    expect(await screen.findByText('2 meetings deleted, 1 outside the recordings folder left alone.')).toBeTruthy();

    answer = () => ({ status: 'success', deletedMeetings: 0, audioPurged: 3, audioPurgeFailed: 0, skippedOutsideRoot: 0,
      wholeMeetingFailed: 0, skippedAbsent: 0 });
    fireEvent.click(screen.getByRole('button', { name: 'Delete only the audio…' }));
    fireEvent.click(within(await screen.findByRole('alertdialog')).getByRole('button', { name: 'Delete the audio' }));
    expect(await screen.findByText('Audio removed from 3 meetings.')).toBeTruthy();
    expect(channel.called('api_delete_all_recordings')).toEqual([
      { confirm: true, mode: 'whole_meeting' },
      { confirm: true, mode: 'whole_meeting' },
      { confirm: true, mode: 'audio_only' },
    ]);
  });

  it('cancels without a call', async () => {
    const channel = install_scripted({
      get_recording_preferences: { save_folder: '/r', recordings_root: '/r' },
      api_get_meetings: [],
    });
    render(<DeleteAllRecordings />);
    fireEvent.click(screen.getByRole('button', { name: 'Delete all recordings…' }));
    fireEvent.click(within(await screen.findByRole('alertdialog')).getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(channel.called('api_delete_all_recordings')).toEqual([]);
  });
});
