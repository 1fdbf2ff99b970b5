// Settings > Integrations: everything that lets apps, scripts, assistants and devices reach Corvane, drawn from
// one fresh Integrations snapshot each time it is shown and after every change.
import { ApiPanel } from './ApiPanel';
import { ApprovalsPanel } from './ApprovalsPanel';
import { AuditPanel } from './AuditPanel';
import { ConsumersPanel } from './ConsumersPanel';
import { DoorsPanel } from './DoorsPanel';
import { NewKeyPanel } from './NewKeyPanel';
import { PairingPanel } from './PairingPanel';
import { useSnapshot } from './use_snapshot';

export function IntegrationsSection() {
  const { snapshot, error, tick, refresh } = useSnapshot();
  if (!snapshot) {
    return error ? (
      <p class="error" role="alert">
        {error}
      </p>
    ) : (
      <p role="status">Reading the integrations…</p>
    );
  }
  return (
    <div class="integrations">
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <ApiPanel api={snapshot.api} port={snapshot.doors.loopback.port} refresh={refresh} />
      <ApprovalsPanel approvals={snapshot.approvals} refresh={refresh} />
      <ConsumersPanel consumers={snapshot.consumers} refresh={refresh} />
      <NewKeyPanel refresh={refresh} />
      <DoorsPanel doors={snapshot.doors} refresh={refresh} />
      <PairingPanel lan={snapshot.doors.lan} refresh={refresh} tick={tick} />
      <AuditPanel tick={tick} />
    </div>
  );
}
