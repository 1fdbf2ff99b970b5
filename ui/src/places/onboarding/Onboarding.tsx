// The onboarding walk, one step at a time in the order of the record's steps, from `welcome` to `all_set`.
// Every move is stored before the next step shows, so a relaunch resumes where the user was; the last step
// completes the record and switches the tray to its normal menu.
import { signal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';
import { error_text } from '../../bridge/channel';
import {
  ONBOARDING_STEPS,
  complete_onboarding,
  save_onboarding_status,
  update_tray_for_onboarding,
  type OnboardingStatus,
  type OnboardingStep,
} from '../../bridge/commands';
import { finish_onboarding } from '../../app/launch';
import { navigate } from '../../app/routes';
import { report_error } from '../../app/notices';
import { advance, fresh_status, go_back, step_at, with_step_data } from './walk';
import { STEP_VIEWS, STEP_TITLES, type StepProps } from './steps';

const status = signal<OnboardingStatus>(fresh_status());
const saving = signal(false);
const save_error = signal<string | null>(null);

// Each store is numbered: only the latest one moves the walk, so a slow earlier save cannot take it back.
let stores = 0;

async function store(next: OnboardingStatus): Promise<boolean> {
  const number = ++stores;
  saving.value = true;
  save_error.value = null;
  try {
    await save_onboarding_status(next);
    if (number === stores) status.value = next;
    return true;
  } catch (error) {
    save_error.value = `The onboarding step could not be saved: ${error_text(error)}`;
    return false;
  } finally {
    saving.value = false;
  }
}

async function finish(): Promise<void> {
  saving.value = true;
  save_error.value = null;
  try {
    await complete_onboarding();
  } catch (error) {
    save_error.value = `Onboarding could not be completed: ${error_text(error)}`;
    saving.value = false;
    return;
  }
  saving.value = false;
  // The tray leaving onboarding mode is a nicety: its failure does not keep the user in the walk.
  await update_tray_for_onboarding().catch((error) => report_error('The tray menu was not updated', error));
  navigate({ place: 'meetings' });
  finish_onboarding();
}

export function Onboarding({ initial }: { initial: OnboardingStatus | null }) {
  // Taken over while rendering, not in an effect: a step shown must already be the record's step. No record
  // yet starts at `welcome`, as the stored default would; the first move stores it.
  const taken = useRef<OnboardingStatus | null | undefined>(undefined);
  if (taken.current !== initial) {
    taken.current = initial;
    status.value = initial ?? fresh_status();
    save_error.value = null;
  }

  const current = status.value;
  const step = step_at(current.current_step);
  const index = ONBOARDING_STEPS.indexOf(step);
  const View = STEP_VIEWS[step];
  // Each new step is announced by moving the focus to its heading.
  const heading = useRef<HTMLHeadingElement>(null);
  useEffect(() => heading.current?.focus(), [step]);

  const props: StepProps = {
    status: current,
    busy: saving.value,
    next: async (data) => {
      // The last step's record is written by `complete_onboarding` itself.
      if (step === 'all_set') return finish();
      const base = data ? with_step_data(current, data) : current;
      await store(advance(base, step, ONBOARDING_STEPS[index + 1]));
    },
  };

  return (
    <section class="onboarding" aria-labelledby="onboarding-title" data-step={step}>
      <p class="step-count">
        Step {index + 1} of {ONBOARDING_STEPS.length}
      </p>
      <h1 id="onboarding-title" tabIndex={-1} ref={heading}>
        {STEP_TITLES[step]}
      </h1>
      <View {...props} />
      {save_error.value && (
        <p class="error" role="alert">
          {save_error.value}
        </p>
      )}
      {index > 0 && (
        <button
          type="button"
          class="secondary back"
          disabled={saving.value}
          onClick={() => void store(go_back(current, ONBOARDING_STEPS[index - 1] as OnboardingStep))}
        >
          Back
        </button>
      )}
    </section>
  );
}
