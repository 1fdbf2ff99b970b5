import { render, screen, waitFor } from '@testing-library/preact';
import { App } from './App';
import { reset_launch_for_tests } from './launch';
import { notices, show_notice } from './notices';
import { navigate, route } from './routes';
import { install_scripted } from '../test/scripted_channel';
import { fresh_status } from '../places/onboarding/walk';
import { FRAME_ANSWERS } from './frame.fixture';

// The parts a test breaks: each throws while it is drawn, the others draw as they do.
const { broken, breakable } = vi.hoisted(() => {
  const broken = new Set<string>();
  const breakable =
    <P,>(name: string, real: (p: P) => unknown) =>
    (p: P) => {
      if (broken.has(name)) throw new Error(`the ${name} is broken`);
      return real(p);
    };
  return { broken, breakable };
});
vi.mock('../places/jobs/JobsPlace', async (real) => {
  const m = await real<typeof import('../places/jobs/JobsPlace')>();
  return { ...m, JobsPlace: breakable('jobs list', m.JobsPlace) };
});
vi.mock('../places/jobs/JobsIndicator', async (real) => {
  const m = await real<typeof import('../places/jobs/JobsIndicator')>();
  return { ...m, JobsIndicator: breakable('sidebar', m.JobsIndicator) };
});
vi.mock('../places/onboarding/FirstLaunchDatabase', async (real) => {
  const m = await real<typeof import('../places/onboarding/FirstLaunchDatabase')>();
  return { ...m, FirstLaunchDatabase: breakable('database step', m.FirstLaunchDatabase) };
});
vi.mock('../places/onboarding/Onboarding', async (real) => {
  const m = await real<typeof import('../places/onboarding/Onboarding')>();
  return { ...m, Onboarding: breakable('onboarding', m.Onboarding) };
});
vi.mock('./NoticeArea', async (real) => {
  const m = await real<typeof import('./NoticeArea')>();
  return { ...m, NoticeArea: breakable('notice area', m.NoticeArea) };
});
vi.mock('./QuitBanner', async (real) => {
  const m = await real<typeof import('./QuitBanner')>();
  return { ...m, QuitBanner: breakable('quit banner', m.QuitBanner) };
});
vi.mock('./LinkRequest', async (real) => {
  const m = await real<typeof import('./LinkRequest')>();
  return { ...m, LinkRequest: breakable('link question', m.LinkRequest) };
});

const MEETINGS = [{ id: 'm-2', title: 'Standup', created_at: '2026-12-01T10:00:00Z', duration_seconds: 65 }];

beforeEach(() => {
  broken.clear();
  reset_launch_for_tests();
  notices.value = [];
  route.value = { place: 'meetings' };
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

function backend(script: Record<string, unknown> = {}) {
  return install_scripted({ ...FRAME_ANSWERS, api_get_meetings: MEETINGS, jobs_list: [], ...script });
}

it('a place that fails to draw says so in words, and the frame goes on to the next place', async () => {
  broken.add('jobs list');
  const channel = backend();
  render(<App />);
  await screen.findByText('Standup');
  navigate({ place: 'jobs' });
  expect((await screen.findByRole('alert')).textContent).toBe(
    'This place could not be shown (the jobs list is broken). The rest of the window still works.',
  );
  expect(channel.reports).toEqual([{ what: 'This place could not be shown', error: new Error('the jobs list is broken') }]);
  navigate({ place: 'meetings' });
  expect(await screen.findByText('Standup')).toBeTruthy();
  expect(screen.queryByText(/could not be shown/)).toBeNull();
});

// What still works beside the broken part: the frame's meetings, or, before the frame, the notices.
const frame_works = async () => expect(await screen.findByText('Standup')).toBeTruthy();
const notices_work = async () => {
  show_notice('info', 'A notice beside the broken part');
  expect(await screen.findByText('A notice beside the broken part')).toBeTruthy();
};

it.each([
  { part: 'database step', what: 'The database step of the first launch', script: { check_first_launch: true }, works: notices_work },
  {
    part: 'onboarding',
    what: 'The onboarding',
    script: { get_onboarding_status: { ...fresh_status(), current_step: 1 } },
    works: notices_work,
  },
  { part: 'sidebar', what: 'The sidebar', script: {}, works: frame_works },
  { part: 'notice area', what: 'The notices', script: {}, works: frame_works },
  { part: 'quit banner', what: 'The question before quitting', script: {}, works: frame_works },
  { part: 'link question', what: 'The question about a link', script: {}, works: frame_works },
])('the $part failing to draw says so, leaves the rest working and is reported', async ({ part, what, script, works }) => {
  broken.add(part);
  const channel = backend(script);
  render(<App />);
  const words = `${what} could not be shown (the ${part} is broken). The rest of the window still works.`;
  await waitFor(() => expect(screen.getAllByRole('alert').map((a) => a.textContent)).toContain(words));
  await works();
  expect(channel.reports).toEqual([{ what: `${what} could not be shown`, error: new Error(`the ${part} is broken`) }]);
});

// A part that threw once is tried again when what it draws changes, so one bad notice or question does not hide
// every later one.
it.each([
  { part: 'notice area', what: 'The notices', change: () => show_notice('error', 'A later error'), shown: /A later error/ },
  {
    part: 'quit banner',
    what: 'The question before quitting',
    change: (channel: ReturnType<typeof backend>) =>
      channel.emit('quit-blocked-by-active-work', { has_recording: false, active_job_count: 1, has_transfer: false, transfer_kind: null, held_audio: [], held_audio_in_memory_s: 0, held_audio_rebuilt: true }),
    shown: /Keep running/,
  },
  {
    part: 'link question',
    what: 'The question about a link',
    change: (channel: ReturnType<typeof backend>) => channel.emit('deeplink-record-request', 'start'),
    shown: /Recording request from a link/,
  },
  { part: 'sidebar', what: 'The sidebar', change: () => navigate({ place: 'jobs' }), shown: 'Corvane Zyle' },
])('the $part that failed is drawn again when what it draws changes', async ({ part, what, change, shown }) => {
  broken.add(part);
  const channel = backend();
  render(<App />);
  const words = `${what} could not be shown (the ${part} is broken). The rest of the window still works.`;
  await waitFor(() => expect(screen.getAllByRole('alert').map((a) => a.textContent)).toContain(words));
  await screen.findByText('Standup');
  broken.delete(part);
  change(channel);
  expect(await screen.findByText(shown)).toBeTruthy();
  expect(screen.queryByText(words)).toBeNull();
});
