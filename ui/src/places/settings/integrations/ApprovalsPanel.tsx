// The webhook destinations waiting for the user's decision (device pairings wait in "Pair a device").
import type { PendingApproval } from '../../../bridge/integrations';
import { decide_destination } from '../../../bridge/integrations';
import { ErrorLine, Panel, useAction } from './controls';

export function ApprovalsPanel({ approvals, refresh }: { approvals: PendingApproval[]; refresh: () => Promise<void> }) {
  const action = useAction(refresh);
  const waiting = approvals.filter((a) => a.kind === 'webhook' && a.consumerId !== null);
  if (waiting.length === 0) return null;
  return (
    <Panel title="Waiting for you">
      <ul class="approvals">
        {waiting.map((a) => (
          <li key={a.id}>
            <span>
              {a.who} wants to send webhooks to {a.what}.
            </span>
            <button type="button" class="primary" disabled={action.busy} onClick={() => void action.run(() => decide_destination(a.consumerId!, a.what, true))}>
              Approve {a.what}
            </button>
            <button type="button" class="secondary" disabled={action.busy} onClick={() => void action.run(() => decide_destination(a.consumerId!, a.what, false))}>
              Deny {a.what}
            </button>
          </li>
        ))}
      </ul>
      <ErrorLine text={action.error} />
    </Panel>
  );
}
