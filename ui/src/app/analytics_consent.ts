// Consent to product analytics. The backend keeps it in memory only and starts every run with analytics off, so
// the page keeps the user's choice in its own storage and switches analytics on again at every launch.
import { disable_analytics, init_analytics, track_analytics_disabled, track_analytics_enabled } from '../bridge/settings';
import { report_error } from './notices';

const KEY = 'corvane.analytics';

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
    await init_analytics();
    await track_analytics_enabled().catch(() => {});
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
    await init_analytics();
  } catch (error) {
    report_error('Product analytics was not switched on again', error);
  }
}
