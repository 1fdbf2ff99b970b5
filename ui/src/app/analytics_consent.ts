// Consent to product analytics. The backend keeps it in memory only and starts every run with analytics off, so
// the page keeps the user's choice in its own storage and switches analytics on again at every launch. The backend
// sends nothing for a user it was not told of, and forgets the user with every switch-on: each one is followed by
// `identify_user` with the page's one user id, made once and kept beside the consent.
import {
  disable_analytics,
  identify_user,
  init_analytics,
  track_analytics_disabled,
  track_analytics_enabled,
} from '../bridge/settings';
import { report_error } from './notices';
import { first_launch_due } from './usage';

const KEY = 'corvane.analytics';
const USER_KEY = 'corvane.analytics.user';

// A random version-4 UUID. `crypto.randomUUID` is offered only to secure origins; the random bytes are offered to all.
function random_uuid(): string {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// Storage refused: one id for this run, so its events still go out under one user.
let run_user_id: string | null = null;

export function analytics_user_id(): string {
  try {
    const kept = window.localStorage.getItem(USER_KEY);
    if (kept) return kept;
    const made = random_uuid();
    window.localStorage.setItem(USER_KEY, made);
    return made;
  } catch {
    run_user_id ??= random_uuid();
    return run_user_id;
  }
}

async function switch_on(): Promise<void> {
  await init_analytics();
  await identify_user(analytics_user_id());
}

export function analytics_consent_kept(): boolean {
  try {
    return window.localStorage.getItem(KEY) === 'on';
  } catch {
    return false; // storage refused: analytics stays off
  }
}

// The switch is noted as a usage event while analytics is on: after it is switched on, before it is switched off.
// The note is best effort: a switch whose note is refused still switches.
export async function choose_analytics(on: boolean): Promise<void> {
  if (on) {
    await switch_on();
    await track_analytics_enabled().catch(() => {});
    first_launch_due(); // owed since the first launch, when analytics could not yet be on
  } else {
    await track_analytics_disabled().catch(() => {});
    await disable_analytics();
  }
  try {
    if (on) window.localStorage.setItem(KEY, 'on');
    else window.localStorage.removeItem(KEY);
  } catch {
    // not kept for the next run; this run has it
  }
}

// At launch: analytics on again when the user switched it on in an earlier run.
export async function restore_analytics(): Promise<void> {
  if (!analytics_consent_kept()) return;
  try {
    await switch_on();
  } catch (error) {
    report_error('Product analytics was not switched on again', error);
  }
}
