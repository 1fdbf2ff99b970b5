// The commands and events of the Automation API's settings (Settings > Integrations and Apps & scripts): the
// gateway switches and doors, the consumers (client credentials) and their grants, webhook destinations,
// pairing, the audit, and the AI clients on this computer. Records arrive exactly as the backend writes them
// (camelCase members; the AI-client list is snake_case); an Integrations error answer is
// {"code", "message", "retryable"}, an AI-client set-up error is a plain text, and both reject with a
// `CommandError` carrying that message.
import { invoke } from './channel';
import { EVENTS, on } from './events';

export type Scope = 'read' | 'record' | 'write' | 'delete';
export const SCOPES: readonly Scope[] = ['read', 'record', 'write', 'delete'];
export type Reach = 'computer' | 'network';
export type ConsumerKind = 'first_party' | 'assistant' | 'key' | 'device';
export type PauseReason = 'api_off' | 'lan_off' | 'webhooks_off' | 'engine_down' | 'expired' | 'revoked';

export interface ApiFailure {
  code: 'port_in_use' | 'tls_cert' | 'db' | 'other';
  message: string;
  retryable: boolean;
}
export interface UndoToken {
  token: string;
  expiresAt: string;
}
export interface ApiState {
  enabled: boolean;
  running: boolean;
  persistFailed: boolean;
  failure: ApiFailure | null;
  undo: UndoToken | null;
}

export interface ConsumerRef {
  id: string;
  name: string;
  kind: ConsumerKind;
}
export interface PairingWindow {
  code: string | null;
  expiresAt: string;
  host: string | null;
}
export interface Doors {
  loopback: { port: number; open: boolean; holders: ConsumerRef[] };
  webhooks: { enabled: boolean; manualOff: boolean; open: boolean; holders: ConsumerRef[]; localTargets: string[] };
  lan: {
    enabled: boolean;
    bound: boolean;
    manualOff: boolean;
    open: boolean;
    holders: ConsumerRef[];
    tlsPort: number;
    certFingerprintSha256: string | null;
    pairingWindow: PairingWindow | null;
  };
  deeplinks: { enabled: boolean };
}

export interface Destination {
  host: string;
  state: 'pending' | 'approved' | 'denied';
  decidedAt: string | null;
  subscriptions: number;
}

export type ConnectionEvidence =
  | { state: 'not_configured' }
  | { state: 'configured'; at: string }
  | { state: 'local_check_passed'; at: string }
  | { state: 'verified'; at: string; via: 'http' | 'mcp_stdio' | 'webhook' }
  | { state: 'connected'; since: string }
  | { state: 'paused'; reason: PauseReason };

export interface Consumer {
  id: string;
  kind: ConsumerKind;
  name: string;
  peerIp: string | null;
  scopes: Scope[];
  reach: Reach;
  enabled: boolean;
  pausedBy: PauseReason | null;
  active: boolean;
  createdAt: string;
  expiresAt: string | null;
  lastUsedAt: string | null;
  revokedAt: string | null;
  eventSubscriptions: string[];
  destinations: Destination[];
  evidence: ConnectionEvidence;
  clientConfig: { entryPresent: boolean; tokenFile: string | null; configPath: string | null; supported: boolean } | null;
}

export interface PendingApproval {
  id: string;
  kind: 'device' | 'webhook';
  consumerId: string | null;
  who: string;
  what: string;
  requestedScopes: Scope[];
  peerIp: string | null;
  createdAt: string;
  expiresAt: string | null;
}

export interface DoorEvent {
  at: string;
  door: 'api' | 'loopback' | 'webhooks' | 'lan';
  opened: boolean;
  actor: 'you' | 'consumer' | 'system';
  consumerId: string | null;
  text: string;
}

export interface IntegrationsSnapshot {
  api: ApiState;
  doors: Doors;
  consumers: Consumer[];
  approvals: PendingApproval[];
  history: DoorEvent[];
  generation: number;
}

export interface AuditRow {
  id: string;
  timestamp: string;
  tokenId: string | null;
  clientName: string | null;
  operation: string;
  resourceId: string | null;
  result: number;
}

export interface PairingSummary {
  id: string;
  client_name: string;
  requested_scopes: string[];
  status: string;
  created_at: string;
  peer_ip: string | null;
}

export interface DestinationTest {
  ok: boolean;
  status: number | null;
  message: string;
}

export interface DetectedClient {
  id: string;
  name: string;
  installed: boolean;
  entry_present: boolean;
  token_file: string | null;
  supported: boolean;
}
export interface McpGrant {
  read: boolean;
  record: boolean;
  write: boolean;
  delete: boolean;
}

