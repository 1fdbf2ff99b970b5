// The doors through which clients reach Corvane besides this computer's loopback: the local network, webhook
// deliveries (with the local targets they may reach) and corvanezyle: links. Each shows its saved switch, the
// user's "closed by hand", and whether it is open now and for whom.
import { useState } from 'preact/hooks';
import {
  set_deeplink_enabled,
  set_door_off,
  set_lan_enabled,
  set_webhook_local_targets,
  set_webhooks_enabled,
  type ConsumerRef,
  type Doors,
} from '../../../bridge/integrations';
import { ErrorLine, Panel, Switch, useAction } from './controls';

function door_words(open: boolean, holders: ConsumerRef[]): string {
  if (!open) return 'Closed now';
  return holders.length ? `Open now for ${holders.map((h) => h.name).join(', ')}` : 'Open now';
}

export function DoorsPanel({ doors, refresh }: { doors: Doors; refresh: () => Promise<void> }) {
  const action = useAction(refresh);
  const [target, set_target] = useState('');
  const { loopback, lan, webhooks, deeplinks } = doors;
  const add_target = async () => {
    if (await action.run(() => set_webhook_local_targets([...webhooks.localTargets, target]))) set_target('');
  };
  return (
    <Panel title="Doors">
      <div class="door" data-door="loopback">
        <h4>This computer</h4>
        <p>
          Port {loopback.port}. {door_words(loopback.open, loopback.holders)}.
        </p>
      </div>
      <div class="door" data-door="lan">
        <h4>Local network</h4>
        <Switch
          label="Allow devices on the local network"
          checked={lan.enabled}
          disabled={action.busy}
          onChange={(on) => void action.run(() => set_lan_enabled(on))}
        />
        <Switch
          label="Close the local network door now"
          checked={lan.manualOff}
          disabled={action.busy}
          onChange={(off) => void action.run(() => set_door_off('lan', off))}
        />
        <p>
          {lan.enabled ? (lan.bound ? `Listening on port ${lan.tlsPort} (HTTPS).` : 'Not listening.') : 'Off.'}{' '}
          {door_words(lan.open, lan.holders)}.
        </p>
      </div>
      <div class="door" data-door="webhooks">
        <h4>Webhooks</h4>
        <Switch
          label="Send webhooks"
          checked={webhooks.enabled}
          disabled={action.busy}
          onChange={(on) => void action.run(() => set_webhooks_enabled(on))}
        />
        <Switch
          label="Stop webhook deliveries now"
          checked={webhooks.manualOff}
          disabled={action.busy}
          onChange={(off) => void action.run(() => set_door_off('webhooks', off))}
        />
        <p>{door_words(webhooks.open, webhooks.holders)}.</p>
        <h5>Local targets webhooks may reach</h5>
        <ul class="targets">
          {webhooks.localTargets.map((t) => (
            <li key={t}>
              {t}{' '}
              <button
                type="button"
                class="secondary"
                aria-label={`Remove ${t}`}
                disabled={action.busy}
                onClick={() => void action.run(() => set_webhook_local_targets(webhooks.localTargets.filter((x) => x !== t)))}
              >
                Remove
              </button>
            </li>
          ))}
        </ul>
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void add_target();
          }}
        >
          <label>
            Local target (host:port){' '}
            <input value={target} placeholder="127.0.0.1:5678" onInput={(e) => set_target((e.currentTarget as HTMLInputElement).value)} />
          </label>
          <button type="submit" class="secondary" disabled={action.busy || !target.trim()}>
            Allow target
          </button>
        </form>
      </div>
      <div class="door" data-door="deeplinks">
        <h4>Links</h4>
        <Switch
          label="Open corvanezyle: links"
          checked={deeplinks.enabled}
          disabled={action.busy}
          onChange={(on) => void action.run(() => set_deeplink_enabled(on))}
        />
      </div>
      <ErrorLine text={action.error} />
    </Panel>
  );
}
