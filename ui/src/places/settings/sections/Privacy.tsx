// Settings > Privacy: consent to product analytics (kept by the page across runs), and what would be sent.
// Nothing is sent without consent and a configured key; the backend decides both.
import { analytics_consent_kept, choose_analytics } from '../../../app/analytics_consent';
import { is_analytics_enabled, track_analytics_transparency_viewed } from '../../../bridge/settings';
import { Group, OutcomeText, SavedCheck, Shown, useOutcome, useRead } from './common';

export function PrivacySection() {
  const [enabled, again] = useRead(is_analytics_enabled, 'The analytics consent');
  const [outcome, attempt] = useOutcome();
  const [viewed, view] = useOutcome();
  return (
    <Group title="Product analytics">
      <Shown read={enabled}>
        {(on) => (
          <SavedCheck
            on={on}
            label="Send anonymous usage counts"
            onToggle={(next) =>
              void attempt(() => choose_analytics(next), 'The analytics consent was not saved', () =>
                next ? 'Anonymous usage counts may be sent.' : 'Nothing is sent.',
              ).finally(again)
            }
          />
        )}
      </Shown>
      {enabled.kind === 'ready' && !enabled.value && analytics_consent_kept() && (
        <p class="muted">You agreed, but this build has no analytics service configured: nothing is sent.</p>
      )}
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