// The gateway's address on this computer, shown to the user and opened in the browser, never fetched by the page
// (the content-security policy does not admit it).
export const gateway_origin = (port: number) => `http://127.0.0.1:${port}`;

// The one app-wide credential of the command-line client on this computer.
export const FIRST_PARTY_CONSUMER = 'first-party';

// ---- the API and the doors

export const get_integrations_snapshot = () => invoke<IntegrationsSnapshot>('get_integrations_snapshot');
export const restart_integrations_engine = () => invoke<ApiState>('restart_integrations_engine');
export const set_api_enabled = (enabled: boolean) => invoke<{ api: ApiState }>('set_api_enabled', { enabled });
export const undo_integrations_change = (undoToken: string) =>
  invoke<{ api: ApiState; doors: Doors }>('undo_integrations_change', { undoToken });
export const set_lan_enabled = (enabled: boolean) => invoke<Doors>('set_lan_enabled', { enabled });
export const set_deeplink_enabled = (enabled: boolean) => invoke<Doors>('set_deeplink_enabled', { enabled });
export const set_webhooks_enabled = (enabled: boolean) => invoke<Doors>('set_webhooks_enabled', { enabled });
export const set_door_off = (door: 'lan' | 'webhooks', off: boolean) => invoke<Doors>('set_door_off', { door, off });
export const set_webhook_local_targets = (targets: string[]) => invoke<Doors>('set_webhook_local_targets', { targets });

// ---- consumers and keys

export const set_consumer_enabled = (consumerId: string, enabled: boolean) =>
  invoke<Consumer>('set_consumer_enabled', { consumerId, enabled });
export const revoke_consumer = (consumerId: string) => invoke<Consumer>('revoke_consumer', { consumerId });
export const delete_consumer = (consumerId: string) => invoke<null>('delete_consumer', { consumerId });
export interface GrantChange {
  scopes?: Scope[];
  reach?: Reach;
  expiresInDays?: number;
  widenConsent?: boolean;
}
export const update_key_grants = (consumerId: string, change: GrantChange) =>
  invoke<Consumer>('update_key_grants', { consumerId, ...change });
export const create_app_key = (name: string, scopes: Scope[], reach: Reach, expiresInDays: number | null) =>
  invoke<{ consumer: Consumer; secret: string }>('create_app_key', { name, scopes, reach, expiresInDays });

// ---- webhook destinations

export const decide_destination = (consumerId: string, host: string, allow: boolean) =>
  invoke<Destination>('decide_destination', { consumerId, host, allow });
export const test_destination = (consumerId: string, host: string) =>
  invoke<DestinationTest>('test_destination', { consumerId, host });

// ---- pairing and the audit

export const open_pairing_window = (minutes: number) => invoke<PairingWindow>('open_pairing_window', { minutes });
export const close_pairing_window = () => invoke<Doors>('close_pairing_window');
export const list_pending_pairings = () => invoke<PairingSummary[]>('list_pending_pairings');
export const approve_pairing = (pairingId: string, scopes: string[]) =>
  invoke<null>('approve_pairing', { pairingId, scopes });
export const deny_pairing = (pairingId: string) => invoke<null>('deny_pairing', { pairingId });
export const list_audit_recent = (limit: number) => invoke<AuditRow[]>('list_audit_recent', { limit });

// ---- AI clients on this computer

export const mcp_detect_clients = () => invoke<DetectedClient[]>('mcp_detect_clients');
export const mcp_install = (clientId: string, grant: McpGrant) => invoke<null>('mcp_install', { clientId, grant });
export const mcp_client_grant = (clientId: string) => invoke<McpGrant | null>('mcp_client_grant', { clientId });
export const mcp_uninstall = (clientId: string) => invoke<null>('mcp_uninstall', { clientId });

// ---- events: each one means that the snapshot may have changed

export const INTEGRATIONS_EVENTS = [
  EVENTS.INTEGRATIONS_API_STATE,
  EVENTS.INTEGRATIONS_DOORS_CHANGED,
  EVENTS.INTEGRATIONS_CONSUMERS_CHANGED,
  EVENTS.INTEGRATIONS_PAIRING_WINDOW,
  EVENTS.INTEGRATIONS_EGRESS_APPROVAL_REQUEST,
  EVENTS.PAIRING_REQUEST,
] as const;

// Calls `changed` on any of the Integrations events; answers the function that stops listening.
export function on_integrations_change(changed: () => void): () => void {
  const stops = INTEGRATIONS_EVENTS.map((event) => on(event, () => changed()));
  return () => stops.forEach((stop) => stop());
}
