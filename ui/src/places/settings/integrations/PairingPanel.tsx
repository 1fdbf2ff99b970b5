// Pairing a device on the local network: the window in which devices may ask, the requests waiting with the
// code each device shows, and the certificate fingerprint the device should see before it trusts the link.
// While the window is open the requests follow the backend's pairing events.
import { useCallback, useEffect, useState } from 'preact/hooks';
import { error_text } from '../../../bridge/channel';
import { useNewest } from '../../../components/use_newest';
import {
  approve_pairing,
  close_pairing_window,
  deny_pairing,
  list_pending_pairings,
  open_pairing_window,
  type Doors,
  type PairingSummary,
} from '../../../bridge/integrations';
import { NumberField, number_or_refusal } from '../../../components/NumberField';
import { ErrorLine, Panel, useAction } from './controls';
import { format_when } from './words';

// A pairing window lasts from one minute to an hour.
const WINDOW = { whole: true, min: 1, max: 60, required: true };

export function PairingPanel({ lan, refresh, tick }: { lan: Doors['lan']; refresh: () => Promise<void>; tick: number }) {
  const action = useAction(refresh);
  const [minutes, set_minutes] = useState('5');
  const [tried, set_tried] = useState(false);
  const [requests, set_requests] = useState<PairingSummary[]>([]);
  const [read_error, set_read_error] = useState<string | null>(null);
  const window_open = lan.pairingWindow !== null;

  // Read after each decision and each snapshot: an older read that answers later is dropped.
  const reads = useNewest();
  const read_requests = useCallback(
    () =>
      reads.run(
        list_pending_pairings,
        (r) => {
          set_requests(r);
          set_read_error(null);
        },
        (e) => set_read_error(`The pairing requests could not be read: ${error_text(e)}`),
      ),
    [reads],
  );
  // `tick` moves with every snapshot, which every pairing event brings.
  useEffect(() => {
    if (window_open) void read_requests();
    else {
      reads.drop();
      set_requests([]);
    }
  }, [window_open, tick, read_requests, reads]);

  const decide = (run: () => Promise<unknown>) => action.run(async () => {
    await run();
    await read_requests();
  });
  return (
    <Panel title="Pair a device">
      {lan.certFingerprintSha256 && (
        <p>
          The device should see this certificate fingerprint (SHA-256): <code class="fingerprint">{lan.certFingerprintSha256}</code>
        </p>
      )}
      {window_open ? (
        <>
          <p role="status">Devices may ask to pair until {format_when(lan.pairingWindow!.expiresAt)}.</p>
          <button type="button" class="secondary" disabled={action.busy} onClick={() => void action.run(() => close_pairing_window())}>
            Close the pairing window
          </button>
          {requests.length === 0 ? (
            <p class="muted">No device has asked yet.</p>
          ) : (
            <ul class="pairings" aria-label="Pairing requests">
              {requests.map((r) => (
                <li key={r.id} class="card">
                  <p>
                    {r.client_name}
                    {r.peer_ip ? ` from ${r.peer_ip}` : ''} asks for {r.requested_scopes.join(', ')}.
                  </p>
                  <p>
                    Code on the device: <code>{r.id}</code> (asked {format_when(r.created_at)})
                  </p>
                  <button type="button" class="primary" disabled={action.busy} onClick={() => void decide(() => approve_pairing(r.id, r.requested_scopes))}>
                    Approve {r.client_name}
                  </button>
                  <button type="button" class="secondary" disabled={action.busy} onClick={() => void decide(() => deny_pairing(r.id))}>
                    Deny {r.client_name}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </>
      ) : (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            const length = number_or_refusal(minutes, WINDOW, 'Minutes');
            set_tried(true);
            if ('value' in length && length.value !== null) void action.run(() => open_pairing_window(length.value!));
          }}
        >
          <NumberField label="Pairing window (minutes, 1 to 60)" text={minutes} onText={(t) => { set_minutes(t); set_tried(false); }} rules={WINDOW} tried={tried} />
          <button type="submit" class="primary" disabled={action.busy}>
            Open the pairing window
          </button>
        </form>
      )}
      <ErrorLine text={read_error} />
      <ErrorLine text={action.error} />
    </Panel>
  );
}
