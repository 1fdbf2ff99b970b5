import { notices, dismiss, report_error } from './notices';

// The notices, newest last, in the page's one live region, so a screen reader announces each one as it comes.
// The area takes its own band above the places (it never floats over a place's controls) and scrolls when
// many notices are shown at once.
export function NoticeArea() {
  return (
    <section class="notices" aria-label="Notices" aria-live="polite" role="log">
      {notices.value.map((n) => (
        <div key={n.id} class={`notice notice-${n.kind}`}>
          <span class="notice-text">
            {n.kind === 'error' ? 'Error: ' : n.kind === 'warning' ? 'Warning: ' : ''}
            {n.text}
          </span>
          {n.action && (
            <button type="button" class="notice-action" onClick={() => n.action!.run().catch((e) => report_error(n.action!.failed, e))}>
              {n.action.label}
            </button>
          )}
          <button type="button" class="notice-dismiss" aria-label="Dismiss" onClick={() => dismiss(n.id)}>
            ×
          </button>
        </div>
      ))}
    </section>
  );
}
