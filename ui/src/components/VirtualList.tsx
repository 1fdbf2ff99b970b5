// A list that renders only the rows in view (and a few around them), so a list of thousands of rows costs what
// a screenful costs. Rows are `row_height` high, or, with `measured`, as high as their content needs: a row's
// height is measured whenever it is drawn and kept by its key, and rows not yet drawn count as the measured ones do
// on average (`row_height` before any is). A row above the one at the top of the view that changes height moves the
// scroll position by as much, so the row being read stays where it is: at another width every row wraps anew, and
// the rows drawn are measured again while the others keep their last height until they are drawn. The list scrolls inside its own box, whose height the style
// sheet gives. `scroll_to` brings a row into view (a search hit, the segment that plays) and keeps it there while
// the rows around it are measured, until the person scrolls (`on_person_scroll` hears it).
//
// By keyboard the list is one stop of the Tab order: one row at a time is the list's focus (its element marked
// `data-row-focus` takes `tab` 0, every other row's -1, and so do the controls inside a row, so Tab goes from the
// focused row into its own controls and then out of the list). Up and Down, Home and End, Page Up and Page Down
// move that focus; the focused row is always drawn, even far outside the rows in view, so the browser's focus
// never lands on a row the list has dropped, and a row redrawn under the focus (its editor closed, the items read
// again) gets the focus back. Enter on a row calls `on_enter` when given (a link row opens by itself).
import type { ComponentChildren } from 'preact';
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { focus_lost } from './focus';
import { useLatest } from './use_latest';

interface Props<T> {
  items: readonly T[];
  row_height: number;
  measured?: boolean;
  row: (item: T, index: number, tab: 0 | -1) => ComponentChildren;
  item_key: (item: T) => string;
  label: string;
  class_name?: string;
  scroll_to?: number | null;
  on_enter?: (item: T, index: number) => void;
  on_person_scroll?: () => void; // the person moved the list (wheel, touch, pointer, keys)
}

