// Settings > Privacy: consent to product analytics (kept by the page across runs), and what would be sent.
// Nothing is sent without consent and a configured key; the backend decides both.
import { analytics_consent_kept, choose_analytics } from '../../../app/analytics_consent';
import { is_analytics_enabled, track_analytics_transparency_viewed } from '../../../bridge/settings';
import { useState } from 'preact/hooks';
import { Group, OutcomeText, Shown, useOutcome, useRead } from './common';

// One sentence for the state: what the person chose, and whether that means anything is sent.
function state_words(agreed: boolean, active: boolean): string {
  if (!agreed) return 'Nothing is sent: you have not agreed.';
  if (active) return 'You agreed: anonymous usage counts may be sent.';
  return 'You agreed, but this build has no analytics service configured, so nothing is sent.';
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
          From this page: that this text was read, and that analytics was switched on or off. From the program
          itself: the end of each meeting recording (the transcription and summary providers and models, how long it
          lasted, actively and paused, the kind of microphone and output device, how many audio chunks and transcript
          rows it made, and whether it ended in an error) and the end of each speaker detection. Each event carries its
          time and the program's version. Nothing is sent until analytics is switched on here, the build has an
          analytics service configured and a user is identified; an email, an error text or a meeting title is never
          sent.
        </p>
      </details>
      <OutcomeText outcome={viewed} />
    </Group>
  );
}
