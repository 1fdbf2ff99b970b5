// Settings > Diagnostics: the log console, the machine's resources, the feature discovery and what's new records,
// the onboarding walked again, the desktop's sound settings, the backend connection test and the update check.
import { version } from '../../../../package.json';
import { get_feature_discovery_state, type SystemResources } from '../../../bridge/commands';
import {
  can_install_update,
  debug_backend_connection,
  get_system_resources,
  hide_console,
  mark_whats_new_dismissed,
  mark_whats_new_seen,
  open_system_settings,
  reset_onboarding_status,
  show_console,
  test_backend_connection,
  toggle_console,
} from '../../../bridge/settings';
import { Action, Facts, Group, Shown, answer_words, useRead } from './common';

// The machine's figures as a person reads them: rounded, each with its unit.
export function resource_facts(r: SystemResources): [string, string][] {
  const percent = (n: number) => `${Math.round(n)} %`;
  const memory = (mb: number) => (mb >= 1024 ? `${(mb / 1024).toFixed(1)} GB` : `${Math.round(mb)} MB`);
  return [
    ['Processor cores', String(r.cpu_cores)],
    ['Processor in use', percent(r.cpu_usage_percent)],
    ['Processor temperature', r.cpu_temperature_celsius === null ? 'not reported' : `${Math.round(r.cpu_temperature_celsius)} °C`],
    ['Memory', memory(r.total_memory_mb)],
    ['Memory in use', percent(r.memory_used_percent)],
    ['Memory free', memory(r.available_memory_mb)],
  ];
}

function Resources() {
  const [read] = useRead(get_system_resources, "The machine's resources");
  return (
    <Group title="Resources">
      <Shown read={read}>
        {(value) => (
          <dl class="facts" aria-label="System resources">
            {resource_facts(value).map(([label, shown]) => (
              <div key={label}>
                <dt>{label}</dt>
                <dd>{shown}</dd>
              </div>
            ))}
          </dl>
        )}
      </Shown>
    </Group>
  );
}

function Discovery() {
  const [read, again] = useRead(get_feature_discovery_state, 'The feature discovery record');
  return (
    <Group title="Feature discovery">
      <Shown read={read}>{(value) => <Facts value={value as unknown as Record<string, unknown>} label="Feature discovery" />}</Shown>
      <Action label={`Mark what's new in ${version} seen`} run={() => mark_whats_new_seen(version).finally(again)} failed="The record was not saved" />
      <Action label={`Dismiss what's new in ${version}`} run={() => mark_whats_new_dismissed(version).finally(again)} failed="The record was not saved" />
    </Group>
  );
}

export function DiagnosticsSection() {
  return (
    <>
      <Group title="Log console">
        <Action label="Show the console" run={show_console} failed="The console did not open" />
        <Action label="Hide the console" run={hide_console} failed="The console was not hidden" />
        <Action label="Show or hide the console" run={toggle_console} failed="The console did not open" />
      </Group>
      <Resources />
      <Discovery />
      <Group title="Onboarding">
        <Action
          label="Walk the onboarding again"
          run={reset_onboarding_status}
          failed="The onboarding was not reset"
          done={() => 'The onboarding starts at the next launch.'}
        />
      </Group>
      <Group title="Sound">
        <Action label="Open the desktop's sound settings" run={() => open_system_settings('sound')} failed="The sound settings did not open" />
      </Group>
      <Group title="Backend connection">
        <Action label="Test the connection" run={test_backend_connection} failed="The connection test failed" done={answer_words} />
        <Action label="Describe the connection" run={debug_backend_connection} failed="The connection was not described" done={answer_words} />
      </Group>
      <Group title="Updates">
        <Action
          label="Can an update be installed now?"
          run={can_install_update}
          failed="The update check failed"
          done={(gate) =>
            gate.ok
              ? 'Nothing stands in the way; updates come through the system\'s package manager.'
              : `Not now: ${gate.reason ?? 'work is running'}.`
          }
        />
      </Group>
    </>
  );
}
