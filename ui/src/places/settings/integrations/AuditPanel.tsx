// The gateway's most recent requests: who asked for what and how it was answered. Read again with every snapshot.
import { useEffect, useState } from 'preact/hooks';
import { error_text } from '../../../bridge/channel';
import { list_audit_recent, type AuditRow } from '../../../bridge/integrations';
import { ErrorLine, Panel } from './controls';
import { format_when } from './words';

const AUDIT_ROWS = 50;

export function AuditPanel({ tick }: { tick: number }) {
  const [rows, set_rows] = useState<AuditRow[]>([]);
  const [error, set_error] = useState<string | null>(null);
  useEffect(() => {
    list_audit_recent(AUDIT_ROWS)
      .then((r) => {
        set_rows(r);
        set_error(null);
      })
      .catch((e) => set_error(`The audit could not be read: ${error_text(e)}`));
  }, [tick]);
  return (
    <Panel title="Recent requests">
      {rows.length === 0 ? (
        <p class="muted">No request yet.</p>
      ) : (
        <table class="audit">
          <thead>
            <tr>
              <th>When</th>
              <th>Client</th>
              <th>Request</th>
              <th>Answer</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => (
              <tr key={r.id}>
                <td>{format_when(r.timestamp)}</td>
                <td>{r.clientName ?? 'unknown'}</td>
                <td>
                  {r.operation}
                  {r.resourceId ? ` ${r.resourceId}` : ''}
                </td>
                <td>{r.result}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      <ErrorLine text={error} />
    </Panel>
  );
}
