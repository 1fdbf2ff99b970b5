// The one modal dialog every question and confirmation of the interface uses. While it is open, focus is inside
// it: it moves in when the dialog opens (to the control marked `data-autofocus`, else the first control), Tab and
// Shift+Tab wrap around its controls, a focus that lands outside is brought back, and Escape cancels. When it
// closes, focus returns to whatever had it before (the button that opened it). Screen readers hear it as a dialog
// named by its title; `alert` makes it an alertdialog, for questions that interrupt (a deletion, unsaved work).
// Dialogs open over one another in the order they open (a question the frame asks while a place's dialog is open
// comes above it): only the newest holds the focus, and closing it gives the focus back into the one below.
import type { ComponentChildren } from 'preact';
import { useId, useLayoutEffect, useRef, useState } from 'preact/hooks';

interface Props {
  title: string;
  on_cancel: () => void;
  alert?: boolean;
  class_name?: string;
  // Where focus goes when what opened the dialog is gone or switched off once it closes.
  return_focus?: () => HTMLElement | null | undefined;
  // A dialog that opens on its own (the program asks, from the tray or the window's close), not from a key or a
  // click in the page: the browser rings a focus moved by script only after a key, so the choice that has the
  // focus is ringed here, or the person cannot see which one Enter takes.
  ring_focus?: boolean;
  children: ComponentChildren;
}

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled]):not([type="hidden"])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  'audio[controls]',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

export function focusable_in(root: HTMLElement): HTMLElement[] {
  return Array.from(root.querySelectorAll<HTMLElement>(FOCUSABLE));
}

// The open dialogs, oldest first, and the layer the next one is drawn on.
const open_dialogs: HTMLElement[] = [];
let next_layer = 0;

export function Dialog({ title, on_cancel, alert = false, class_name, return_focus, ring_focus = false, children }: Props) {
  const box = useRef<HTMLDivElement>(null);
  const [layer] = useState(() => (open_dialogs.length === 0 ? (next_layer = 1) : ++next_layer));
  const title_id = useId();
  const cancel = useRef(on_cancel);
  cancel.current = on_cancel;
  const fallback = useRef(return_focus);
  fallback.current = return_focus;
  const ring = useRef(ring_focus);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const keep_inside = (e: FocusEvent) => {
      if (open_dialogs.at(-1) !== el) return; // a dialog above holds the focus
      if (e.target instanceof Node && !el.contains(e.target)) (focusable_in(el)[0] ?? el).focus();
    };
    open_dialogs.push(el);
    const first = el.querySelector<HTMLElement>('[data-autofocus]') ?? focusable_in(el)[0] ?? el;
    if (ring.current) {
      first.setAttribute('data-focus-ring', '');
      first.addEventListener('blur', () => first.removeAttribute('data-focus-ring'), { once: true });
    }
    first.focus();
    document.addEventListener('focusin', keep_inside);
    return () => {
      document.removeEventListener('focusin', keep_inside);
      const on_top = open_dialogs.at(-1) === el;
      open_dialogs.splice(open_dialogs.indexOf(el), 1);
      if (!on_top) return; // the focus stays in the dialog above
      // The opener may be switched off only while the dialog is open, so it is tried again once the page has
      // drawn the closed state. When it is gone (the page it sat on was left, or the closing removed it), focus
      // goes where the dialog's owner says, else it stays where the page puts it.
      const back = () => {
        if (!opener || !opener.isConnected || opener.matches(':disabled')) return false;
        opener.focus();
        return document.activeElement === opener;
      };
      const then = fallback.current;
      if (!back())
        queueMicrotask(() => {
          if (!back()) then?.()?.focus();
        });
    };
  }, []);

  const on_key = (e: KeyboardEvent) => {
    const el = box.current;
    if (!el) return;
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      cancel.current();
      return;
    }
    if (e.key !== 'Tab') return;
    const controls = focusable_in(el);
    if (controls.length === 0) {
      e.preventDefault();
      return;
    }
    const first = controls[0];
    const last = controls[controls.length - 1];
    const at = document.activeElement;
    if (e.shiftKey && (at === first || !el.contains(at))) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && (at === last || !el.contains(at))) {
      e.preventDefault();
      first.focus();
    }
  };

  return (
    <div class="dialog-backdrop" style={{ zIndex: 50 + layer }}>
      <div
        ref={box}
        class={`dialog${class_name ? ` ${class_name}` : ''}`}
        role={alert ? 'alertdialog' : 'dialog'}
        aria-modal="true"
        aria-labelledby={title_id}
        tabIndex={-1}
        onKeyDown={on_key}
      >
        <h2 id={title_id} class="dialog-title">
          {title}
        </h2>
        {children}
      </div>
    </div>
  );
}

interface ConfirmProps {
  title: string;
  children: ComponentChildren; // what going on does, in words
  act: string; // the button that goes on
  keep: string; // the button that leaves everything as it is
  danger?: boolean;
  busy?: boolean;
  on_act: () => void;
  on_keep: () => void;
  return_focus?: () => HTMLElement | null | undefined;
}

// A question with two answers. The safe one has the focus, so an Enter pressed by habit changes nothing, and
// Escape is the same answer.
export function Confirm({ title, children, act, keep, danger = false, busy = false, on_act, on_keep, return_focus }: ConfirmProps) {
  return (
    <Dialog title={title} alert on_cancel={on_keep} return_focus={return_focus}>
      {children}
      <div class="dialog-buttons">
        <button type="button" class="secondary" data-autofocus onClick={on_keep}>
          {keep}
        </button>
        <button type="button" class={danger ? 'danger' : 'primary'} disabled={busy} onClick={on_act}>
          {act}
        </button>
      </div>
    </Dialog>
  );
}
