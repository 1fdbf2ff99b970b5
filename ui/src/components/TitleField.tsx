// A title or a name as one line of text that shows the whole of itself: a text area that wraps and grows to its
// text, where an input would cut a long title. Enter submits its form rather than breaking the line, and a line
// break that is pasted in becomes a space.
import type { Ref } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';

interface Props {
  value: string;
  on_input?: (value: string) => void;
  on_blur?: () => void;
  class_name?: string;
  label?: string;
  placeholder?: string;
  field_ref?: Ref<HTMLTextAreaElement>;
}

// As high as its text at its width (the style sheet's box sizing counts the border in).
function fit(el: HTMLTextAreaElement) {
  el.style.height = 'auto';
  const border = el.offsetHeight - el.clientHeight;
  el.style.height = `${el.scrollHeight + Math.max(0, border)}px`;
}

export function TitleField(p: Props) {
  const own = useRef<HTMLTextAreaElement | null>(null);
  useLayoutEffect(() => {
    if (own.current) fit(own.current);
  }, [p.value]);
  // Another width wraps the text anew.
  useLayoutEffect(() => {
    const el = own.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    let width = el.clientWidth;
    const watch = new ResizeObserver(() => {
      if (el.clientWidth === width) return;
      width = el.clientWidth;
      fit(el);
    });
    watch.observe(el);
    return () => watch.disconnect();
  }, []);
  return (
    <textarea
      ref={(el) => {
        own.current = el;
        if (typeof p.field_ref === 'function') p.field_ref(el);
        else if (p.field_ref) p.field_ref.current = el;
      }}
      class={`title-field${p.class_name ? ` ${p.class_name}` : ''}`}
      rows={1}
      aria-label={p.label}
      placeholder={p.placeholder}
      value={p.value}
      onKeyDown={(e) => {
        if (e.key !== 'Enter' || e.shiftKey || e.isComposing) return;
        e.preventDefault();
        e.currentTarget.form?.requestSubmit();
      }}
      onInput={(e) => {
        const el = e.currentTarget;
        if (/[\r\n]/.test(el.value)) el.value = el.value.replace(/\s*[\r\n]+\s*/g, ' ');
        fit(el);
        p.on_input?.(el.value);
      }}
      onBlur={p.on_blur}
    />
  );
}
