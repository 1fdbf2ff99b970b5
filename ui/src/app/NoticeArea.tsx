import { notices, dismiss } from './notices';

// The notices, newest last, in a live region so a screen reader announces each one as it comes.
export function NoticeArea() {
  return (
    <section class="notices" aria-label="Notices" aria-live="polite" role="log">
      {notices.value.map((n) => (
        <div key={n.id} class={`notice notice-${n.kind}`} role={n.kind === 'error' ? 'alert' : 'status'}>
          <span class="notice-text">{n.text}</span>
          <button type="button" class="notice-dismiss" aria-label="Dismiss" onClick={() => dismiss(n.id)}>
            ×
          </button>
        </div>
      ))}
    </section>
  );
}
