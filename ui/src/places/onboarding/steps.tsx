// The view of each onboarding step, by the record's step names.
import type { ComponentType } from 'preact';
import type { OnboardingStep } from '../../bridge/commands';
import type { StepProps } from './steps/common';
import { AllSet, Completion } from './steps/Completion';
import { Features } from './steps/Features';
import { ModelDownload } from './steps/ModelDownload';
import { OllamaSetup } from './steps/OllamaSetup';
import { Permissions } from './steps/Permissions';
import { SummaryChoice } from './steps/SummaryChoice';
import { Welcome } from './steps/Welcome';

export type { StepProps };

export const STEP_TITLES: Record<OnboardingStep, string> = {
  welcome: 'Welcome',
  permissions: 'Permissions',
  llm_choice: 'Summaries',
  ollama_setup: 'Ollama',
  model_download: 'Models',
  completion: 'Almost done',
  zyle_features: 'Features',
  all_set: 'All set',
};

export const STEP_VIEWS: Record<OnboardingStep, ComponentType<StepProps>> = {
  welcome: Welcome,
  permissions: Permissions,
  llm_choice: SummaryChoice,
  ollama_setup: OllamaSetup,
  model_download: ModelDownload,
  completion: Completion,
  zyle_features: Features,
  all_set: AllSet,
};
