// The Automation API switch: what is saved, whether the gateway really serves, the last failure to bring its
// listeners up (with a retry), and the few seconds in which the last switch can be undone.
import { useEffect, useState } from 'preact/hooks';
import { ExternalLink } from '../../../components/ExternalLink';
import {
  gateway_origin,
  restart_integrations_engine,
  set_api_enabled,
  undo_integrations_change,
  type ApiState,
} from '../../../bridge/integrations';
import { ErrorLine, Panel, Switch, useAction } from './controls';

function api_words(api: ApiState, port: number): string {
  if (api.running) return `On: serving at ${gateway_origin(port)}`;
  if (api.failure) return `Not serving: ${api.failure.message}`;
  return api.enabled ? 'Starting…' : 'Off: no app or script can reach Corvane';
}

// True until the undo's deadline passes; redraws once when it does.
function useUndoOpen(expires_at: string | null): boolean {
  const deadline = expires_at ? Date.parse(expires_at) : NaN;
  const [now, set_now] = useState(Date.now());
  useEffect(() => {
    if (Number.isNaN(deadline)) return;
    const left = deadline - Date.now();
    if (left <= 0) return;
    const timer = setTimeout(() => set_now(Date.now()), left + 50);
    return () => clearTimeout(timer);
  }, [deadline]);
  return !Number.isNaN(deadline) && deadline > now;
}

export function ApiPanel({ api, port, refresh }: { api: ApiState; port: number; refresh: () => Promise<void> }) {
  const action = useAction(refresh);
  const undo_open = useUndoOpen(api.undo?.expiresAt ?? null);
  return (
    <Panel title="Automation API">
      <Switch
        label="Automation API"
        checked={api.enabled}
        disabled={action.busy}
        onChange={(on) => void action.run(() => set_api_enabled(on))}
      />
      <p role="status" class="api-state">
        {api_words(api, port)}
      </p>
      {api.failure && (
        <button
          type="button"
          class="secondary"
          disabled={action.busy}
          onClick={() => void action.run(() => restart_integrations_engine())}
        >
          Try again
        </button>
      )}
      {api.undo && undo_open && (
        <div class="banner" role="status">
          <span>{api.enabled ? 'The Automation API was switched on.' : 'The Automation API was switched off.'}</span>
          <button
            type="button"
            class="secondary"
            disabled={action.busy}
            onClick={() => void action.run(() => undo_integrations_change(api.undo!.token))}
          >
            Undo
          </button>
        </div>
      )}
      {api.running && (
        <p>
          Routes and schemas: <ExternalLink href={`${gateway_origin(port)}/openapi.json`}>the OpenAPI document</ExternalLink>
        </p>
      )}
      <ErrorLine text={action.error} />
    </Panel>
  );
}
