import { fireEvent, render, screen, waitFor } from '@testing-library/preact';
import { recording_state } from '../../app/recording';
import { notices } from '../../app/notices';
import { install_scripted, fail } from '../../test/scripted_channel';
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
        return { stopped: true };
      },
    });
    render(<MeetingsPlace />);
    expect(await screen.findByText('Earlier call')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Start recording' }));
    fireEvent.click(await screen.findByRole('button', { name: 'Stop recording' }));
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
