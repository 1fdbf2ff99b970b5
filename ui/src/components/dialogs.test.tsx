// Every question of the interface, opened where it is asked: each takes focus onto its safe answer, keeps Tab
// inside, closes on Escape without acting, and gives focus back to what had it.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { JSX } from 'preact';
import { fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import { LinkRequest } from '../app/LinkRequest';
import { QuitBanner } from '../app/QuitBanner';
import { EVENTS, type EventName } from '../bridge/events';
import { consumer, snapshot } from '../places/settings/integrations/snapshot.fixture';
import { IntegrationsSection } from '../places/settings/integrations/IntegrationsSection';
import { snapshot as job } from '../places/jobs/job.fixture';
import { JobRow } from '../places/jobs/JobRow';
import { GeneralSection } from '../places/settings/sections/General';
import { focusable_in } from './Dialog';
import { install_scripted, type ScriptedChannel } from '../test/scripted_channel';
import { a11y_faults } from '../test/axe';

const integrations = (extra: Record<string, unknown> = {}) =>
  install_scripted({
    get_integrations_snapshot: snapshot({ consumers: [consumer()] }),
    list_audit_recent: [],
    list_pending_pairings: [],
    ...extra,
  });

// A question a button asks, pressed with the focus on it.
function pressed(channel: ScriptedChannel, opener: HTMLElement) {
  opener.focus();
  fireEvent.click(opener);
  return { channel, opener };
}

// A question the backend raises: it opens over whatever the person was on.
async function asked_by_event(question: JSX.Element, event: EventName, payload: unknown) {
  const channel = install_scripted({});
  render(
    <>
      <button type="button">Where the person was</button>
      {question}
    </>,
  );
  const opener = screen.getByRole('button', { name: 'Where the person was' });
  opener.focus();
  channel.emit(event, payload);
  return { channel, opener };
}

interface Case {
  title: string;
  keep: string;
  acts: string; // the command the question guards, never sent when it is cancelled
  // Renders the place and returns the control that has focus when the question opens, and the one that should
  // have it once the question is gone (the opener, unless cancelling removes it).
  open: () => Promise<{ channel: ScriptedChannel; opener: HTMLElement; back?: () => HTMLElement }>;
}

const CASES: Case[] = [
  {
    title: 'Delete all recordings',
    keep: 'Keep them',
    acts: 'api_delete_all_recordings',
    open: async () => {
      const channel = install_scripted({ api_get_usage_stats: { meetingCount: 3, totalRecordingSeconds: 0, meetingsWithTranscript: 0, totalTranscriptChars: 0, summariesGenerated: 0 } });
      render(<GeneralSection />);
      return pressed(channel, await screen.findByRole('button', { name: 'Delete all recordings…' }));
    },
  },
  {
    title: 'Revoke Nightly export',
    keep: 'Cancel',
    acts: 'revoke_consumer',
    open: async () => {
      const channel = integrations();
      render(<IntegrationsSection />);
      return pressed(channel, await screen.findByRole('button', { name: 'Revoke Nightly export…' }));
    },
  },
  {
    title: 'Confirm the added permission',
    keep: 'Keep it as it was',
    acts: 'update_key_grants',
    open: async () => {
      let refused = false;
      const channel = integrations({
        update_key_grants: () => {
          refused = true;
          throw { code: 'scope_widen_refused', message: 'adding a permission needs your explicit confirmation', retryable: false };
        },
      });
      render(<IntegrationsSection />);
      const row = within(await screen.findByRole('listitem', { name: 'Nightly export' }));
      fireEvent.click(row.getByRole('checkbox', { name: /Start and stop recordings/ }));
      const opener = await screen.findByRole('button', { name: 'Save permissions' });
      opener.focus();
      fireEvent.click(opener);
      await screen.findByRole('alertdialog');
      expect(refused).toBe(true);
      channel.calls.length = 0; // the refused first try is not the confirmation
      // Keeping the permissions as they were takes "Save permissions" away: focus goes to the first of them.
      return { channel, opener, back: () => row.getAllByRole('checkbox')[0] };
    },
  },
  {
    title: 'Force remove',
    keep: 'Keep it',
    acts: 'jobs_force_remove',
    open: async () => {
      const channel = install_scripted({});
      render(<ul><JobRow job={job('s', 'running')} /></ul>);
      return pressed(channel, screen.getByRole('button', { name: 'Force remove…' }));
    },
  },
  {
    title: 'Quit while work is running?',
    keep: 'Keep running',
    acts: 'force_quit_app',
    open: () => asked_by_event(<QuitBanner />, EVENTS.QUIT_BLOCKED, { has_recording: true, active_job_count: 1, has_transfer: false, transfer_kind: null, held_audio: [], held_audio_in_memory_s: 0, held_audio_rebuilt: true }),
  },
  {
    title: 'Recording request from a link',
    keep: 'Ignore',
    acts: 'start_recording_with_devices_and_meeting',
    open: () => asked_by_event(<LinkRequest />, EVENTS.DEEPLINK_RECORD_REQUEST, 'start'),
  },
];

const key = (key: string, shift = false) => fireEvent.keyDown(document.activeElement!, { key, shiftKey: shift });

describe('every question', () => {
  it.each(CASES)('$title: focus in, Tab wraps, Escape cancels, focus back', async ({ title, keep, acts, open }) => {
    const { channel, opener, back } = await open();
    const dialog = await screen.findByRole('alertdialog', { name: title });
    expect(document.activeElement).toBe(screen.getByRole('button', { name: keep }));

    const controls = focusable_in(dialog);
    expect(controls.length).toBeGreaterThan(1);
    controls[controls.length - 1].focus();
    key('Tab');
    expect(document.activeElement).toBe(controls[0]);
    key('Tab', true);
    expect(document.activeElement).toBe(controls[controls.length - 1]);

    key('Escape');
    expect(screen.queryByRole('alertdialog')).toBeNull();
    await waitFor(() => expect(document.activeElement).toBe(back ? back() : opener));
    expect(channel.called(acts)).toEqual([]);
  });
});

describe('a question the program raises on its own', () => {
  it('rings the choice it put the focus on, which a focus moved by script alone would not show', async () => {
    await asked_by_event(<QuitBanner />, EVENTS.QUIT_BLOCKED, { has_recording: false, active_job_count: 1, has_transfer: false, transfer_kind: null, held_audio: [], held_audio_in_memory_s: 0, held_audio_rebuilt: true });
    const keep = await screen.findByRole('button', { name: 'Keep running' });
    expect(document.activeElement).toBe(keep);
    expect(keep.matches('[data-focus-ring]:focus')).toBe(true);
    const sheet = readFileSync(join(import.meta.dirname, '..', 'styles.css'), 'utf8');
    expect(sheet).toMatch(/^\[data-focus-ring\]:focus \{ outline: 2px solid var\(--focus-ring\);/m);
    // Once the person moves on, the browser's own rings take over.
    screen.getByRole('button', { name: 'Quit anyway' }).focus();
    expect(keep.hasAttribute('data-focus-ring')).toBe(false);
  });
});

describe('every question for a screen reader', () => {
  it.each(CASES)('$title passes the accessibility check', async ({ title, open }) => {
    await open();
    await screen.findByRole('alertdialog', { name: title });
    expect(await a11y_faults()).toEqual([]);
  });
});
