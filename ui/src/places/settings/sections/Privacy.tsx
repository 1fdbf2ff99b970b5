// Settings > Privacy: consent to product analytics (kept by the page across runs), and what would be sent, drawn
// from the one list of usage events that the bridge's sending keeps to.
// Nothing is sent without consent and a configured key; the backend decides both.
import { analytics_consent_kept, choose_analytics } from '../../../app/analytics_consent';
import { is_analytics_enabled, track_analytics_transparency_viewed } from '../../../bridge/settings';
import { useState } from 'preact/hooks';
import {
  EVERY_EVENT_CARRIES,
  NEVER_SENT,
  PAGE_USAGE_EVENTS,
  PROGRAM_USAGE_EVENTS,
  type PageUsageEvent,
} from '../../../bridge/usage_events';
import { Group, OutcomeText, Shown, useOutcome, useRead } from './common';

// One sentence for the state: what the person chose, and whether that means anything is sent.
function state_words(agreed: boolean, active: boolean): string {
  if (!agreed) return 'Nothing is sent: you have not agreed.';
  if (active) return 'You agreed: anonymous usage counts may be sent.';
  return 'You agreed, but this build has no analytics service configured, so nothing is sent.';
}

// One event in words: what happened, and what it carries beyond what every event does.
function event_words(kind: string, carries: readonly string[]): string {
  return carries.length === 0 ? `${kind}: nothing more.` : `${kind}: ${carries.join('; ')}.`;
}

export function PrivacySection() {
  // The box shows the person's own choice (kept by the page); whether anything can be sent is the backend's.
  const [enabled, again] = useRead(is_analytics_enabled, 'The analytics consent');
  const [agreed, setAgreed] = useState(analytics_consent_kept);
  const [outcome, attempt, busy] = useOutcome();
  const [viewed, view] = useOutcome();
  return (
    <Group title="Product analytics">
      <Shown read={enabled}>
        {(active) => (
          <>
            <label>
              <input
                type="checkbox"
                checked={agreed}
                disabled={busy}
                onChange={(e) => {
                  const next = (e.target as HTMLInputElement).checked;
                  void attempt(() => choose_analytics(next), 'The analytics consent was not saved').finally(() => {
                    setAgreed(analytics_consent_kept());
                    void again();
                  });
                }}
              />{' '}
              Send anonymous usage counts
            </label>
            <p role="status">{state_words(agreed, active)}</p>
          </>
        )}
      </Shown>
      <OutcomeText outcome={outcome} />
      <details
        onToggle={(e) => {
          if ((e.target as HTMLDetailsElement).open) void view(track_analytics_transparency_viewed, 'The view was not noted');
        }}
      >
        <summary>What is sent</summary>
        <p>
          Nothing is sent until analytics is switched on here, the build has an analytics service configured and a
          user is identified. Then these events go out, each with {EVERY_EVENT_CARRIES}; {NEVER_SENT}.
        </p>
        <h4>From this window</h4>
        <ul class="usage-events">
          {Object.values(PAGE_USAGE_EVENTS).map((event: PageUsageEvent) => (
            <li key={event.kind}>{event_words(event.kind, Object.values(event.carries))}</li>
          ))}
        </ul>
        <h4>From the program itself</h4>
        <ul class="usage-events">
          {PROGRAM_USAGE_EVENTS.map((event) => (
            <li key={event.kind}>{event_words(event.kind, event.carries)}</li>
          ))}
        </ul>
      </details>
      <OutcomeText outcome={viewed} />
    </Group>
  );
}
