// The view of each settings section this place shows; a section without one shows only its title.
import type { FunctionComponent } from 'preact';
import type { SettingsSection } from '../../../app/routes';
import { DetectionSection } from './Detection';
import { DiagnosticsSection } from './Diagnostics';
import { GeneralSection } from './General';
import { NotificationsSection } from './Notifications';
import { PrivacySection } from './Privacy';
import { ShortcutSection } from './Shortcut';
import { SpeakersSection } from './Speakers';
import { SummarySection } from './Summary';
import { TranscriptionSection } from './Transcription';

import { AppsAndScriptsSection } from '../apps-and-scripts/AppsAndScriptsSection';
import { IntegrationsSection } from '../integrations/IntegrationsSection';

export const SECTION_VIEWS: Partial<Record<SettingsSection, FunctionComponent>> = {
  general: GeneralSection,
  transcription: TranscriptionSection,
  summary: SummarySection,
  speakers: SpeakersSection,
  notifications: NotificationsSection,
  detection: DetectionSection,
  shortcut: ShortcutSection,
  privacy: PrivacySection,
  integrations: IntegrationsSection,
  'apps-and-scripts': AppsAndScriptsSection,
  diagnostics: DiagnosticsSection,
};
