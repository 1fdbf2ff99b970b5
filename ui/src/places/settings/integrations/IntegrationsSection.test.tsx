import { fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import type { Consumer, IntegrationsSnapshot } from '../../../bridge/integrations';
import { install_scripted } from '../../../test/scripted_channel';
import { IntegrationsSection } from './IntegrationsSection';
import { RETRY_MS } from './use_snapshot';
import { consumer, doors, snapshot } from './snapshot.fixture';
import { a11y_faults } from '../../../test/axe';
import { SettingsPlace } from '../SettingsPlace';

// A backend whose snapshot a test changes; every other command answers null unless the test says otherwise.
function backend(first: IntegrationsSnapshot, extra: Record<string, unknown> = {}) {
  let current = first;
  const channel = install_scripted({
    get_integrations_snapshot: () => current,
    list_audit_recent: [],
    list_pending_pairings: [],
    ...extra,
  });
  return { channel, set: (next: IntegrationsSnapshot) => (current = next) };
}

const refused = (code: string, message: string) => () => {
  throw { code, message, retryable: false };
};

function row(name: string) {
  return within(screen.getByRole('listitem', { name }));
}

describe('Settings > Integrations', () => {
  it.each<[string, Partial<Consumer>, string]>([
    ['working', {}, 'On'],
    ['switched off', { enabled: false, active: false }, 'Off'],
    ['paused by the API switch', { pausedBy: 'api_off', active: false, evidence: { state: 'paused', reason: 'api_off' } }, 'Paused: the Automation API is off'],
    ['paused by the closed local network', { reach: 'network', pausedBy: 'lan_off', active: false }, 'Paused: the local network door is closed'],
    ['paused by stopped webhooks', { pausedBy: 'webhooks_off', active: false, eventSubscriptions: ['meeting.created'] }, 'Paused: webhooks are off'],
    ['paused by a gateway that does not serve', { pausedBy: 'engine_down', active: false }, 'Paused: the Automation API is not serving'],
    ['expired', { pausedBy: 'expired', active: false, expiresAt: '2026-12-01T00:00:00+00:00' }, 'Expired'],
    ['revoked', { pausedBy: 'revoked', active: false, revokedAt: '2026-12-17T10:00:00+00:00' }, 'Revoked'],
  ])('draws a consumer that is %s', async (_, over, words) => {
    backend(snapshot({ consumers: [consumer(over)] }));
    render(<IntegrationsSection />);
    const item = await screen.findByRole('listitem', { name: 'Nightly export' });
    expect(item.querySelector('.consumer-state')!.textContent).toBe(words);
    const revoked = over.revokedAt !== undefined;
    // A revoked consumer can no longer be switched, changed or revoked; a revoked key can be deleted.
    expect(within(item).queryByRole('switch', { name: 'Nightly export on' }) === null).toBe(revoked);
    expect(within(item).queryByRole('button', { name: 'Delete Nightly export' }) !== null).toBe(revoked);
    if (!revoked) expect((within(item).getByRole('switch') as HTMLInputElement).checked).toBe(over.enabled ?? true);
  });

  it('draws each consumer kind with its evidence and reach', async () => {
    backend(
      snapshot({
        consumers: [
          consumer({ id: 'first-party', kind: 'first_party', name: 'loopback', lastUsedAt: '2026-12-17T11:00:00+00:00', evidence: { state: 'verified', at: '2026-12-17T11:00:00+00:00', via: 'http' } }),
          consumer({ id: 'mcp-mcp:cursor', kind: 'assistant', name: 'mcp:cursor', evidence: { state: 'configured', at: '2026-12-17T09:00:00+00:00' } }),
          consumer({ id: 'dev-1', kind: 'device', name: 'Tablet', reach: 'network', peerIp: '192.168.1.20' }),
        ],
      }),
    );
    render(<IntegrationsSection />);
    expect((await screen.findByRole('listitem', { name: 'loopback' })).textContent).toContain('Corvane CLI on this computer');
    expect(row('loopback').getByText(/^Last used/)).toBeTruthy();
    expect(row('mcp:cursor').getByText(/^Set up .*not used yet/)).toBeTruthy();
    expect(row('Tablet').getByText(/this computer and the local network; paired from 192\.168\.1\.20/)).toBeTruthy();
  });

  it.each<[string, Parameters<typeof doors>[0], string[]]>([
    ['all closed', {}, ['Off. Closed now.', 'Closed now.']],
    [
      'the local network listening and open for a device, webhooks open for a key',
      {
        lan: { enabled: true, bound: true, open: true, holders: [{ id: 'dev-1', name: 'Tablet', kind: 'device' }] },
        webhooks: { enabled: true, open: true, holders: [{ id: 'key-1', name: 'Nightly export', kind: 'key' }] },
      },
      ['Listening on port 8421 (HTTPS). Open now for Tablet.', 'Open now for Nightly export.'],
    ],
    ['the local network on but not bound, webhooks closed by hand', { lan: { enabled: true, manualOff: true }, webhooks: { enabled: true, manualOff: true } }, ['Not listening. Closed now.', 'Closed now.']],
  ])('draws the doors: %s', async (_, over, [lan_words, webhook_words]) => {
    const drawn = doors(over);
    backend(snapshot({ doors: drawn }));
    const { container } = render(<IntegrationsSection />);
    await screen.findByRole('switch', { name: 'Allow devices on the local network' });
    const door = (name: string) => container.querySelector(`[data-door="${name}"]`)!;
    expect(door('lan').querySelector('p')!.textContent).toBe(lan_words);
    expect(door('webhooks').querySelector('p')!.textContent).toBe(webhook_words);
    const checked = (name: string) => (screen.getByRole('switch', { name }) as HTMLInputElement).checked;
    expect(checked('Allow devices on the local network')).toBe(drawn.lan.enabled);
    expect(checked('Close the local network door now')).toBe(drawn.lan.manualOff);
    expect(checked('Send webhooks')).toBe(drawn.webhooks.enabled);
    expect(checked('Stop webhook deliveries now')).toBe(drawn.webhooks.manualOff);
    expect(checked('Open corvanezyle: links')).toBe(false);
  });

  it('switches the doors through their commands and shows a refused target in words', async () => {
    const { channel } = backend(snapshot({ doors: doors({ webhooks: { localTargets: ['127.0.0.1:5678'] } }) }), {
      set_door_off: null,
      set_deeplink_enabled: null,
      set_webhook_local_targets: refused('target_never_allowed', 'Link-local and metadata addresses can never be allowed.'),
    });
    render(<IntegrationsSection />);
    fireEvent.click(await screen.findByRole('switch', { name: 'Close the local network door now' }));
    await waitFor(() => expect(channel.called('set_door_off')).toEqual([{ door: 'lan', off: true }]));
    fireEvent.click(screen.getByRole('switch', { name: 'Open corvanezyle: links' }));
    await waitFor(() => expect(channel.called('set_deeplink_enabled')).toEqual([{ enabled: true }]));
    fireEvent.input(screen.getByLabelText(/Local target/), { target: { value: '169.254.169.254:80' } });
    fireEvent.click(screen.getByRole('button', { name: 'Allow target' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Link-local and metadata addresses can never be allowed.');
    expect(channel.called('set_webhook_local_targets')).toEqual([{ targets: ['127.0.0.1:5678', '169.254.169.254:80'] }]);
  });

  it('switches the API on, offers the undo while it lasts, and undoes it', async () => {
    const off = snapshot({ api: { enabled: false, running: false, persistFailed: false, failure: null, undo: null } });
    const undo = { token: 'u-1', expiresAt: new Date(Date.now() + 8000).toISOString() };
    const on = snapshot({ api: { enabled: true, running: true, persistFailed: false, failure: null, undo } });
    const { channel, set } = backend(off, {
      set_api_enabled: () => set(on),
      undo_integrations_change: () => set(off),
    });
    render(<IntegrationsSection />);
    expect((await screen.findByText(/^Off: no app/)).textContent).toBe('Off: no app or script can reach Corvane');
    fireEvent.click(screen.getByRole('switch', { name: 'Automation API' }));
    expect(await screen.findByText('On: serving at http://127.0.0.1:8420')).toBeTruthy();
    expect(channel.called('set_api_enabled')).toEqual([{ enabled: true }]);
    fireEvent.click(screen.getByRole('button', { name: 'Undo' }));
    expect(await screen.findByText('Off: no app or script can reach Corvane')).toBeTruthy();
    expect(channel.called('undo_integrations_change')).toEqual([{ undoToken: 'u-1' }]);
    expect(screen.queryByRole('button', { name: 'Undo' })).toBeNull();
  });

  it('offers no undo once it has expired, and retries a failed start', async () => {
    const failed = snapshot({
      api: {
        enabled: true,
        running: false,
        persistFailed: false,
        failure: { code: 'port_in_use', message: 'port 8420 is in use', retryable: true },
        undo: { token: 'old', expiresAt: '2026-01-01T00:00:00Z' },
      },
    });
    const { channel } = backend(failed, { restart_integrations_engine: failed.api });
    render(<IntegrationsSection />);
    expect(await screen.findByText('Not serving: port 8420 is in use')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Undo' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await waitFor(() => expect(channel.called('restart_integrations_engine')).toHaveLength(1));
  });

  it('opens the OpenAPI document in the browser, never in the window', async () => {
    const { channel } = backend(snapshot(), { open_external_url: null });
    render(<IntegrationsSection />);
    const link = await screen.findByRole('link', { name: 'the OpenAPI document' });
    const click = new MouseEvent('click', { bubbles: true, cancelable: true });
    link.dispatchEvent(click);
    expect(click.defaultPrevented).toBe(true);
    await waitFor(() => expect(channel.called('open_external_url')).toEqual([{ url: 'http://127.0.0.1:8420/openapi.json' }]));
  });

  it('shows a new key once, then only its consumer', async () => {
    const made = consumer({ id: 'key-2', name: 'Exporter' });
    const { channel, set } = backend(snapshot(), {
      create_app_key: () => {
        set(snapshot({ consumers: [made] }));
        return { consumer: made, secret: 'czk_secret_once' };
      },
    });
    render(<IntegrationsSection />);
    fireEvent.input(await screen.findByLabelText('Name'), { target: { value: 'Exporter' } });
    fireEvent.change(screen.getByLabelText('Reach'), { target: { value: 'computer' } });
    fireEvent.input(screen.getByLabelText(/Expires after/), { target: { value: '30' } });
    fireEvent.click(screen.getByRole('button', { name: 'Create key' }));
    expect(((await screen.findByLabelText('The new key')) as HTMLInputElement).value).toBe('czk_secret_once');
    expect(channel.called('create_app_key')).toEqual([{ name: 'Exporter', scopes: ['read'], reach: 'computer', expiresInDays: 30 }]);
    expect(await screen.findByRole('listitem', { name: 'Exporter' })).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Done' }));
    expect(screen.queryByLabelText('The new key')).toBeNull();
    expect(document.body.textContent).not.toContain('czk_secret_once');
  });

  it('shows a refused key in the backend\'s words', async () => {
    backend(snapshot(), { create_app_key: refused('name_required', 'Give the key a name so you recognise it later.') });
    render(<IntegrationsSection />);
    fireEvent.click(await screen.findByRole('button', { name: 'Create key' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Give the key a name so you recognise it later.');
  });

  it('revokes only after the final warning', async () => {
    const { channel, set } = backend(snapshot({ consumers: [consumer()] }), {
      revoke_consumer: () => set(snapshot({ consumers: [consumer({ pausedBy: 'revoked', active: false, revokedAt: '2026-12-18T00:00:00Z' })] })),
    });
    render(<IntegrationsSection />);
    fireEvent.click(await screen.findByRole('button', { name: 'Revoke Nightly export…' }));
    expect(channel.called('revoke_consumer')).toEqual([]);
    expect(screen.getByRole('alertdialog').textContent).toContain('Revoking is final');
    fireEvent.click(screen.getByRole('button', { name: 'Revoke for good' }));
    await waitFor(() => expect(row('Nightly export').getByText('Revoked')).toBeTruthy());
    expect(channel.called('revoke_consumer')).toEqual([{ consumerId: 'key-1' }]);
  });

  // The command-line client's credential is "loopback" in the data; the question names it as the list does.
  it.each<[string, Partial<Consumer>, string]>([
    ['a key', {}, 'Nightly export will be able to start and stop recordings.'],
    ["the command-line client's credential", { id: 'first-party', kind: 'first_party', name: 'loopback' }, 'Corvane CLI on this computer will be able to start and stop recordings.'],
  ])('asks before it adds a permission to %s, and sends the confirmation only then', async (_, over, sentence) => {
    const listed = consumer(over);
    const { channel } = backend(snapshot({ consumers: [listed] }), {
      update_key_grants: (args: Record<string, unknown>) => {
        if (!args.widenConsent) throw { code: 'scope_widen_refused', message: 'adding a permission needs your explicit confirmation', retryable: false };
        return consumer({ ...over, scopes: ['read', 'record'] });
      },
    });
    render(<IntegrationsSection />);
    await screen.findByRole('listitem', { name: listed.name });
    fireEvent.click(row(listed.name).getByRole('checkbox', { name: /Start and stop recordings/ }));
    fireEvent.click(await screen.findByRole('button', { name: 'Save permissions' }));
    // The permission in the words beside its box, as a sentence, not the refusal's text and the permission's id.
    expect(within(await screen.findByRole('alertdialog', { name: 'Confirm the added permission' })).getByText(/will be able/).textContent).toBe(
      sentence,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Give the permission' }));
    await waitFor(() =>
      expect(channel.called('update_key_grants')).toEqual([
        { consumerId: listed.id, scopes: ['read', 'record'], widenConsent: false },
        { consumerId: listed.id, scopes: ['read', 'record'], widenConsent: true },
      ]),
    );
  });

  it('decides a waiting webhook destination and reports a test delivery', async () => {
    const pending = { host: 'http://127.0.0.1:5678', state: 'pending' as const, decidedAt: null, subscriptions: 1 };
    const waiting = snapshot({
      consumers: [consumer({ destinations: [pending], eventSubscriptions: ['meeting.created'] })],
      approvals: [{ id: 'key-1:http://127.0.0.1:5678', kind: 'webhook', consumerId: 'key-1', who: 'Nightly export', what: 'http://127.0.0.1:5678', requestedScopes: [], peerIp: null, createdAt: '2026-12-18T00:00:00Z', expiresAt: null }],
    });
    const approved = snapshot({ consumers: [consumer({ destinations: [{ ...pending, state: 'approved' }], eventSubscriptions: ['meeting.created'] })] });
    const { channel, set } = backend(waiting, {
      decide_destination: () => set(approved),
      test_destination: { ok: false, status: 500, message: 'the receiver answered 500' },
    });
    render(<IntegrationsSection />);
    const waiting_panel = within(await screen.findByRole('region', { name: 'Waiting for you' }));
    fireEvent.click(waiting_panel.getByRole('button', { name: 'Approve http://127.0.0.1:5678' }));
    await waitFor(() => expect(screen.queryByRole('region', { name: 'Waiting for you' })).toBeNull());
    expect(channel.called('decide_destination')).toEqual([{ consumerId: 'key-1', host: 'http://127.0.0.1:5678', allow: true }]);
    fireEvent.click(screen.getByRole('button', { name: 'Send a test to http://127.0.0.1:5678' }));
    expect(await screen.findByText('Test not delivered (HTTP 500): the receiver answered 500')).toBeTruthy();
    expect(channel.called('test_destination')).toEqual([{ consumerId: 'key-1', host: 'http://127.0.0.1:5678' }]);
  });

  it.each([
    ['30d', '"30d" is not a number: enter a whole number from 1 to 3650, in digits.'],
    ['1 week', '"1 week" is not a number: enter a whole number from 1 to 3650, in digits.'],
    ['0', '0 is out of range: enter a whole number from 1 to 3650.'],
  ])('refuses a key lifetime of %o in words beside the field and creates nothing', async (typed, words) => {
    const { channel } = backend(snapshot(), { create_app_key: () => ({ consumer: consumer(), secret: 's' }) });
    render(<IntegrationsSection />);
    fireEvent.input(await screen.findByLabelText('Name'), { target: { value: 'Exporter' } });
    const lifetime = screen.getByLabelText(/Expires after/);
    fireEvent.input(lifetime, { target: { value: typed } });
    fireEvent.click(screen.getByRole('button', { name: 'Create key' }));
    expect(document.getElementById(lifetime.getAttribute('aria-describedby')!)!.textContent).toBe(words);
    expect(lifetime.getAttribute('aria-invalid')).toBe('true');
    await new Promise((r) => setTimeout(r, 20));
    expect(channel.called('create_app_key')).toEqual([]);
  });

  it('creates a key that never expires when its lifetime is emptied', async () => {
    const { channel } = backend(snapshot(), { create_app_key: () => ({ consumer: consumer(), secret: 's' }) });
    render(<IntegrationsSection />);
    fireEvent.input(await screen.findByLabelText('Name'), { target: { value: 'Exporter' } });
    fireEvent.input(screen.getByLabelText(/Expires after/), { target: { value: '7' } });
    fireEvent.input(screen.getByLabelText(/Expires after/), { target: { value: ' ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Create key' }));
    await waitFor(() => expect(channel.called('create_app_key')).toEqual([{ name: 'Exporter', scopes: ['read'], reach: 'computer', expiresInDays: null }]));
  });

  it.each([
    ['90', '90 is out of range: enter a whole number from 1 to 60.'],
    ['', 'Pairing window (minutes, 1 to 60) is empty: enter a number.'],
  ])('refuses a pairing window of %o minutes in words and opens nothing', async (typed, words) => {
    const { channel } = backend(snapshot({ doors: doors({ lan: { enabled: true, certFingerprintSha256: 'AB:CD' } }) }), { open_pairing_window: null });
    render(<IntegrationsSection />);
    fireEvent.input(await screen.findByLabelText('Pairing window (minutes, 1 to 60)'), { target: { value: typed } });
    fireEvent.click(screen.getByRole('button', { name: 'Open the pairing window' }));
    expect(await screen.findByText(words)).toBeTruthy();
    expect(channel.called('open_pairing_window')).toEqual([]);
  });

  it('follows the pairing requests while the window is open and approves one with what it asked for', async () => {
    const open = snapshot({ doors: doors({ lan: { enabled: true, certFingerprintSha256: 'AB:CD', pairingWindow: { code: null, expiresAt: '2026-12-18T12:05:00Z', host: null } } }) });
    const request = { id: 'p-7', client_name: 'Tablet', requested_scopes: ['read'], status: 'pending', created_at: '2026-12-18T12:00:00Z', peer_ip: '192.168.1.20' };
    let pending: unknown[] = [];
    const { channel, set } = backend(snapshot({ doors: doors({ lan: { enabled: true, certFingerprintSha256: 'AB:CD' } }) }), {
      open_pairing_window: () => set(open),
      list_pending_pairings: () => pending,
      approve_pairing: () => (pending = []),
    });
    render(<IntegrationsSection />);
    expect((await screen.findByText('AB:CD')).className).toBe('fingerprint');
    fireEvent.click(screen.getByRole('button', { name: 'Open the pairing window' }));
    expect(await screen.findByText('No device has asked yet.')).toBeTruthy();
    expect(channel.called('open_pairing_window')).toEqual([{ minutes: 5 }]);
    pending = [request];
    channel.emit('pairing-request', { pairing_id: 'p-7', client_name: 'Tablet', requested_scopes: ['read'], peer_ip: '192.168.1.20' });
    fireEvent.click(await screen.findByRole('button', { name: 'Approve Tablet' }));
    await waitFor(() => expect(screen.queryByRole('button', { name: 'Approve Tablet' })).toBeNull());
    expect(channel.called('approve_pairing')).toEqual([{ pairingId: 'p-7', scopes: ['read'] }]);
  });

  it('reads the snapshot again on the backend\'s events and says when it cannot', async () => {
    const { channel, set } = backend(snapshot());
    render(<IntegrationsSection />);
    expect(await screen.findByText('No app, key or device has a credential yet.')).toBeTruthy();
    set(snapshot({ consumers: [consumer()] }));
    channel.emit('integrations-consumers-changed');
    expect(await screen.findByRole('listitem', { name: 'Nightly export' })).toBeTruthy();
    channel.answer('get_integrations_snapshot', refused('db', 'the app database is not available yet'));
    channel.emit('integrations-doors-changed', { loopback: true, lan: false, webhooks: false });
    expect((await screen.findByRole('alert')).textContent).toBe('The integrations could not be read: the app database is not available yet');
    // The last snapshot stays drawn.
    expect(screen.getByRole('listitem', { name: 'Nightly export' })).toBeTruthy();
  });

  it('reads again after a retryable failure, as when the database is not ready yet at start-up', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      const { channel } = backend(snapshot());
      channel.answer('get_integrations_snapshot', () => {
        throw { code: 'db', message: 'the app database is not available yet', retryable: true };
      });
      render(<IntegrationsSection />);
      expect((await screen.findByRole('alert')).textContent).toBe('The integrations could not be read: the app database is not available yet');
      channel.answer('get_integrations_snapshot', snapshot({ consumers: [consumer()] }));
      vi.advanceTimersByTime(RETRY_MS);
      expect(await screen.findByRole('listitem', { name: 'Nightly export' })).toBeTruthy();
      expect(screen.queryByRole('alert')).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('Settings > Integrations for a screen reader', () => {
  it('passes the accessibility check with consumers of every kind and the pairing window open', async () => {
    backend(
      snapshot({
        doors: doors({ lan: { enabled: true, certFingerprintSha256: 'AB:CD', pairingWindow: { code: '123456', expiresAt: '2026-12-18T12:05:00Z', host: null } } }),
        consumers: [
          consumer(),
          consumer({ id: 'dev-1', kind: 'device', name: 'Tablet', reach: 'network', peerIp: '192.168.1.20' }),
          consumer({ id: 'k2', name: 'Old key', pausedBy: 'revoked', active: false, revokedAt: '2026-12-17T10:00:00+00:00' }),
        ],
      }),
      {
        list_pending_pairings: [{ id: 'p-7', client_name: 'Phone', requested_scopes: ['read'], status: 'pending', created_at: '2026-12-18T12:00:00Z', peer_ip: '192.168.1.21' }],
      },
    );
    render(<SettingsPlace section="integrations" />);
    await screen.findByRole('listitem', { name: 'Tablet' });
    await screen.findByRole('button', { name: 'Approve Phone' });
    expect(await a11y_faults()).toEqual([]);
  });
});
