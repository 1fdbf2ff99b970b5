// A list that renders only the rows in view (and a few around them), so a list of thousands of rows costs what
// a screenful costs. Every row has the same height; the list scrolls inside its own box, whose height the style
// sheet gives. `scroll_to` brings a row into view (a search hit, the segment that plays).
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';

interface Props<T> {
  items: readonly T[];
  row_height: number;
  row: (item: T, index: number) => ComponentChildren;
  item_key: (item: T) => string;
  label: string;
  class_name?: string;
  scroll_to?: number | null;
}

const OVERSCAN = 8;
// The box's height before it has been laid out (and in a document without layout).
const UNMEASURED_HEIGHT = 800;

export function VirtualList<T>({ items, row_height, row, item_key, label, class_name, scroll_to }: Props<T>) {
  const box = useRef<HTMLDivElement>(null);
  const [top, set_top] = useState(0);
  const [height, set_height] = useState(UNMEASURED_HEIGHT);

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => set_height(el.clientHeight || UNMEASURED_HEIGHT);
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  useEffect(() => {
    const el = box.current;
    if (!el || scroll_to === null || scroll_to === undefined || scroll_to < 0) return;
    const row_top = scroll_to * row_height;
    const visible = el.clientHeight || UNMEASURED_HEIGHT;
    if (row_top < el.scrollTop || row_top + row_height > el.scrollTop + visible) {
      el.scrollTop = Math.max(0, row_top - visible / 3);
      set_top(el.scrollTop);
    }
  }, [scroll_to, row_height]);

  const first = Math.max(0, Math.floor(top / row_height) - OVERSCAN);
  const last = Math.min(items.length, Math.ceil((top + height) / row_height) + OVERSCAN);
  const shown = items.slice(first, last);
  return (
    <div
      ref={box}
      class={`virtual-list ${class_name ? `${class_name}-box` : ''}`}
      onScroll={(e) => set_top((e.currentTarget as HTMLDivElement).scrollTop)}
    >
      <ul
        class={class_name}
        aria-label={label}
        data-count={items.length}
        style={{ height: `${items.length * row_height}px`, position: 'relative', margin: 0, padding: 0, listStyle: 'none' }}
      >
        {shown.map((item, i) => (
          <li
            key={item_key(item)}
            class="virtual-row"
            style={{ position: 'absolute', top: `${(first + i) * row_height}px`, height: `${row_height}px`, left: 0, right: 0 }}
          >
            {row(item, first + i)}
          </li>
        ))}
      </ul>
    </div>
  );
}
