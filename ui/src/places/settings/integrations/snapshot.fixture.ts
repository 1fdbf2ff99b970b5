// Integrations records in the form the backend writes them, for the component tests: a snapshot of an API that
// runs with nothing open beyond this computer, and consumers that a test changes member by member.
import type { Consumer, Doors, IntegrationsSnapshot } from '../../../bridge/integrations';

export function consumer(over: Partial<Consumer> = {}): Consumer {
  return {
    id: 'key-1',
    kind: 'key',
    name: 'Nightly export',
    peerIp: null,
    scopes: ['read'],
    reach: 'computer',
    enabled: true,
    pausedBy: null,
    active: true,
    createdAt: '2026-12-17T09:00:00+00:00',
    expiresAt: null,
    lastUsedAt: null,
    revokedAt: null,
    eventSubscriptions: [],
    destinations: [],
    evidence: { state: 'not_configured' },
    clientConfig: null,
    ...over,
  };
}

export function doors(over: { lan?: Partial<Doors['lan']>; webhooks?: Partial<Doors['webhooks']>; deeplinks?: Partial<Doors['deeplinks']> } = {}): Doors {
  return {
    loopback: { port: 8420, open: true, holders: [] },
    webhooks: { enabled: false, manualOff: false, open: false, holders: [], localTargets: [], ...over.webhooks },
    lan: {
      enabled: false,
      bound: false,
      manualOff: false,
      open: false,
      holders: [],
      tlsPort: 8421,
      certFingerprintSha256: null,
      pairingWindow: null,
      ...over.lan,
    },
    deeplinks: { enabled: false, ...over.deeplinks },
  };
}

export function snapshot(over: Partial<IntegrationsSnapshot> = {}): IntegrationsSnapshot {
  return {
    api: { enabled: true, running: true, persistFailed: false, failure: null, undo: null },
    doors: doors(),
    consumers: [],
    approvals: [],
    history: [],
    generation: 1,
    ...over,
  };
}
