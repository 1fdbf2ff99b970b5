// Corvane > Settings > Apps & scripts: the switch that lets the command-line client on this computer in (the
// built-in "first-party" consumer, switched with `set_consumer_enabled`, its permissions changed with
// `update_key_grants`), and the assistants found on this computer, each set up with its own credential. The
// command-line client's `mcp install` hands the user over to this place ("apps-and-scripts").
import { useEffect, useState } from 'preact/hooks';
import { error_text } from '../../../bridge/channel';
import {
  FIRST_PARTY_CONSUMER,
  mcp_client_grant,
  mcp_detect_clients,
  mcp_install,
  mcp_uninstall,
  set_consumer_enabled,
  type Consumer,
  type DetectedClient,
  type McpGrant,
} from '../../../bridge/integrations';
import { route_hash } from '../../../app/routes';
import { ErrorLine, Panel, Switch, useAction } from '../integrations/controls';
import { GrantEditor } from '../integrations/GrantEditor';
import { useSnapshot } from '../integrations/use_snapshot';
import { consumer_state, evidence_words } from '../integrations/words';

export const CLI_SWITCH_LABEL = 'Allow the Corvane CLI on this computer';
const INTEGRATIONS_LINK = route_hash({ place: 'settings', section: 'integrations' });

function CliPanel({ cli, api_running, refresh }: { cli: Consumer | null; api_running: boolean; refresh: () => Promise<void> }) {
  const action = useAction(refresh);
  return (
    <Panel title="Command-line client">
      {!api_running && (
        <p class="warning">
          The Automation API is off, so the command-line client cannot reach Corvane. Turn it on in{' '}
          <a href={INTEGRATIONS_LINK}>Settings &gt; Integrations</a>.
        </p>
      )}
      {cli === null ? (
        <p class="muted">The command-line client gets its credential the first time the Automation API starts.</p>
      ) : cli.revokedAt !== null ? (
        <p>The command-line client's credential was revoked in Settings &gt; Integrations; it can no longer be allowed.</p>
      ) : (
        <>
          <Switch
            label={CLI_SWITCH_LABEL}
            checked={cli.enabled}
            disabled={action.busy}
            onChange={(on) => void action.run(() => set_consumer_enabled(FIRST_PARTY_CONSUMER, on))}
          />
          <p class="consumer-state">
            {consumer_state(cli)}. {evidence_words(cli.evidence)}.
          </p>
          <GrantEditor consumer={cli} refresh={refresh} />
        </>
      )}
      <ErrorLine text={action.error} />
    </Panel>
  );
}

const GRANT_WORDS: [keyof McpGrant, string][] = [
  ['record', 'Start and stop recordings'],
  ['write', 'Change meetings, import and summarise'],
  ['delete', 'Delete meetings'],
];

function AssistantRow({ client, on_done }: { client: DetectedClient; on_done: () => Promise<void> }) {
  const [grant, set_grant] = useState<McpGrant>({ read: true, record: false, write: false, delete: false });
  const [outcome, set_outcome] = useState<string | null>(null);
  const action = useAction(on_done);
  useEffect(() => {
    if (!client.entry_present) return;
    mcp_client_grant(client.id)
      .then((held) => held && set_grant(held))
      .catch((e) => set_outcome(`Its permissions could not be read: ${error_text(e)}`));
  }, [client.id, client.entry_present]);

  const install = () =>
    action.run(async () => {
      set_outcome(null);
      await mcp_install(client.id, grant);
      set_outcome(`${client.name} is set up: its configuration now starts Corvane's MCP server with its own credential. Restart ${client.name} to use it.`);
    });
  const uninstall = () =>
    action.run(async () => {
      set_outcome(null);
      await mcp_uninstall(client.id);
      set_outcome(`${client.name} is disconnected: its entry and credential were removed.`);
    });
  return (
    <li class="card assistant" aria-label={client.name}>
      <h4>{client.name}</h4>
      <p class="muted">
        {!client.supported
          ? 'Corvane cannot set this assistant up here.'
          : !client.installed
            ? 'Not found on this computer.'
            : client.entry_present
              ? 'Connected to Corvane.'
              : 'Found on this computer, not connected.'}
      </p>
      {client.supported && client.installed && (
        <fieldset disabled={action.busy}>
          <legend>What {client.name} may do besides reading meetings</legend>
          {GRANT_WORDS.map(([key, words]) => (
            <label key={key}>
              <input
                type="checkbox"
                checked={grant[key]}
                onChange={(e) => {
                  const on = (e.currentTarget as HTMLInputElement).checked;
                  set_grant((g) => ({ ...g, [key]: on }));
                }}
              />
              {words}
            </label>
          ))}
          <button type="button" class="primary" onClick={() => void install()}>
            {client.entry_present ? `Update ${client.name}` : `Connect ${client.name}`}
          </button>
          {client.entry_present && (
            <button type="button" class="secondary" onClick={() => void uninstall()}>
              Disconnect {client.name}
            </button>
          )}
        </fieldset>
      )}
      {outcome && <p role="status">{outcome}</p>}
      {action.error && <ErrorLine text={`${client.name} was not changed: ${action.error}`} />}
    </li>
  );
}

function AssistantsPanel({ refresh }: { refresh: () => Promise<void> }) {
  const [clients, set_clients] = useState<DetectedClient[] | null>(null);
  const [error, set_error] = useState<string | null>(null);
  const detect = async () => {
    try {
      set_clients(await mcp_detect_clients());
      set_error(null);
    } catch (e) {
      set_error(`The assistants on this computer could not be looked for: ${error_text(e)}`);
    }
  };
  useEffect(() => void detect(), []);
  const after_change = async () => {
    await Promise.all([detect(), refresh()]);
  };
  return (
    <Panel title="Assistants">
      <p class="muted">
        Each assistant gets its own credential, limited to what you allow here. <code>corvane-zyle mcp install</code> sends
        you here to finish the set-up.
      </p>
      {clients === null && !error && <p role="status">Looking for assistants…</p>}
      {clients && (
        <ul class="assistants">
          {clients.map((c) => (
            <AssistantRow key={c.id} client={c} on_done={after_change} />
          ))}
        </ul>
      )}
      <ErrorLine text={error} />
    </Panel>
  );
}

export function AppsAndScriptsSection() {
  const { snapshot, error, refresh } = useSnapshot();
  const cli = snapshot?.consumers.find((c) => c.id === FIRST_PARTY_CONSUMER) ?? null;
  return (
    <div class="apps-and-scripts" data-screen="apps-and-scripts">
      <ErrorLine text={error} />
      {snapshot ? <CliPanel cli={cli} api_running={snapshot.api.running} refresh={refresh} /> : !error && <p role="status">Reading the integrations…</p>}
      <AssistantsPanel refresh={refresh} />
    </div>
  );
}
