// What every settings section is built from: a value read from a command with its failure shown in place
// (`useRead`), a button that runs a command and says what came of it (`Action`), a stored record shown field by
// field and saved back whole through its command as each field is done with (`RecordForm`), and facts shown as a
// list (`Facts`), and a form that holds typed changes until its Save button keeps them from being dropped by
// leaving unasked (`useUnsaved`).
import type { ComponentChildren } from 'preact';
import { useCallback, useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { hold_unsaved } from '../../../app/unsaved';
import { setting_changed } from '../../../app/usage';
import { error_text } from '../../../bridge/channel';
import type { Json } from '../../../bridge/settings';
import { NumberField, number_or_refusal, type NumberRules } from '../../../components/NumberField';
import { useLatest } from '../../../components/use_latest';
import { useNewest } from '../../../components/use_newest';

export type Read<T> = { kind: 'reading' } | { kind: 'ready'; value: T } | { kind: 'failed'; text: string };

// Reads once when the section opens; `again` reads afresh. A failure keeps the backend's words.
export function useRead<T>(read: () => Promise<T>, what: string): [Read<T>, () => Promise<void>, (v: T) => void] {
  const [state, setState] = useState<Read<T>>({ kind: 'reading' });
  // Callers pass `read` inline: the newest one is called, and the section reads once on opening.
  const read_now = useLatest(read);
  // A read overtaken by a newer one (an action read afresh twice), or by a value the section set itself, is
  // dropped.
  const newest = useNewest();
  const again = useCallback(async () => {
    await newest.run(
      read_now,
      (value) => setState({ kind: 'ready', value }),
      (error) => setState({ kind: 'failed', text: `${what} could not be read: ${error_text(error)}` }),
    );
  }, [read_now, what, newest]);
  useEffect(() => {
    void again();
  }, [again]);
  const put = useCallback(
    (value: T) => {
      newest.drop();
      setState({ kind: 'ready', value });
    },
    [newest],
  );
  return [state, again, put];
}

// A form whose typed changes wait for its Save button: `changed` on every edit (`typed` wraps a text box's
// setter so), `saved` once the save succeeded or the record was read afresh. While changed, leaving the place
// asks first, naming `words` ("the profile").
export interface Unsaved {
  changed: () => void;
  typed: (put: (text: string) => void) => (e: Event) => void;
  saved: () => void;
}

export function useUnsaved(words: string): Unsaved {
  const held = useRef(false);
  useEffect(() => hold_unsaved(() => (held.current ? words : null)), [words]);
  return useMemo(() => {
    const changed = () => void (held.current = true);
    return {
      changed,
      typed: (put) => (e) => {
        changed();
        put((e.target as HTMLInputElement).value);
      },
      saved: () => void (held.current = false),
    };
  }, []);
}

// The key a provider keeps in the backend, shown in its field. The save sends a key only when the person typed
// in the field or emptied it (an empty key clears the stored one); a key that could not be read, or has not
// answered yet, is left as stored by a save that changes something else.
export interface StoredKey {
  shown: string | null; // null while the read has not answered
  error: string | null;
  type: (text: string) => void;
  // What a save sends: `{ apiKey }` when the person changed the field, nothing otherwise.
  sent: () => { apiKey?: string };
  forget: () => void; // the stored key is gone (deleted): the field shows it empty, nothing typed
}

export function useStoredKey(provider: string, read: ((provider: string) => Promise<string | null>) | null): StoredKey {
  const [shown, setShown] = useState<string | null>(null);
  const [typed, setTyped] = useState(false);
  const [error, setError] = useState<string | null>(null);
  // The key is read again when the provider changes or reading becomes possible, not for each new `read`.
  const can_read = read !== null;
  const read_now = useLatest((p: string) => (read ? read(p) : Promise.resolve(null)));
  useEffect(() => {
    // An answer for a provider no longer chosen is dropped.
    setShown(null);
    setTyped(false);
    setError(null);
    if (!can_read) return;
    let current = true;
    read_now(provider).then(
      (k) => current && setShown(k ?? ''),
      (e) => {
        if (!current) return;
        setShown('');
        setError(`The saved key could not be read: ${error_text(e)}; it stays as stored unless you type a new one.`);
      },
    );
    return () => {
      current = false;
    };
  }, [provider, can_read, read_now]);
  return {
    shown,
    error,
    type: (text) => {
      setShown(text);
      setTyped(true);
    },
    sent: () => (typed ? { apiKey: shown ?? '' } : {}),
    forget: () => {
      setShown('');
      setTyped(false);
    },
  };
}

// A save button of a form that may hand a key to the desktop's keyring, which can stop to ask the person (to
// unlock it) before the save answers: while such a save waits, the button says what it waits for.
export function KeySaveButton({ label, saving, with_key }: { label: string; saving: boolean; with_key: boolean }) {
  return (
    <button type="submit" disabled={saving}>
      {saving ? (with_key ? 'Waiting for the desktop keyring… (answer its question if it asks)' : 'Saving…') : label}
    </button>
  );
}

export function ErrorText({ text }: { text: string | null | undefined }) {
  if (!text) return null;
  return (
    <p class="error" role="alert">
      {text}
    </p>
  );
}

export function StatusText({ text }: { text: string | null | undefined }) {
  if (!text) return null;
  return <p role="status">{text}</p>;
}

// A read value: its view once there, the reading note before, the failure in place of it.
export function Shown<T>({ read, children }: { read: Read<T>; children: (value: T) => ComponentChildren }) {
  if (read.kind === 'reading') return <p role="status">Reading…</p>;
  if (read.kind === 'failed') return <ErrorText text={read.text} />;
  return <>{children(read.value)}</>;
}

export type Outcome = { ok: boolean; text: string } | null;

export function OutcomeText({ outcome }: { outcome: Outcome }) {
  if (!outcome) return null;
  return outcome.ok ? <StatusText text={outcome.text} /> : <ErrorText text={outcome.text} />;
}

// What `attempt` answers: the command's answer when it succeeded (which may itself be null), null when it failed.
export type Attempted<T> = { value: T } | null;

// Runs `run` and tells what came of it: `done` turns the answer into words, a failure is "<failed>: <words>".
export function useOutcome(): [Outcome, <T>(run: () => Promise<T>, failed: string, done?: (v: T) => string) => Promise<Attempted<T>>, boolean] {
  const [outcome, setOutcome] = useState<Outcome>(null);
  const [busy, setBusy] = useState(false);
  const attempt = useCallback(async <T,>(run: () => Promise<T>, failed: string, done?: (v: T) => string) => {
    setBusy(true);
    setOutcome(null);
    try {
      const value = await run();
      setOutcome(done ? { ok: true, text: done(value) } : null);
      return { value };
    } catch (error) {
      setOutcome({ ok: false, text: `${failed}: ${error_text(error)}` });
      return null;
    } finally {
      setBusy(false);
    }
  }, []);
  return [outcome, attempt, busy];
}

// One button for one command, its outcome beside it.
export function Action<T>(p: { label: string; run: () => Promise<T>; failed: string; done?: (v: T) => string }) {
  const [outcome, attempt, busy] = useOutcome();
  return (
    <div class="action">
      <button type="button" disabled={busy} onClick={() => void attempt(p.run, p.failed, p.done)}>
        {p.label}
      </button>
      <OutcomeText outcome={outcome} />
    </div>
  );
}

// The words of an answer that is not a plain yes or no: a text as it is, a record as its JSON.
export function answer_words(value: unknown): string {
  if (value === null || value === undefined) return 'done';
  if (typeof value === 'string') return value;
  if (typeof value === 'boolean') return value ? 'yes' : 'no';
  return JSON.stringify(value);
}

export function label_of(key: string): string {
  const words = key.replace(/([a-z])([A-Z])/g, '$1 $2').replace(/_/g, ' ').toLowerCase();
  return words.charAt(0).toUpperCase() + words.slice(1);
}

export function Facts({ value, label }: { value: object; label: string }) {
  return (
    <dl class="facts" aria-label={label}>
      {Object.entries(value).map(([k, v]) => (
        <div key={k}>
          <dt>{label_of(k)}</dt>
          <dd>{v !== null && typeof v === 'object' ? JSON.stringify(v) : answer_words(v)}</dd>
        </div>
      ))}
    </dl>
  );
}

// A value no field edits, as a person reads it: a list of plain values as a list, anything else as stored.
function shown_as_stored(value: unknown): string {
  if (value === null || value === undefined) return 'not set';
  if (Array.isArray(value) && value.every((v) => typeof v !== 'object')) return value.length ? value.join(', ') : 'none';
  return JSON.stringify(value);
}

// The words a screen reader and a person read for each field of a record, by key (the keys of a nested record
// too): what the field is, in words, with its unit and range where the backend has them. A key without words
// (one the backend added since) is named by its key.
export type FieldLabels = Readonly<Record<string, string>>;

// A field's change: `commit` is true when the person is done with it (a switch flipped, a text box left or
// Enter pressed), which is when the record is saved.
export type FieldChange = (value: unknown, commit: boolean) => void;

// The range a field's label names at its end, "(seconds, 3 to 300)" or "(frames, 0 or more)": the backend keeps
// the number within it, so a number outside is refused beside the field rather than saved as something else.
export function range_in(label: string): NumberRules {
  const bounds = /(-?\d+(?:\.\d+)?) to (-?\d+(?:\.\d+)?)\)$/.exec(label);
  if (bounds) return { min: Number(bounds[1]), max: Number(bounds[2]) };
  const floor = /(-?\d+(?:\.\d+)?) or more\)$/.exec(label);
  return floor ? { min: Number(floor[1]) } : {};
}

