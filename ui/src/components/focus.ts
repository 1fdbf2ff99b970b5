import type { RefObject } from 'preact';
import { useLayoutEffect } from 'preact/hooks';

// The focus was dropped: the element that had it left the page (a form replaced by what it started, a place
// left), so the next Tab would start again at the top of the window.
export function focus_lost(): boolean {
  return document.activeElement === null || document.activeElement === document.body;
}

// Puts the focus on `target` when drawing it (and again whenever `state` changes: the element then stands for a
// new state) left the focus nowhere, so a person working by keys goes on from there.
export function useFocusWhenLost(target: RefObject<HTMLElement>, state?: unknown): void {
  useLayoutEffect(() => {
    if (focus_lost()) target.current?.focus();
  }, [state, target]);
}

// A control disabled while it held the focus (a Save, a Continue, a switch or a row's action while its change
// runs) loses it to the page's body, since a disabled element cannot hold it. This gives the focus back when the
// control is enabled again, if the focus is still nowhere then and the person has not clicked or moved it
// elsewhere meanwhile. Installed once by the page for every control; answers the function that removes it.
export function keep_focus_through_disabling(root: Document = document): () => void {
  let focused: Element | null = root.activeElement;
  let waiting: HTMLElement | null = null;
  const on_focus = (e: FocusEvent) => {
    focused = e.target as Element;
    if (focused !== waiting) waiting = null;
  };
  const on_pointer = () => {
    waiting = null;
  };
  const disabled = (e: Element) => (e as HTMLButtonElement).disabled === true;
  const observer = new MutationObserver((changes) => {
    for (const change of changes) {
      const el = change.target as HTMLElement;
      if (disabled(el)) {
        if (el === focused) waiting = el;
      } else if (el === waiting) {
        waiting = null;
        if (el.isConnected && focus_lost()) el.focus();
      }
    }
  });
  observer.observe(root.documentElement, { subtree: true, attributes: true, attributeFilter: ['disabled'] });
  root.addEventListener('focusin', on_focus);
  root.addEventListener('pointerdown', on_pointer, true);
  return () => {
    observer.disconnect();
    root.removeEventListener('focusin', on_focus);
    root.removeEventListener('pointerdown', on_pointer, true);
  };
}
