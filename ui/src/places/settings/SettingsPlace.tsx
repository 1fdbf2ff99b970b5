import type { FunctionComponent } from 'preact';
import { SETTINGS_SECTIONS, route_hash, type SettingsSection } from '../../app/routes';
import { SECTION_VIEWS } from './sections';

const SECTION_NAMES: Record<SettingsSection, string> = {
  general: 'General',
  transcription: 'Transcription',
  summary: 'Summary',
  speakers: 'Speakers',
  notifications: 'Notifications',
  detection: 'Detection',
  shortcut: 'Shortcut',
  privacy: 'Privacy',
  integrations: 'Integrations',
  'apps-and-scripts': 'Apps & scripts',
  diagnostics: 'Diagnostics',
};

// Settings: its sections as links, and the current one's pane.
export function SettingsPlace({ section }: { section: SettingsSection }) {
  return (
    <section class="place settings" aria-labelledby="place-title">
      <h1 id="place-title">Settings</h1>
      <nav class="sections" aria-label="Settings sections">
        {SETTINGS_SECTIONS.map((s) => (
          <a key={s} href={route_hash({ place: 'settings', section: s })} aria-current={s === section ? 'page' : undefined}>
            {SECTION_NAMES[s]}
          </a>
        ))}
      </nav>
      <section class="section" aria-label={SECTION_NAMES[section]} data-section={section}>
        <h2>{SECTION_NAMES[section]}</h2>
        <SectionView section={section} />
      </section>
    </section>
  );
}

function SectionView({ section }: { section: SettingsSection }) {
  const View: FunctionComponent | undefined = SECTION_VIEWS[section];
  return View ? <View key={section} /> : null;
}