// A number of a record: its text as typed; an emptied box or a number outside the label's range is refused
// beside it. The record takes the number only when the person is done with a number that reads, so a save made
// meanwhile (a switch flipped) sends this field as stored. A value read back after a save replaces the text,
// unless the text is refused (it stays for the person to mend), already says that number, or was typed since the
// person was last done with the field (they are typing in it now).
function RecordNumber(p: { id: string; label: string; value: number; onChange: FieldChange }) {
  const [text, setText] = useState(String(p.value));
  const rules = { required: true, ...range_in(p.label) };
  const read = (t: string) => number_or_refusal(t, rules, p.label);
  const shown = useRef(p.value); // the value the text was last set from
  const typing = useRef(false);
  useEffect(() => {
    if (shown.current === p.value) return;
    shown.current = p.value;
    if (typing.current) return;
    setText((t) => {
      const now = number_or_refusal(t, { required: true, ...range_in(p.label) }, p.label);
      return 'refused' in now || now.value === p.value ? t : String(p.value);
    });
  }, [p.value, p.label]);
  return (
    <span class="field">
      <NumberField
        id={p.id}
        label={p.label}
        text={text}
        rules={rules}
        onText={(typed) => {
          typing.current = true;
          setText(typed);
        }}
        onCommit={(done) => {
          typing.current = false;
          const now = read(done);
          if ('value' in now && now.value !== null) p.onChange(now.value, true);
        }}
      />
    </span>
  );
}

