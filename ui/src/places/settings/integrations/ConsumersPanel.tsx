// Every consumer (client credential) with what it may do, from where, why it is paused, its webhook
// destinations with the user's decision, and when it was last used; switching it on or off, changing its
// permissions, revoking it (final, so asked twice) and deleting a revoked key or device.
import { useState } from 'preact/hooks';
import {
  decide_destination,
  delete_consumer,
  revoke_consumer,
  set_consumer_enabled,
  test_destination,
  type Consumer,
  type Destination,
} from '../../../bridge/integrations';
import { Confirm } from '../../../components/Dialog';
import { ErrorLine, Panel, Switch, useAction } from './controls';
import { GrantEditor } from './GrantEditor';
import { KIND_WORDS, consumer_state, evidence_words, format_when, scope_list } from './words';

const DESTINATION_WORDS: Record<Destination['state'], string> = {
  pending: 'waiting for your decision',
  approved: 'approved',
  denied: 'denied',
};

function DestinationRow({ consumer, destination, refresh }: { consumer: Consumer; destination: Destination; refresh: () => Promise<void> }) {
  const action = useAction(refresh);
  const [tested, set_tested] = useState<string | null>(null);
  const test = () =>
    action.run(async () => {
      set_tested(null);
      const answer = await test_destination(consumer.id, destination.host);
      const status = answer.status === null ? '' : ` (HTTP ${answer.status})`;
      set_tested(answer.ok ? `Test delivered${status}` : `Test not delivered${status}: ${answer.message}`);
    });
  return (
    <li class="destination">
      <span>
        {destination.host}: {DESTINATION_WORDS[destination.state]}, {destination.subscriptions} subscription
        {destination.subscriptions === 1 ? '' : 's'}
      </span>
      {destination.state !== 'approved' && (
        <button type="button" class="primary" disabled={action.busy} onClick={() => void action.run(() => decide_destination(consumer.id, destination.host, true))}>
          Approve {destination.host}
        </button>
      )}
      {destination.state !== 'denied' && (
        <button type="button" class="secondary" disabled={action.busy} onClick={() => void action.run(() => decide_destination(consumer.id, destination.host, false))}>
          Deny {destination.host}
        </button>
      )}
      {destination.state === 'approved' && (
        <button type="button" class="secondary" disabled={action.busy} onClick={() => void test()}>
          Send a test to {destination.host}
        </button>
      )}
      {tested && <p role="status">{tested}</p>}
      <ErrorLine text={action.error} />
    </li>
  );
}

function ConsumerRow({ consumer, refresh }: { consumer: Consumer; refresh: () => Promise<void> }) {
  const action = useAction(refresh);
  const [confirming, set_confirming] = useState(false);
  const revoked = consumer.revokedAt !== null;
  const deletable = revoked && (consumer.kind === 'key' || consumer.kind === 'device');
  return (
    <li class="consumer card" data-consumer={consumer.id} aria-label={consumer.name}>
      <h4>
        {consumer.name} <span class="muted">{KIND_WORDS[consumer.kind]}</span>
      </h4>
      <p class="consumer-state">{consumer_state(consumer)}</p>
      <p class="muted">
        {scope_list(consumer.scopes)}; {consumer.reach === 'network' ? 'this computer and the local network' : 'this computer only'}
        {consumer.peerIp ? `; paired from ${consumer.peerIp}` : ''}
      </p>
      <p class="muted">
        {evidence_words(consumer.evidence)}. Made {format_when(consumer.createdAt)}
        {consumer.expiresAt ? `, expires ${format_when(consumer.expiresAt)}` : ''}
        {consumer.evidence.state === 'verified' ? '' : consumer.lastUsedAt ? `, last used ${format_when(consumer.lastUsedAt)}` : ', never used'}
        {consumer.revokedAt ? `, revoked ${format_when(consumer.revokedAt)}` : ''}.
      </p>
      {consumer.eventSubscriptions.length > 0 && <p class="muted">Webhook events: {consumer.eventSubscriptions.join(', ')}</p>}
      {!revoked && (
        <Switch
          label={`${consumer.name} on`}
          checked={consumer.enabled}
          disabled={action.busy}
          onChange={(on) => void action.run(() => set_consumer_enabled(consumer.id, on))}
        />
      )}
      {!revoked && <GrantEditor consumer={consumer} refresh={refresh} />}
      {consumer.destinations.length > 0 && (
        <ul class="destinations" aria-label={`Webhook destinations of ${consumer.name}`}>
          {consumer.destinations.map((d) => (
            <DestinationRow key={d.host} consumer={consumer} destination={d} refresh={refresh} />
          ))}
        </ul>
      )}
      {!revoked && (
        <button type="button" class="danger" onClick={() => set_confirming(true)}>
          Revoke {consumer.name}…
        </button>
      )}
      {!revoked && confirming && (
        <Confirm
          title={`Revoke ${consumer.name}`}
          act="Revoke for good"
          keep="Cancel"
          danger
          busy={action.busy}
          on_act={() => void action.run(() => revoke_consumer(consumer.id)).then(() => set_confirming(false))}
          on_keep={() => set_confirming(false)}
        >
          <p>Revoking is final: {consumer.name} can never be switched on again, and its webhooks and destinations are removed.</p>
        </Confirm>
      )}
      {deletable && (
        <button type="button" class="secondary" disabled={action.busy} onClick={() => void action.run(() => delete_consumer(consumer.id))}>
          Delete {consumer.name}
        </button>
      )}
      <ErrorLine text={action.error} />
    </li>
  );
}

export function ConsumersPanel({ consumers, refresh }: { consumers: Consumer[]; refresh: () => Promise<void> }) {
  return (
    <Panel title="Apps, keys and devices">
      {consumers.length === 0 ? (
        <p class="muted">No app, key or device has a credential yet.</p>
      ) : (
        <ul class="consumers">
          {consumers.map((c) => (
            <ConsumerRow key={c.id} consumer={c} refresh={refresh} />
          ))}
        </ul>
      )}
    </Panel>
  );
}
