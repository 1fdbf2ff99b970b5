// A new app key for a script: a name, its permissions, its reach and an optional lifetime. The secret is shown
// once, here, with a copy button; Corvane keeps only its hash.
import { useState } from 'preact/hooks';
import { SCOPES, create_app_key, type Reach, type Scope } from '../../../bridge/integrations';
import { NumberField, number_or_refusal } from '../../../components/NumberField';
import { ErrorLine, Panel, useAction } from './controls';
import { SCOPE_WORDS } from './words';

// The backend keeps an app key for at most ten years.
const LIFETIME = { whole: true, min: 1, max: 3650 };

export function NewKeyPanel({ refresh }: { refresh: () => Promise<void> }) {
  const action = useAction(refresh);
  const [name, set_name] = useState('');
  const [scopes, set_scopes] = useState<Scope[]>(['read']);
  const [reach, set_reach] = useState<Reach>('computer');
  const [days, set_days] = useState('');
  const [secret, set_secret] = useState<string | null>(null);
  const [copied, set_copied] = useState<string | null>(null);

  const create = () => {
    // A lifetime that cannot be read is refused beside its field; nothing is created.
    const lifetime = number_or_refusal(days, LIFETIME, 'The lifetime');
    if ('refused' in lifetime) return;
    return action.run(async () => {
      const made = await create_app_key(name, SCOPES.filter((s) => scopes.includes(s)), reach, lifetime.value);
      set_secret(made.secret);
      set_name('');
    });
  };
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(secret ?? '');
      set_copied('Copied');
    } catch (e) {
      set_copied(`The key could not be copied: ${e instanceof Error ? e.message : String(e)}`);
    }
  };
  return (
    <Panel title="New key for a script">
      {secret ? (
        <div class="secret" role="status">
          <p>This is the only time the key is shown. Keep it where your script reads it.</p>
          <p>Like every new credential it starts switched off: switch it on under Apps, keys and devices.</p>
          <input readOnly aria-label="The new key" value={secret} />
          <button type="button" class="secondary" onClick={() => void copy()}>
            Copy
          </button>
          <button type="button" class="primary" onClick={() => { set_secret(null); set_copied(null); }}>
            Done
          </button>
          {copied && <p>{copied}</p>}
        </div>
      ) : (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            void create();
          }}
        >
          <label>
            Name <input value={name} onInput={(e) => set_name((e.currentTarget as HTMLInputElement).value)} />
          </label>
          <fieldset>
            <legend>Permissions</legend>
            {SCOPES.map((s) => (
              <label key={s}>
                <input
                  type="checkbox"
                  checked={scopes.includes(s)}
                  onChange={(e) => {
                    const on = (e.currentTarget as HTMLInputElement).checked;
                    set_scopes((now) => (on ? [...now, s] : now.filter((x) => x !== s)));
                  }}
                />
                {SCOPE_WORDS[s]} ({s})
              </label>
            ))}
          </fieldset>
          <label>
            Reach{' '}
            <select value={reach} onChange={(e) => set_reach((e.currentTarget as HTMLSelectElement).value as Reach)}>
              <option value="computer">This computer only</option>
              <option value="network">Also the local network</option>
            </select>
          </label>
          <NumberField label="Expires after (days, 1 to 3650; empty for never)" text={days} onText={set_days} rules={LIFETIME} />
          <button type="submit" class="primary" disabled={action.busy}>
            Create key
          </button>
        </form>
      )}
      <ErrorLine text={action.error} />
    </Panel>
  );
}
