// A list that renders only the rows in view (and a few around them), so a list of thousands of rows costs what
// a screenful costs. Rows are `row_height` high, or, with `measured`, as high as their content needs: a row's
// height is measured once it is drawn and kept by its key (until the list's width changes), and rows not yet drawn
// count as `row_height`. The list scrolls inside its own box, whose height the style sheet gives. `scroll_to`
// brings a row into view (a search hit, the segment that plays) and keeps it there while the rows around it are
// measured, until the person scrolls.
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { useLatest } from './use_latest';

interface Props<T> {
  items: readonly T[];
  row_height: number;
  measured?: boolean;
  row: (item: T, index: number) => ComponentChildren;
  item_key: (item: T) => string;
  label: string;
  class_name?: string;
  scroll_to?: number | null;
}

const OVERSCAN = 8;
// The box's height before it has been laid out (and in a document without layout).
const UNMEASURED_HEIGHT = 800;

// The offset of every row's top, and the list's whole height at the end.
export function row_offsets(keys: readonly string[], heights: ReadonlyMap<string, number>, estimate: number): Float64Array {
  const offsets = new Float64Array(keys.length + 1);
  for (let i = 0; i < keys.length; i++) offsets[i + 1] = offsets[i] + (heights.get(keys[i]) ?? estimate);
  return offsets;
}

// The index of the row that covers `y`: the last row whose top is at or above it.
export function row_at(offsets: Float64Array, y: number): number {
  let lo = 0;
  let hi = offsets.length - 2;
  let found = 0;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid] <= y) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

export function VirtualList<T>({ items, row_height, measured = false, row, item_key, label, class_name, scroll_to }: Props<T>) {
  const box = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const [top, set_top] = useState(0);
  const [height, set_height] = useState(UNMEASURED_HEIGHT);
  const heights = useRef(new Map<string, number>());
  const width = useRef(0);
  const [measures, set_measures] = useState(0); // bumped when a measured height changed
  const target = useRef<number | null>(null); // the row `scroll_to` asked for, kept in view while rows settle
  const moved = useRef(false); // the list scrolled to bring it in: it stays at the same height in the box

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => {
      set_height(el.clientHeight || UNMEASURED_HEIGHT);
      // Text wraps anew at another width: every measured height is stale.
      if (measured && el.clientWidth !== width.current) {
        width.current = el.clientWidth;
        if (heights.current.size) {
          heights.current = new Map();
          set_measures((m) => m + 1);
        }
      }
    };
    measure();
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [measured]);

  // The keys follow the items; a caller's `item_key` is a new function on every render of its own.
  const key_of = useLatest(item_key);
  const keys = useMemo(() => items.map(key_of), [items, key_of]);
  const offsets = useMemo(
    () => (measured ? row_offsets(keys, heights.current, row_height) : null),
    // `measures` counts the changes to `heights`, a ref whose contents the hook cannot watch.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [keys, measures, row_height, measured],
  );
  const top_of = (i: number) => (offsets ? offsets[i] : i * row_height);
  const total = offsets ? offsets[keys.length] : items.length * row_height;

  // Brings a row into view a third down the box, unless it is in view already; `again` puts a row the list had
  // scrolled to back at that height, once the rows above it have their measured heights.
  const place = useLatest((index: number, again: boolean) => {
    const el = box.current;
    if (!el) return;
    const row_top = top_of(index);
    const row_bottom = top_of(index + 1);
    const visible = el.clientHeight || UNMEASURED_HEIGHT;
    if ((again && moved.current) || row_top < el.scrollTop || row_bottom > el.scrollTop + visible) {
      el.scrollTop = Math.max(0, row_top - visible / 3);
      set_top(el.scrollTop);
      moved.current = true;
    }
  });
  // A new `scroll_to` is placed once, against the rows the list has then.
  const place_asked = useLatest((index: number) => {
    if (index < 0 || index >= items.length) return;
    target.current = index;
    moved.current = false;
    place(index, false);
  });
  // The row placed last, put back at its height once the rows around it are measured.
  const place_again = useLatest(() => {
    if (target.current !== null && target.current < items.length) place(target.current, true);
  });

  useEffect(() => {
    if (scroll_to !== null && scroll_to !== undefined) place_asked(scroll_to);
  }, [scroll_to, row_height, place_asked]);

  // Measure the rows just drawn. A row above the first one in view that changed height moves the scroll position
  // by as much, so what the person looks at stays where it is.
  useLayoutEffect(() => {
    const el = box.current;
    const ul = list.current;
    if (!measured || !el || !ul) return;
    const first_in_view = offsets ? row_at(offsets, el.scrollTop) : 0;
    let changed = false;
    let shift = 0;
    for (const li of Array.from(ul.children) as HTMLElement[]) {
      const key = li.dataset.key!;
      const h = li.getBoundingClientRect().height;
      if (h <= 0) continue; // a document without layout keeps the estimate
      const before = heights.current.get(key) ?? row_height;
      if (Math.abs(before - h) < 0.5) continue;
      heights.current.set(key, h);
      changed = true;
      if (Number(li.dataset.index) < first_in_view) shift += h - before;
    }
    if (!changed) return;
    if (shift !== 0 && target.current === null) el.scrollTop += shift;
    set_measures((m) => m + 1);
    // What is drawn follows from these; `row` is new on every render, so in effect this runs after each one.
  }, [measured, row_height, offsets, items, top, height, row]);

  // Once the heights around a placed row are known, place it again: it lands where it was asked for.
  useLayoutEffect(() => {
    place_again();
  }, [measures, place_again]);

  const first = offsets
    ? Math.max(0, row_at(offsets, top) - OVERSCAN)
    : Math.max(0, Math.floor(top / row_height) - OVERSCAN);
  const last = offsets
    ? Math.min(items.length, row_at(offsets, top + height) + 1 + OVERSCAN)
    : Math.min(items.length, Math.ceil((top + height) / row_height) + OVERSCAN);
  const shown = items.slice(first, last);
  // The person takes over the scrolling: a placed row is no longer held.
  const release = () => {
    target.current = null;
  };
  // Only a screenful of rows is in the document: each says where it stands among all of them, so a screen
  // reader counts the whole list, not the rows drawn.
  return (
    <div
      ref={box}
      class={`virtual-list ${class_name ? `${class_name}-box` : ''}`}
      role="presentation"
      onScroll={(e) => set_top((e.currentTarget as HTMLDivElement).scrollTop)}
      onWheel={release}
      onPointerDown={release}
      onKeyDown={release}
      onTouchStart={release}
    >
      <ul
        ref={list}
        class={class_name}
        aria-label={label}
        data-count={items.length}
        style={{ height: `${total}px`, position: 'relative', margin: 0, padding: 0, listStyle: 'none' }}
      >
        {shown.map((item, i) => (
          <li
            key={keys[first + i]}
            data-key={keys[first + i]}
            data-index={first + i}
            aria-setsize={items.length}
            aria-posinset={first + i + 1}
            class="virtual-row"
            style={{
              position: 'absolute',
              top: `${top_of(first + i)}px`,
              ...(measured ? {} : { height: `${row_height}px` }),
              left: 0,
              right: 0,
            }}
          >
            {row(item, first + i)}
          </li>
        ))}
      </ul>
    </div>
  );
}
