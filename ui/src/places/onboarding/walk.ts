// The onboarding record as the walk changes it: which step is current, which are done, the answers kept on the
// way. Every change is stored at once (`save_onboarding_status_cmd`), so a relaunch resumes at the step shown.
import { ONBOARDING_STEPS, type OnboardingStatus, type OnboardingStep } from '../../bridge/commands';

export function step_number(step: OnboardingStep): number {
  return ONBOARDING_STEPS.indexOf(step) + 1;
}

export function step_at(number: number): OnboardingStep {
  const index = Math.min(Math.max(Math.trunc(number), 1), ONBOARDING_STEPS.length) - 1;
  return ONBOARDING_STEPS[index];
}

export function fresh_status(now: Date = new Date()): OnboardingStatus {
  const completed_steps = Object.fromEntries(ONBOARDING_STEPS.map((s) => [s, false])) as Record<OnboardingStep, boolean>;
  return {
    version: '1.0',
    completed: false,
    current_step: 1,
    completed_steps,
    step_data: {
      llm_choice: null,
      ollama_installed: false,
      permissions: { microphone: 'not_determined', systemAudio: 'not_determined', screenRecording: 'not_determined' },
    },
    last_updated: now.toISOString(),
  };
}

// The record after `step` is done and the walk moves to `next`.
export function advance(status: OnboardingStatus, step: OnboardingStep, next: OnboardingStep): OnboardingStatus {
  return {
    ...status,
    current_step: step_number(next),
    completed_steps: { ...status.completed_steps, [step]: true },
  };
}

// The record with the walk moved back to an earlier step; what was done stays done.
export function go_back(status: OnboardingStatus, to: OnboardingStep): OnboardingStatus {
  return { ...status, current_step: step_number(to) };
}

export function with_step_data(status: OnboardingStatus, data: Partial<OnboardingStatus['step_data']>): OnboardingStatus {
  return { ...status, step_data: { ...status.step_data, ...data } };
}
