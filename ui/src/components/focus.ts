import type { RefObject } from 'preact';
import { useLayoutEffect, useRef, type Inputs } from 'preact/hooks';

// The focus was dropped: the element that had it left the page (a form replaced by what it started, a place
// left), so the next Tab would start again at the top of the window.
export function focus_lost(): boolean {
  return document.activeElement === null || document.activeElement === document.body;
}

// Puts the focus on `target` when the drawing of `inputs` left the focus nowhere, so a person working by keys
// goes on from there; `at_first` says whether the first drawing counts too.
export function useFocusWhenLost(target: RefObject<HTMLElement>, inputs: Inputs = [], at_first = true): void {
  const first = useRef(true);
  useLayoutEffect(() => {
    const skip = first.current && !at_first;
    first.current = false;
    if (!skip && focus_lost()) target.current?.focus();
    // `inputs` are the caller's: when they change the element stands for a new state.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, inputs);
}
