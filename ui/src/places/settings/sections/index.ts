// The view of each settings section this place shows; a section without one shows only its title.
import type { FunctionComponent } from 'preact';
import type { SettingsSection } from '../../../app/routes';
import { GeneralSection } from './General';
import { TranscriptionSection } from './Transcription';

export const SECTION_VIEWS: Partial<Record<SettingsSection, FunctionComponent>> = {
  general: GeneralSection,
  transcription: TranscriptionSection,
};
