// What the page shows at launch, decided once in this order: the database (a first launch has none until the
// user creates or brings one), then the onboarding record (none or unfinished: the walk, at its step), then the
// places. `phase` holds the decision; the onboarding and first-launch places move it on when they are done.
import { signal } from '@preact/signals';
import { error_text } from '../bridge/channel';
import { check_first_launch, get_onboarding_status, type OnboardingStatus } from '../bridge/commands';
import { EVENTS, on } from '../bridge/events';
import { restore_analytics } from './analytics_consent';
import { restore_language } from './language';
import { show_notice } from './notices';
import { launched } from './usage';

export type LaunchPhase =
  | { kind: 'checking' }
  | { kind: 'database' } // a first launch: no database yet
  | { kind: 'onboarding'; status: OnboardingStatus | null }
  | { kind: 'ready' }
  | { kind: 'failed'; text: string };

export const phase = signal<LaunchPhase>({ kind: 'checking' });
// Set once the backend says the database is there: at launch when it already existed, else by its event.
export const database_ready = signal(false);

let listening = false;

function listen_once(): void {
  if (listening) return;
  listening = true;
  on(EVENTS.DATABASE_INITIALIZED, () => {
    database_ready.value = true;
    if (phase.value.kind === 'database') void after_database();
  });
  on(EVENTS.MODEL_MIGRATION_ERROR, (payload) => {
    // The payload is `{ error: <the models copy's failure text> }`. It comes before "database-initialized" ends
    // the first-launch place, so it goes to the notice area, which stays.
    const text = (payload as { error?: unknown } | null)?.error;
    const words = typeof text === 'string' ? text : error_text(payload);
    show_notice('error', `The models of the earlier installation were not copied: ${words}`);
  });
}

// The onboarding record decides between the walk and the places.
export async function after_database(): Promise<void> {
  try {
    const status = await get_onboarding_status();
    phase.value = status && status.completed ? { kind: 'ready' } : { kind: 'onboarding', status };
  } catch (error) {
    phase.value = { kind: 'failed', text: `The onboarding record could not be read: ${error_text(error)}` };
  }
}

export async function start_launch(): Promise<void> {
  listen_once();
  void restore_language();
  // The launch's usage events wait for analytics to be switched on again: they would be dropped before.
  const analytics = restore_analytics();
  try {
    const first = await check_first_launch();
    void analytics.then(() => launched(first));
    if (first && !database_ready.value) {
      phase.value = { kind: 'database' };
      return;
    }
    database_ready.value = true;
  } catch (error) {
    phase.value = { kind: 'failed', text: `The database could not be looked for: ${error_text(error)}` };
    return;
  }
  await after_database();
}

export function finish_onboarding(): void {
  phase.value = { kind: 'ready' };
}

// Tests start every launch afresh.
export function reset_launch_for_tests(): void {
  phase.value = { kind: 'checking' };
  database_ready.value = false;
  listening = false;
}
