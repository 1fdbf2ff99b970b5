// The commands and events of the Automation API's settings (Settings > Integrations and Apps & scripts): the
// gateway switches and doors, the consumers (client credentials) and their grants, webhook destinations,
// pairing, the audit, and the AI clients on this computer. Records arrive exactly as the backend writes them
// (camelCase members; the AI-client list is snake_case); an Integrations error answer is
// {"code", "message", "retryable"}, an AI-client set-up error is a plain text, and both reject with a
// `CommandError` carrying that message.
import { invoke } from './channel';
import { ask } from './commands';
import type * as Backend from './generated/bridge';
import { EVENTS, on } from './events';

export type Scope = Backend.Scope;
export const SCOPES: readonly Scope[] = ['read', 'record', 'write', 'delete'];
export type Reach = Backend.Reach;
export type ConsumerKind = Backend.ConsumerKind;
export type PauseReason = Backend.PauseReason;

export type ApiFailure = Backend.ApiFailure;
export type UndoToken = Backend.UndoToken;
export type ApiState = Backend.ApiState;
export type ConsumerRef = Backend.ConsumerRef;
export type PairingWindow = Backend.PairingWindow;
export type Doors = Backend.Doors;
export type Destination = Backend.Destination;
export type ConnectionEvidence = Backend.ConnectionEvidence;
export type Consumer = Backend.Consumer;
export type PendingApproval = Backend.PendingApproval;
export type DoorEvent = Backend.DoorEvent;
export type IntegrationsSnapshot = Backend.IntegrationsSnapshot;
export type AuditRow = Backend.AuditRow;
export type PairingSummary = Backend.PairingSummary;
export type DestinationTest = Backend.DestinationTest;
export type DetectedClient = Backend.DetectedClient;
export type McpGrant = Backend.McpGrant;

// The gateway's address on this computer, shown to the user and opened in the browser, never fetched by the page
// (the content-security policy does not admit it).
export const gateway_origin = (port: number) => `http://127.0.0.1:${port}`;

// The one app-wide credential of the command-line client on this computer.
export const FIRST_PARTY_CONSUMER = 'first-party';

// ---- the API and the doors

export const get_integrations_snapshot = () => ask('get_integrations_snapshot');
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
  ask('create_app_key', { name, scopes, reach, expiresInDays });

// ---- webhook destinations

export const decide_destination = (consumerId: string, host: string, allow: boolean) =>
  invoke<Destination>('decide_destination', { consumerId, host, allow });
export const test_destination = (consumerId: string, host: string) =>
  ask('test_destination', { consumerId, host });

// ---- pairing and the audit

export const open_pairing_window = (minutes: number) => invoke<PairingWindow>('open_pairing_window', { minutes });
export const close_pairing_window = () => invoke<Doors>('close_pairing_window');
export const list_pending_pairings = () => ask('list_pending_pairings');
export const approve_pairing = (pairingId: string, scopes: string[]) =>
  invoke<null>('approve_pairing', { pairingId, scopes });
export const deny_pairing = (pairingId: string) => invoke<null>('deny_pairing', { pairingId });
export const list_audit_recent = (limit: number) => ask('list_audit_recent', { limit });

// ---- AI clients on this computer

export const mcp_detect_clients = () => ask('mcp_detect_clients');
export const mcp_install = (clientId: string, grant: McpGrant) => invoke<null>('mcp_install', { clientId, grant });
export const mcp_client_grant = (clientId: string) => ask('mcp_client_grant', { clientId });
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