// One field of a record: a switch for a yes/no, a number box, a text box, one line per entry for a list of
// texts; a nested record as its own group. Anything else (an unset value, a list of records) is shown as it is
// stored and saved back unchanged, unless the form gives that key an editor of its own.
function Field(p: { name: string; path: string; value: unknown; labels: FieldLabels; onChange: FieldChange }) {
  const { name, path, value, onChange } = p;
  const id = `field-${path}`;
  const label = p.labels[name] ?? label_of(name);
  if (typeof value === 'boolean') {
    return (
      <label class="field check">
        <input id={id} type="checkbox" checked={value} onChange={(e) => onChange((e.target as HTMLInputElement).checked, true)} />{' '}
        {label}
      </label>
    );
  }
  if (typeof value === 'number') {
    return <RecordNumber id={id} label={label} value={value} onChange={onChange} />;
  }
  if (typeof value === 'string') {
    const long = value.length > 60 || value.includes('\n');
    const text = (e: Event) => (e.target as HTMLInputElement | HTMLTextAreaElement).value;
    return (
      <label class="field">
        {label}{' '}
        {long ? (
          <textarea id={id} value={value} onInput={(e) => onChange(text(e), false)} onChange={(e) => onChange(text(e), true)} />
        ) : (
          <input id={id} type="text" value={value} onInput={(e) => onChange(text(e), false)} onChange={(e) => onChange(text(e), true)} />
        )}
      </label>
    );
  }
  if (Array.isArray(value) && value.every((v) => typeof v === 'string')) {
    const lines = (e: Event) =>
      (e.target as HTMLTextAreaElement).value
        .split('\n')
        .map((line) => line.trim())
        .filter((line) => line !== '');
    return (
      <label class="field">
        {label} (one a line){' '}
        <textarea id={id} value={value.join('\n')} onInput={(e) => onChange(lines(e), false)} onChange={(e) => onChange(lines(e), true)} />
      </label>
    );
  }
  if (value && typeof value === 'object' && !Array.isArray(value)) {
    const record = value as Json;
    return (
      <fieldset>
        <legend>{label}</legend>
        {Object.entries(record).map(([k, v]) => (
          <Field
            key={k}
            name={k}
            path={`${path}-${k}`}
            value={v}
            labels={p.labels}
            onChange={(next, commit) => onChange({ ...record, [k]: next }, commit)}
          />
        ))}
      </fieldset>
    );
  }
  return (
    <div class="field">
      {label}: <span class="muted">{shown_as_stored(value)}</span>
    </div>
  );
}

// An editor a form gives one key of its record in place of the plain field.
export type KeyEditor = (p: { value: unknown; onChange: FieldChange }) => ComponentChildren;

// What a value looks like in a sentence.
const in_words = (value: unknown) => (typeof value === 'object' && value !== null ? shown_as_stored(value) : String(value));