// The row the focus moves to from `from` for a key, or null for a key the list leaves alone; `page` is the
// number of rows a page moves by.
export function next_row(key: string, from: number, count: number, page: number): number | null {
  const last = count - 1;
  const to = (i: number) => Math.max(0, Math.min(last, i));
  switch (key) {
    case 'ArrowDown':
      return to(from + 1);
    case 'ArrowUp':
      return to(from - 1);
    case 'Home':
      return 0;
    case 'End':
      return last;
    case 'PageDown':
      return to(from + page);
    case 'PageUp':
      return to(from - page);
    default:
      return null;
  }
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

export function VirtualList<T>({ items, row_height, measured = false, row, item_key, label, class_name, scroll_to, on_enter, on_person_scroll }: Props<T>) {
  const box = useRef<HTMLDivElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const [top, set_top] = useState(0);
  const [height, set_height] = useState(UNMEASURED_HEIGHT);
  const heights = useRef(new Map<string, number>());
  // Rows not yet drawn count as the rows measured so far do, on average: the list's height and the place of a far
  // row come out near what they are, and a row that comes into view rarely changes what is drawn.
  const measured_sum = useRef(0);
  const estimate = useRef(row_height);
  const width = useRef(0);
  const [measures, set_measures] = useState(0); // bumped when a measured height changed
  const target = useRef<number | null>(null); // the row `scroll_to` asked for, kept in view while rows settle
  const moved = useRef(false); // the list scrolled to bring it in: it stays at the same height in the box
  // The focused row, by key (so it outlives a new read of the items), and its index when that key went away.
  const [focus_key, set_focus_key] = useState<string | null>(null);
  const focus_at = useRef(0);
  const has_focus = useRef(false); // the browser's focus is inside the list
  const refocus = useRef(false); // a key moved the focus: the row takes it once drawn

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => {
      set_height(el.clientHeight || UNMEASURED_HEIGHT);
      // Text wraps anew at another width: the rows drawn are measured again (the drawing this asks for does it),
      // and the row at the top of the view keeps its place as the rows above it change height.
      if (measured && el.clientWidth !== width.current) {
        width.current = el.clientWidth;
        set_measures((m) => m + 1);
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
    () => (measured ? row_offsets(keys, heights.current, estimate.current) : null),
    // `measures` counts the changes to `heights`, a ref whose contents the hook cannot watch.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [keys, measures, row_height, measured],
  );
  const top_of = (i: number) => (offsets ? offsets[i] : i * row_height);
  const total = offsets ? offsets[keys.length] : items.length * row_height;
  const found = focus_key === null ? -1 : keys.indexOf(focus_key);
  const focused = items.length === 0 ? -1 : found >= 0 ? found : Math.min(focus_at.current, items.length - 1);
  if (found >= 0) focus_at.current = found;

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

  // Measure the rows just drawn. The row at the top of the view keeps its place (its offset within it too) as the
  // rows above it change height or the estimate for the rows not yet drawn changes, so what the person reads stays
  // where it is.
  useLayoutEffect(() => {
    const el = box.current;
    const ul = list.current;
    if (!measured || !el || !ul || !offsets) return;
    const anchor = row_at(offsets, el.scrollTop);
    let changed = false;
    for (const li of Array.from(ul.children) as HTMLElement[]) {
      const key = li.dataset.key!;
      const h = li.getBoundingClientRect().height;
      if (h <= 0) continue; // a document without layout keeps the estimate
      const known = heights.current.get(key);
      if (known !== undefined && Math.abs(known - h) < 0.5) continue;
      heights.current.set(key, h);
      measured_sum.current += h - (known ?? 0);
      // A row as high as it was counted changes nothing drawn.
      if (Math.abs((known ?? estimate.current) - h) >= 0.5) changed = true;
    }
    if (!changed) return;
    estimate.current = Math.round(measured_sum.current / heights.current.size) || row_height;
    if (target.current === null) {
      let anchor_top = 0;
      for (let i = 0; i < anchor; i++) anchor_top += heights.current.get(keys[i]) ?? estimate.current;
      if (Math.abs(anchor_top - offsets[anchor]) >= 0.5) el.scrollTop += anchor_top - offsets[anchor];
    }
    set_measures((m) => m + 1);
    // What is drawn follows from these; `row` is new on every render, so in effect this runs after each one.
  }, [measured, row_height, offsets, items, keys, top, height, row]);

  // Once the heights around a placed row are known, place it again: it lands where it was asked for.
  useLayoutEffect(() => {
    place_again();
  }, [measures, place_again]);

  // The focused row's element, if it is drawn.
  const focus_target = (index: number) =>
    list.current?.querySelector<HTMLElement>(`li[data-index="${index}"] [data-row-focus]`) ?? null;

  // The person takes over the scrolling: a placed row is no longer held.
  const release = () => {
    target.current = null;
    on_person_scroll?.();
  };

  // Scrolls the box as little as brings a row whole into view.
  const reveal = (index: number) => {
    const el = box.current;
    if (!el) return;
    const visible = el.clientHeight || UNMEASURED_HEIGHT;
    if (top_of(index) < el.scrollTop) el.scrollTop = top_of(index);
    else if (top_of(index + 1) > el.scrollTop + visible) el.scrollTop = Math.max(0, top_of(index + 1) - visible);
    set_top(el.scrollTop);
  };

  const on_key = (e: KeyboardEvent) => {
    release();
    const from = e.target instanceof HTMLElement && e.target.matches('[data-row-focus]') ? Number(e.target.closest('li')?.dataset.index) : NaN;
    if (Number.isNaN(from) || e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    if (e.key === 'Enter' && on_enter) {
      e.preventDefault();
      on_enter(items[from], from);
      return;
    }
    const visible = box.current?.clientHeight || UNMEASURED_HEIGHT;
    // A page is the rows that fit the box below (or above) the focused row's top.
    const page = offsets
      ? Math.max(1, Math.abs(row_at(offsets, top_of(from) + (e.key === 'PageUp' ? -visible : visible)) - from))
      : Math.max(1, Math.floor(visible / row_height));
    const to = next_row(e.key, from, items.length, page);
    if (to === null) return;
    e.preventDefault();
    set_focus_key(keys[to]);
    focus_at.current = to;
    refocus.current = true;
    reveal(to);
  };

  // After each drawing: a row a key moved to takes the focus, and so does the focused row when the element that
  // had the focus inside the list was redrawn away (the browser then leaves the focus on the page's body).
  useLayoutEffect(() => {
    if (focused < 0) return;
    const lost = has_focus.current && focus_lost();
    if (!refocus.current && !lost) return;
    refocus.current = false;
    focus_target(focused)?.focus();
  });

  const first = offsets
    ? Math.max(0, row_at(offsets, top) - OVERSCAN)
    : Math.max(0, Math.floor(top / row_height) - OVERSCAN);
  const last = offsets
    ? Math.min(items.length, row_at(offsets, top + height) + 1 + OVERSCAN)
    : Math.min(items.length, Math.ceil((top + height) / row_height) + OVERSCAN);
  // The rows drawn: those in view, and the focused one wherever it is. Each says where it stands among all of
  // them, so a screen reader counts the whole list, not the rows drawn.
  const drawn = Array.from({ length: last - first }, (_, i) => first + i);
  if (focused >= 0 && (focused < first || focused >= last)) drawn.push(focused);
  return (
    <div
      ref={box}
      class={`virtual-list ${class_name ? `${class_name}-box` : ''}`}
      role="presentation"
      onScroll={(e) => set_top((e.currentTarget as HTMLDivElement).scrollTop)}
      onWheel={release}
      onPointerDown={release}
      onKeyDown={on_key}
      onTouchStart={release}
      onFocusIn={(e) => {
        has_focus.current = true;
        const index = Number((e.target as HTMLElement).closest<HTMLElement>('li[data-index]')?.dataset.index);
        if (!Number.isNaN(index) && keys[index] !== focus_key) {
          set_focus_key(keys[index]);
          focus_at.current = index;
        }
      }}
      onFocusOut={(e) => {
        const to = e.relatedTarget as Node | null;
        if (to) {
          if (!box.current?.contains(to)) has_focus.current = false;
          return;
        }
        // Focus that went nowhere: the person left it (a click on the page, another window), unless the element
        // that had it was redrawn away, which the next drawing mends.
        const from = e.target as Node;
        setTimeout(() => {
          if (from.isConnected) has_focus.current = false;
        });
      }}
    >
      <ul
        ref={list}
        class={class_name}
        aria-label={label}
        data-count={items.length}
        style={{ height: `${total}px`, position: 'relative', margin: 0, padding: 0, listStyle: 'none' }}
      >
        {drawn.map((i) => (
          <li
            key={keys[i]}
            data-key={keys[i]}
            data-index={i}
            aria-setsize={items.length}
            aria-posinset={i + 1}
            class="virtual-row"
            style={{
              position: 'absolute',
              top: `${top_of(i)}px`,
              ...(measured ? {} : { height: `${row_height}px` }),
              left: 0,
              right: 0,
            }}
          >
            {row(items[i], i, i === focused ? 0 : -1)}
          </li>
        ))}
      </ul>
    </div>
  );
}
