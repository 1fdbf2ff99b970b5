// Settings > Shortcut: the global key (saved, registered with the desktop, whose answer is shown as it comes:
// a portal that asks the user, or no shortcut service on this desktop) and the recording pill with its capture
// status.
import { useState } from 'preact/hooks';
import {
  get_default_shortcut,
  get_global_shortcut_config,
  get_pill_capture_status,
  get_pill_enabled,
  is_shortcut_registered,
  register_global_shortcut,
  save_global_shortcut_config,
  set_pill_enabled,
  unregister_global_shortcut,
} from '../../../bridge/settings';
import { shown_keys } from '../../../components/format';
import { Action, Group, OutcomeText, RecordForm, SavedCheck, Shown, useOutcome, useRead, useUnsaved, type FieldLabels } from './common';

const SHORTCUT_LABELS: FieldLabels = {
  enabled: 'Register the shortcut when the program starts',
  custom_shortcut: 'Shortcut keys',
  floating_button_position: "The floating button's place",
  vertical: 'Vertical place (such as top)',
  horizontal: 'Horizontal place (such as center)',
  pill_position_pt: "The pill's last position (points)",
  x: 'From the left (points)',
  y: 'From the top (points)',
  pill_enabled: 'The recording pill is shown (as kept with the shortcut)',
};

function Registration() {
  const [registered, again] = useRead(is_shortcut_registered, 'Whether the shortcut is registered');
  const [fallback] = useRead(get_default_shortcut, 'The default shortcut');
  const [text, setText] = useState('');
  const [outcome, attempt, busy] = useOutcome();
  const unsaved = useUnsaved('the shortcut to register');
  return (
    <Group title="Registration">
      <Shown read={registered}>{(yes) => <p role="status">The shortcut is {yes ? '' : 'not '}registered with the desktop.</p>}</Shown>
      <form
        aria-label="Register the shortcut"
        onSubmit={(e) => {
          e.preventDefault();
          const wanted = text.trim();
          void attempt(
            () => register_global_shortcut(wanted === '' ? undefined : wanted),
            'The shortcut was not registered',
            () => 'The desktop took the shortcut.',
          )
            .then((done) => done && unsaved.saved())
            .finally(again);
        }}
      >
        <label>
          Shortcut{' '}
          <input
            type="text"
            placeholder={fallback.kind === 'ready' ? shown_keys(fallback.value) : ''}
            value={text}
            onInput={unsaved.typed(setText)}
          />
        </label>{' '}
        <button type="submit" disabled={busy}>
          Register
        </button>
      </form>
      {fallback.kind === 'ready' && <p class="muted">Without a shortcut given, the saved one or {shown_keys(fallback.value)} is used.</p>}
      <Action label="Unregister" run={() => unregister_global_shortcut().finally(again)} failed="The shortcut was not unregistered" done={() => 'Unregistered.'} />
      <OutcomeText outcome={outcome} />
    </Group>
  );
}

function Pill() {
  const [enabled, , set] = useRead(get_pill_enabled, 'The pill');
  const [capture] = useRead(get_pill_capture_status, "The pill's capture status");
  const [outcome, attempt] = useOutcome();
  return (
    <Group title="Recording pill">
      <Shown read={enabled}>
        {(on) => (
          <SavedCheck
            on={on}
            label="Show the recording pill"
            onToggle={(next) =>
              void attempt(() => set_pill_enabled(next), 'The pill setting was not saved', () =>
                next ? 'The pill shows while recording.' : 'The pill stays hidden.',
              ).then((answer) => answer && set(next))
            }
          />
        )}
      </Shown>
      <OutcomeText outcome={outcome} />
      <Shown read={capture}>
        {(c) =>
          c.status === 'unsupported' ? (
            <p>Hiding the pill from screen capture is unsupported here: {c.reason}</p>
          ) : (
            <p>Capture status: {c.status}</p>
          )
        }
      </Shown>
    </Group>
  );
}

export function ShortcutSection() {
  return (
    <>
      <RecordForm title="Shortcut settings" read={get_global_shortcut_config} save={save_global_shortcut_config} labels={SHORTCUT_LABELS} />
      <Registration />
      <Pill />
    </>
  );
}
