// A consumer's permissions as checkboxes, saved with `update_key_grants`. The backend refuses a change that
// adds a permission until the user confirms it ("scope_widen_refused"); the editor then asks once, naming the
// added permissions in the words beside their boxes, and sends the same change again with the confirmation.
import { useRef, useState } from 'preact/hooks';
import { CommandError, error_text } from '../../../bridge/channel';
import { SCOPES, update_key_grants, type Consumer, type Scope } from '../../../bridge/integrations';
import { Confirm, focusable_in } from '../../../components/Dialog';
import { ErrorLine } from './controls';
import { consumer_words, SCOPE_WORDS } from './words';

function code_of(error: unknown): string | null {
  const answer = error instanceof CommandError ? error.answer : null;
  const code = answer && typeof answer === 'object' ? (answer as { code?: unknown }).code : null;
  return typeof code === 'string' ? code : null;
}

// "Nightly export will be able to start and stop recordings and to delete meetings."
function added_sentence(name: string, added: readonly Scope[]): string {
  const phrases = added.map((s) => SCOPE_WORDS[s].charAt(0).toLowerCase() + SCOPE_WORDS[s].slice(1));
  const last = phrases.pop();
  return `${name} will be able to ${phrases.length ? `${phrases.join(', to ')} and to ${last}` : last}.`;
}

export function GrantEditor({ consumer, refresh }: { consumer: Consumer; refresh: () => Promise<void> }) {
  // The user's choice holds while the consumer's permissions stay those it was made from.
  const [edit, set_edit] = useState<{ base: string; chosen: Scope[] } | null>(null);
  const [asking, set_asking] = useState(false);
  const [error, set_error] = useState<string | null>(null);
  const [busy, set_busy] = useState(false);
  const fieldset = useRef<HTMLFieldSetElement>(null);
  const current = consumer.scopes.join(',');
  const chosen = edit && edit.base === current ? edit.chosen : consumer.scopes;

  const ordered = SCOPES.filter((s) => chosen.includes(s));
  const changed = ordered.join(',') !== SCOPES.filter((s) => consumer.scopes.includes(s)).join(',');
  const save = async (widenConsent: boolean) => {
    set_busy(true);
    set_error(null);
    try {
      await update_key_grants(consumer.id, { scopes: ordered, widenConsent });
      set_asking(false);
    } catch (e) {
      if (code_of(e) === 'scope_widen_refused' && !widenConsent) set_asking(true);
      else set_error(error_text(e));
    } finally {
      set_busy(false);
      await refresh();
    }
  };
  const toggle = (scope: Scope, on: boolean) =>
    set_edit({ base: current, chosen: on ? [...chosen.filter((s) => s !== scope), scope] : chosen.filter((s) => s !== scope) });
  const locked = consumer.revokedAt !== null;
  return (
    <>
    <fieldset ref={fieldset} class="grants" disabled={locked || busy}>
      <legend>Permissions of {consumer.name}</legend>
      {SCOPES.map((scope) => (
        <label key={scope}>
          <input
            type="checkbox"
            checked={chosen.includes(scope)}
            disabled={scope === 'delete' && consumer.reach === 'network'}
            onChange={(e) => toggle(scope, (e.currentTarget as HTMLInputElement).checked)}
          />
          {SCOPE_WORDS[scope]} ({scope})
        </label>
      ))}
      {changed && (
        <button type="button" class="secondary" disabled={asking} onClick={() => void save(false)}>
          Save permissions
        </button>
      )}
      <ErrorLine text={error} />
    </fieldset>
      {asking && (
        <Confirm
          title="Confirm the added permission"
          act="Give the permission"
          keep="Keep it as it was"
          busy={busy}
          return_focus={() => (fieldset.current ? focusable_in(fieldset.current)[0] : null)}
          on_act={() => void save(true)}
          on_keep={() => {
            set_asking(false);
            set_edit(null);
          }}
        >
          <p>{added_sentence(consumer_words(consumer), SCOPES.filter((s) => chosen.includes(s) && !consumer.scopes.includes(s)))}</p>
        </Confirm>
      )}
    </>
  );
}
