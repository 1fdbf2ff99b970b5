// What every onboarding step view gets, and the step's "Continue".
import type { OnboardingStatus, StepData } from '../../../bridge/commands';

export interface StepProps {
  status: OnboardingStatus;
  busy: boolean;
  // Goes on to the next step, storing these answers in the record's step data first.
  next: (data?: Partial<StepData>) => Promise<void>;
}

export function Continue({ busy, onClick, label = 'Continue' }: { busy: boolean; onClick: () => void; label?: string }) {
  return (
    <div class="actions">
      <button type="button" class="primary" disabled={busy} onClick={onClick}>
        {label}
      </button>
    </div>
  );
}

export function ErrorText({ text }: { text: string | null }) {
  if (!text) return null;
  return (
    <p class="error" role="alert">
      {text}
    </p>
  );
}
