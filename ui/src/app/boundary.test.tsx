import { render, screen } from '@testing-library/preact';
import { App } from './App';
import { reset_launch_for_tests } from './launch';
import { navigate, route } from './routes';
import { install_scripted } from '../test/scripted_channel';
import { fresh_status } from '../places/onboarding/walk';

// A place that throws while it is drawn.
vi.mock('../places/jobs/JobsPlace', () => ({
  JobsPlace: () => {
    throw new Error('the jobs list is broken');
  },
}));

it('a place that fails to draw says so in words, and the frame goes on to the next place', async () => {
  reset_launch_for_tests();
  route.value = { place: 'meetings' };
  install_scripted({
    check_first_launch: false,
    get_onboarding_status: { ...fresh_status(), completed: true, current_step: 8 },
    api_get_meetings: [{ id: 'm-2', title: 'Standup', created_at: '2026-12-01T10:00:00Z', duration_seconds: 65 }],
    is_recording: false,
    deeplink_drain_launch_links: null,
    jobs_list: [],
  });
  vi.spyOn(console, 'error').mockImplementation(() => {});
  render(<App />);
  await screen.findByText('Standup');
  navigate({ place: 'jobs' });
  expect((await screen.findByRole('alert')).textContent).toBe(
    'This place could not be shown (the jobs list is broken). The rest of the window still works.',
  );
  navigate({ place: 'meetings' });
  expect(await screen.findByText('Standup')).toBeTruthy();
  expect(screen.queryByText(/could not be shown/)).toBeNull();
});
