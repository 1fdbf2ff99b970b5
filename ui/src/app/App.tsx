// The frame: the launch decision first (first-launch database, onboarding), then the sidebar of places and the
// one content pane of the current route. Above both, the notice area; over everything, the quit-blocked question.
import { useEffect, useRef } from 'preact/hooks';
import { Boundary } from '../components/Boundary';
import { useFocusWhenLost } from '../components/focus';
import { deeplink_drain_launch_links } from '../bridge/commands';
import { EVENTS, on } from '../bridge/events';
import { FirstLaunchDatabase } from '../places/onboarding/FirstLaunchDatabase';
import { Onboarding } from '../places/onboarding/Onboarding';
import { MeetingsPlace } from '../places/meetings/MeetingsPlace';
import { MeetingPlace } from '../places/meeting/MeetingPlace';
import { SettingsPlace } from '../places/settings/SettingsPlace';
import { JobsPlace } from '../places/jobs/JobsPlace';
import { JobsIndicator } from '../places/jobs/JobsIndicator';
import { follow_job_events, read_jobs } from '../places/jobs/jobs';
import { follow_file_drops } from '../places/jobs/import';
import { RecordingPlace } from '../places/recording/RecordingPlace';
import { follow_live, rebuild_live } from '../places/recording/live';
import { phase, start_launch } from './launch';
import { follow_backend_notices } from './backend_notices';
import { follow_double_store } from './double_store';
import { follow_desktop_notifications } from './desktop_notifications';
import { follow_usage } from './usage';
import { follow_recording_warnings } from './recording_warnings';
import { follow_link_requests, LinkRequest, link_request } from './LinkRequest';
import { NoticeArea } from './NoticeArea';
import { notices, report_error } from './notices';
import { follow_quit_requests, QuitBanner, quit_blocked } from './QuitBanner';
import { LeaveQuestion, leave_request } from './unsaved';
import { follow_recording_events, read_recording_state } from './recording';
import { navigate, route, route_hash, type Route } from './routes';

const PLACES: { label: string; to: Route }[] = [
  { label: 'Meetings', to: { place: 'meetings' } },
  { label: 'Recording', to: { place: 'recording' } },
  { label: 'Jobs', to: { place: 'jobs' } },
  { label: 'Settings', to: { place: 'settings', section: 'general' } },
];

function Sidebar() {
  const current = route.value.place === 'meeting' ? 'meetings' : route.value.place;
  return (
    <nav class="sidebar" aria-label="Places">
      <div class="app-name">Corvane Zyle</div>
      <ul>
        {PLACES.map((p) => (
          <li key={p.label}>
            <a href={route_hash(p.to)} aria-current={current === p.to.place ? 'page' : undefined}>
              {p.label}
              {p.to.place === 'jobs' && <JobsIndicator />}
            </a>
          </li>
        ))}
      </ul>
    </nav>
  );
}

function Place() {
  const r = route.value;
  switch (r.place) {
    case 'meetings':
      return <MeetingsPlace />;
    case 'meeting':
      return <MeetingPlace id={r.id} />;
    case 'settings':
      return <SettingsPlace section={r.section} />;
    case 'recording':
      return <RecordingPlace />;
    case 'jobs':
      return <JobsPlace />;
  }
}

function decode_once(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text; // a malformed escape stays as it was written
  }
}

function Frame() {
  // The frame shown after the onboarding, or a place opened by keys (a meeting by Enter on its row, a
  // recording's stop), leaves the focus nowhere: it goes to the content pane, where Tab goes on into the place.
  const content = useRef<HTMLElement>(null);
  useFocusWhenLost(content, route.value);
  useEffect(() => {
    void read_recording_state();
    void rebuild_live();
    void read_jobs();
    const stops = [
      follow_recording_events(),
      // The live recording is followed wherever the user is, so the recording place shows each one whole.
      follow_live(),
      follow_job_events(),
      follow_file_drops(),
      // The link's meeting segment comes as the link wrote it, still percent-encoded.
      on(EVENTS.DEEPLINK_OPEN_MEETING, (id) => {
        if (typeof id === 'string' && id) navigate({ place: 'meeting', id: decode_once(id) });
      }),
    ];
    // Links the program was started with wait until the page listens.
    deeplink_drain_launch_links().catch((error) => report_error('The launch links could not be read', error));
    return () => stops.forEach((stop) => stop());
  }, []);
  return (
    <div class="frame">
      {/* Each part of the frame that fails to draw says so and leaves the others working. */}
      <Boundary again={link_request} what="The question about a link">
        <LinkRequest />
      </Boundary>
      <Boundary again={leave_request} what="The question about unsaved work">
        <LeaveQuestion />
      </Boundary>
      <Boundary again={route} what="The sidebar">
        <Sidebar />
      </Boundary>
      <main class="content" id="content" tabIndex={-1} ref={content}>
        {/* A place that fails to draw says so and leaves the frame working; the next route tries afresh. */}
        <Boundary again={route_hash(route.value)} what="This place">
          <Place />
        </Boundary>
      </main>
    </div>
  );
}

function Gate() {
  const p = phase.value;
  switch (p.kind) {
    case 'checking':
      return (
        <div class="centered" role="status">
          Starting…
        </div>
      );
    case 'database':
      return (
        <Boundary again={phase} what="The database step of the first launch">
          <FirstLaunchDatabase />
        </Boundary>
      );
    case 'onboarding':
      return (
        <Boundary again={phase} what="The onboarding">
          <Onboarding initial={p.status} />
        </Boundary>
      );
    case 'failed':
      return (
        <div class="centered" role="alert">
          {p.text}
        </div>
      );
    case 'ready':
      return (
        <Boundary again={route} what="The window's frame">
          <Frame />
        </Boundary>
      );
  }
}

export function App() {
  useEffect(() => {
    const stops = [
      follow_backend_notices(),
      follow_double_store(),
      follow_recording_warnings(),
      follow_desktop_notifications(),
      follow_usage(),
      follow_quit_requests(),
      follow_link_requests(),
    ];
    void start_launch();
    return () => stops.forEach((stop) => stop());
  }, []);
  return (
    <div class="app">
      <Boundary again={quit_blocked} what="The question before quitting">
        <QuitBanner />
      </Boundary>
      <Boundary again={notices} what="The notices">
        <NoticeArea />
      </Boundary>
      <Gate />
    </div>
  );
}