// A stored record as the backend gives it, every field editable as its type allows and the record saved back
// whole as soon as a field is done with, so the section never holds a change that is not saved. Saves run one
// after another in the order made. After each save the record is read back and shown as stored, and a field the
// backend kept otherwise than it was sent (a number it clamps) is named; a save that fails says so and the form
// shows the record as last stored. A field refused beside it is saved as stored, the others as edited.
// Fields in `hidden` are ones the save keeps as stored (another control owns them): not shown, sent back as
// read; keys in `facts` are shown as what they are (not editable) and sent back as read.
export function RecordForm(p: {
  title: string;
  // A stored record of any type: the form edits it key by key.
  read: () => Promise<object>;
  save: (record: Json) => Promise<unknown>;
  labels: FieldLabels;
  // The record as stored after the save, and as it was stored before it.
  onSaved?: (record: Json, before: Json | null) => void;
  hidden?: string[];
  facts?: Record<string, (value: unknown) => string>;
  editors?: Record<string, KeyEditor>;
}) {
  const read_record = () => p.read().then((record): Json => ({ ...record }));
  const [read, , set] = useRead(read_record, p.title);
  const [outcome, attempt] = useOutcome();
  const stored = useRef<Json | null>(null);
  const queue = useRef<Promise<unknown>>(Promise.resolve());
  if (read.kind === 'ready' && stored.current === null) stored.current = read.value;
  // What the page shows now, and when each field was last changed there (a count of changes): a record read
  // back after a save (or put back after a failed one) replaces only the fields nobody changed since that save
  // was sent, so it never takes the text box someone is typing in.
  const shown = useRef<Json | null>(null);
  if (read.kind === 'ready') shown.current = read.value;
  const changes = useRef(0);
  const changed_at = useRef(new Map<string, number>());
  const show_stored = (record: Json, since: number) => {
    const now = shown.current;
    const merged = { ...record };
    if (now) for (const [k, at] of changed_at.current) if (at > since && k in now) merged[k] = now[k];
    set(merged);
  };
  const editable = (k: string) => !p.hidden?.includes(k) && !p.facts?.[k];
  const label = (k: string) => p.labels[k] ?? label_of(k);
  // The words for a save read back: a key kept otherwise than it was sent is named with what is stored.
  const saved_words = (sent: Json, back: Json) => {
    const changed = Object.keys(sent).filter((k) => editable(k) && JSON.stringify(sent[k]) !== JSON.stringify(back[k]));
    if (changed.length === 0) return `${p.title} saved.`;
    return `${p.title} saved, but not all as sent: ${changed.map((k) => `${label(k)} is stored as ${in_words(back[k])}`).join('; ')}.`;
  };
  const commit = (sent: Json, key: string) => {
    const since = changes.current;
    queue.current = queue.current.then(async () => {
      if (!(await attempt(() => p.save(sent), `${p.title} was not saved`))) {
        if (stored.current) show_stored(stored.current, since);
        return;
      }
      const back = await attempt(read_record, `${p.title} was sent, but could not be read back to check it`, (r) => saved_words(sent, r));
      const before = stored.current;
      stored.current = back ? back.value : sent;
      setting_changed(key, stored.current[key]);
      show_stored(stored.current, since);
      p.onSaved?.(stored.current, before);
    });
  };
  const path_of = (k: string) => `${p.title.replace(/\W+/g, '-')}-${k}`;
  return (
    <form class="record" aria-label={p.title} onSubmit={(e) => e.preventDefault()}>
      <h3>{p.title}</h3>
      <Shown read={read}>
        {(record) => {
          const change = (k: string) => (next: unknown, done: boolean) => {
            const whole = { ...record, [k]: next };
            changed_at.current.set(k, ++changes.current);
            set(whole);
            if (done) commit(whole, k);
          };
          const facts = Object.entries(record).filter(([k]) => p.facts?.[k]);
          return (
            <>
              {facts.length > 0 && (
                <ul class="facts-list" aria-label={`${p.title}: facts`}>
                  {facts.map(([k, v]) => (
                    <li key={k}>{p.facts![k](v)}</li>
                  ))}
                </ul>
              )}
              {Object.entries(record)
                .filter(([k]) => editable(k))
                .map(([k, v]) => {
                  const Editor = p.editors?.[k];
                  return Editor ? (
                    <Editor key={k} value={v} onChange={change(k)} />
                  ) : (
                    <Field key={k} name={k} path={path_of(k)} value={v} labels={p.labels} onChange={change(k)} />
                  );
                })}
            </>
          );
        }}
      </Shown>
      <OutcomeText outcome={outcome} />
    </form>
  );
}

export function Group({ title, children }: { title: string; children: ComponentChildren }) {
  return (
    <section class="group" aria-label={title}>
      <h3>{title}</h3>
      {children}
    </section>
  );
}

// A check box whose every change the section saves at once.
export function SavedCheck({ on, label, onToggle }: { on: boolean; label: string; onToggle: (next: boolean) => void }) {
  return (
    <label>
      <input type="checkbox" checked={on} onChange={(e) => onToggle((e.target as HTMLInputElement).checked)} /> {label}
    </label>
  );
}
