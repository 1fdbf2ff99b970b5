// Small controls that the Integrations and Apps & scripts sections share: a labelled switch (Space flips it, as
// a check box; so does Enter, as a switch, where a check box would send its form instead), and an action
// that runs a command, then reads the snapshot again, and keeps the command's error in words where it happened.
import type { ComponentChildren } from 'preact';
import { useState } from 'preact/hooks';
import { change_then_refresh } from './use_snapshot';

export function Switch({
  label,
  checked,
  disabled,
  onChange,
}: {
  label: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (on: boolean) => void;
}) {
  // The owner disables the switch while its change is under way; the page's focus watch gives the focus back
  // after.
  return (
    <label class="switch">
      <input
        type="checkbox"
        role="switch"
        checked={checked}
        disabled={disabled}
        onChange={(e) => onChange((e.currentTarget as HTMLInputElement).checked)}
        onKeyDown={(e) => {
          if (e.key !== 'Enter' || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
          e.preventDefault();
          if (!disabled) onChange(!checked);
        }}
      />
      <span>{label}</span>
    </label>
  );
}

export interface Action {
  busy: boolean;
  error: string | null;
  run: (change: () => Promise<unknown>) => Promise<boolean>;
  clear: () => void;
}

// `run` answers whether the change succeeded; the snapshot is read again either way.
export function useAction(refresh: () => Promise<void>): Action {
  const [busy, set_busy] = useState(false);
  const [error, set_error] = useState<string | null>(null);
  const run = async (change: () => Promise<unknown>) => {
    set_busy(true);
    set_error(null);
    const failed = await change_then_refresh(refresh, change);
    set_busy(false);
    set_error(failed);
    return failed === null;
  };
  return { busy, error, run, clear: () => set_error(null) };
}

export function ErrorLine({ text }: { text: string | null }) {
  return text ? (
    <p class="error" role="alert">
      {text}
    </p>
  ) : null;
}

export function Panel({ title, children }: { title: string; children: ComponentChildren }) {
  const id = `panel-${title.toLowerCase().replace(/[^a-z0-9]+/g, '-')}`;
  return (
    <section class="card panel" aria-labelledby={id}>
      <h3 id={id}>{title}</h3>
      {children}
    </section>
  );
}
