// Whether the page, asked to unload now, would have the window ask first (its before-unload handler cancelled).
export function unload_asks(): boolean {
  const e = new Event('beforeunload', { cancelable: true });
  window.dispatchEvent(e);
  return e.defaultPrevented;
}
