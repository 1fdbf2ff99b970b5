import { useCallback, useRef } from 'preact/hooks';

// A function that keeps one identity for the component's life and always runs the newest `fn` it was given: an
// effect that subscribes once (to an event, a timer) calls it and sees this render's props and state, without
// running again each time they change.
export function useLatest<A extends unknown[], R>(fn: (...args: A) => R): (...args: A) => R {
  const ref = useRef(fn);
  ref.current = fn;
  return useCallback((...args: A) => ref.current(...args), []);
}
