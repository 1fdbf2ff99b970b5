// What every settings section is built from: a value read from a command with its failure shown in place
// (`useRead`), a button that runs a command and says what came of it (`Action`), a stored record shown field by
// field and saved back whole through its command (`RecordForm`), and facts shown as a list (`Facts`).
import type { ComponentChildren } from 'preact';
import { useCallback, useEffect, useState } from 'preact/hooks';
import { error_text } from '../../../bridge/channel';
import type { Json } from '../../../bridge/settings';

export type Read<T> = { kind: 'reading' } | { kind: 'ready'; value: T } | { kind: 'failed'; text: string };

// Reads once when the section opens; `again` reads afresh. A failure keeps the backend's words.
export function useRead<T>(read: () => Promise<T>, what: string): [Read<T>, () => Promise<void>, (v: T) => void] {
  const [state, setState] = useState<Read<T>>({ kind: 'reading' });
  const again = useCallback(async () => {
    try {
      const value = await read();
      setState({ kind: 'ready', value });
    } catch (error) {
      setState({ kind: 'failed', text: `${what} could not be read: ${error_text(error)}` });
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => {
    void again();
  }, [again]);
  return [state, again, (value: T) => setState({ kind: 'ready', value })];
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
  useEffect(() => {
    // An answer for a provider no longer chosen is dropped.
    setShown(null);
    setTyped(false);
    setError(null);
    if (!read) return;
    let current = true;
    read(provider).then(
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
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [provider, read === null]);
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

export function Facts({ value, label }: { value: Json; label: string }) {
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

// One field of a record: a switch for a yes/no, a number box, a text box, one line per entry for a list of
// texts; a nested record as its own group. Anything else (an unset value, a list of records) is shown as it is
// stored and saved back unchanged.
function Field({ name, path, value, onChange }: { name: string; path: string; value: unknown; onChange: (v: unknown) => void }) {
  const id = `field-${path}`;
  const label = label_of(name);
  if (typeof value === 'boolean') {
    return (
      <label class="field check">
        <input id={id} type="checkbox" checked={value} onChange={(e) => onChange((e.target as HTMLInputElement).checked)} />{' '}
        {label}
      </label>
    );
  }
  if (typeof value === 'number') {
    return (
      <label class="field">
        {label}{' '}
        <input
          id={id}
          type="number"
          step="any"
          value={String(value)}
          onInput={(e) => {
            const n = Number((e.target as HTMLInputElement).value);
            if (Number.isFinite(n)) onChange(n);
          }}
        />
      </label>
    );
  }
  if (typeof value === 'string') {
    const long = value.length > 60 || value.includes('\n');
    return (
      <label class="field">
        {label}{' '}
        {long ? (
          <textarea id={id} value={value} onInput={(e) => onChange((e.target as HTMLTextAreaElement).value)} />
        ) : (
          <input id={id} type="text" value={value} onInput={(e) => onChange((e.target as HTMLInputElement).value)} />
        )}
      </label>
    );
  }
  if (Array.isArray(value) && value.every((v) => typeof v === 'string')) {
    return (
      <label class="field">
        {label} (one a line){' '}
        <textarea
          id={id}
          value={value.join('\n')}
          onInput={(e) =>
            onChange(
              (e.target as HTMLTextAreaElement).value
                .split('\n')
                .map((line) => line.trim())
                .filter((line) => line !== ''),
            )
          }
        />
      </label>
    );
  }
  if (value && typeof value === 'object' && !Array.isArray(value)) {
    const record = value as Json;
    return (
      <fieldset>
        <legend>{label}</legend>
        {Object.entries(record).map(([k, v]) => (
          <Field key={k} name={k} path={`${path}-${k}`} value={v} onChange={(next) => onChange({ ...record, [k]: next })} />
        ))}
      </fieldset>
    );
  }
  return (
    <div class="field">
      {label}: <span class="muted">{value === null || value === undefined ? 'not set' : JSON.stringify(value)}</span>
    </div>
  );
}

// A stored record as the backend gives it, every field editable as its type allows, saved back whole. Fields in
// `hidden` are ones the save keeps as stored (another control owns them): not shown, sent back as read.
export function RecordForm(p: {
  title: string;
  read: () => Promise<Json>;
  save: (record: Json) => Promise<unknown>;
  onSaved?: (record: Json) => void;
  hidden?: string[];
}) {
  const [read, , set] = useRead(p.read, p.title);
  const [outcome, attempt, busy] = useOutcome();
  return (
    <form
      class="record"
      aria-label={p.title}
      onSubmit={(e) => {
        e.preventDefault();
        if (read.kind !== 'ready') return;
        const record = read.value;
        void attempt(
          () => p.save(record),
          `${p.title} was not saved`,
          () => `${p.title} saved.`,
        ).then((answer) => {
          if (answer) p.onSaved?.(record);
        });
      }}
    >
      <h3>{p.title}</h3>
      <Shown read={read}>
        {(record) => (
          <>
            {Object.entries(record).filter(([k]) => !p.hidden?.includes(k)).map(([k, v]) => (
              <Field key={k} name={k} path={`${p.title.replace(/\W+/g, '-')}-${k}`} value={v} onChange={(next) => set({ ...record, [k]: next })} />
            ))}
            <button type="submit" disabled={busy}>
              Save {p.title.toLowerCase()}
            </button>
          </>
        )}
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
