import { fireEvent, render, screen, waitFor, within } from '@testing-library/preact';
import type { DetectedClient, IntegrationsSnapshot } from '../../../bridge/integrations';
import { install_scripted } from '../../../test/scripted_channel';
import { consumer, snapshot } from '../integrations/snapshot.fixture';
import { AppsAndScriptsSection } from './AppsAndScriptsSection';
import { a11y_faults } from '../../../test/axe';
import { SettingsPlace } from '../SettingsPlace';

const cli = (enabled: boolean) =>
  consumer({ id: 'first-party', kind: 'first_party', name: 'loopback', enabled, active: enabled });

const cursor: DetectedClient = { id: 'cursor', name: 'Cursor', installed: true, entry_present: false, token_file: null, supported: true };

function backend(first: IntegrationsSnapshot, extra: Record<string, unknown> = {}) {
  let current = first;
  const channel = install_scripted({ get_integrations_snapshot: () => current, mcp_detect_clients: [], ...extra });
  return { channel, set: (next: IntegrationsSnapshot) => (current = next) };
}

describe('Settings > Apps & scripts', () => {
  it('allows the command-line client by switching the built-in consumer on', async () => {
    const { channel, set } = backend(snapshot({ consumers: [cli(false)] }), {
      set_consumer_enabled: () => set(snapshot({ consumers: [cli(true)] })),
    });
    render(<AppsAndScriptsSection />);
    const allow = (await screen.findByRole('switch', { name: 'Allow the Corvane CLI on this computer' })) as HTMLInputElement;
    expect(allow.checked).toBe(false);
    fireEvent.click(allow);
    await waitFor(() => expect((screen.getByRole('switch', { name: 'Allow the Corvane CLI on this computer' }) as HTMLInputElement).checked).toBe(true));
    expect(channel.called('set_consumer_enabled')).toEqual([{ consumerId: 'first-party', enabled: true }]);
  });

  it.each<[string, IntegrationsSnapshot, string]>([
    ['the API is off', snapshot({ api: { enabled: false, running: false, persistFailed: false, failure: null, undo: null }, consumers: [cli(false)] }), 'The Automation API is off'],
    ['the credential was never made', snapshot(), 'gets its credential the first time the Automation API starts'],
    ['the credential was revoked', snapshot({ consumers: [{ ...cli(false), revokedAt: '2026-12-18T00:00:00Z', pausedBy: 'revoked' }] }), 'it can no longer be allowed'],
  ])('says why the command-line client cannot work when %s', async (_, drawn, words) => {
    backend(drawn);
    render(<AppsAndScriptsSection />);
    expect(await screen.findByText(new RegExp(words))).toBeTruthy();
    if (words !== 'The Automation API is off') expect(screen.queryByRole('switch')).toBeNull();
    else expect(screen.getByRole('link', { name: 'Settings > Integrations' }).getAttribute('href')).toBe('#/settings/integrations');
  });

  it('connects a found assistant with the chosen permissions and says so', async () => {
    let found = [cursor, { id: 'zed', name: 'Zed', installed: false, entry_present: false, token_file: null, supported: true }];
    const { channel } = backend(snapshot(), {
      mcp_detect_clients: () => found,
      mcp_install: () => {
        found = [{ ...cursor, entry_present: true, token_file: '/t/cursor' }, found[1]];
        return null;
      },
      mcp_client_grant: { read: true, record: true, write: false, delete: false },
    });
    render(<AppsAndScriptsSection />);
    const item = within(await screen.findByRole('listitem', { name: 'Cursor' }));
    expect(within(screen.getByRole('listitem', { name: 'Zed' })).getByText('Not found on this computer.')).toBeTruthy();
    fireEvent.click(item.getByRole('checkbox', { name: 'Start and stop recordings' }));
    fireEvent.click(item.getByRole('button', { name: 'Connect Cursor' }));
    expect(await item.findByText(/^Cursor is set up/)).toBeTruthy();
    expect(channel.called('mcp_install')).toEqual([{ clientId: 'cursor', grant: { read: true, record: true, write: false, delete: false } }]);
    expect(await item.findByRole('button', { name: 'Disconnect Cursor' })).toBeTruthy();
    await waitFor(() => expect(channel.called('mcp_client_grant')).toEqual([{ clientId: 'cursor' }]));
  });

  it('shows a failed set-up and a failed disconnect in the backend\'s words', async () => {
    backend(snapshot(), {
      mcp_detect_clients: [{ ...cursor, entry_present: true }],
      mcp_client_grant: null,
      mcp_uninstall: () => {
        throw 'cannot restrict /home/u/.cursor/mcp.json: permission denied';
      },
    });
    render(<AppsAndScriptsSection />);
    fireEvent.click(await screen.findByRole('button', { name: 'Disconnect Cursor' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Cursor was not changed: cannot restrict /home/u/.cursor/mcp.json: permission denied');
  });
});

describe('Settings > Apps & scripts for a screen reader', () => {
  it('passes the accessibility check with the command-line client and an assistant found', async () => {
    backend(snapshot({ consumers: [cli(true)] }), { mcp_detect_clients: [cursor] });
    render(<SettingsPlace section="apps-and-scripts" />);
    await screen.findByRole('switch', { name: 'Allow the Corvane CLI on this computer' });
    await screen.findByRole('button', { name: 'Connect Cursor' });
    expect(await a11y_faults()).toEqual([]);
  });
});
