import { act, fireEvent, render, waitFor } from '@testing-library/preact';
import { VirtualList } from './VirtualList';

// The document has no layout: a row is as high as its item says, and the box shows 400 px.
const VIEW = 400;
beforeEach(() => {
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockImplementation(function (this: HTMLElement) {
    return this.classList.contains('virtual-list') ? VIEW : 0;
  });
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(600);
  vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
    const h = this.classList.contains('virtual-row') ? Number(this.querySelector('[data-h]')?.getAttribute('data-h')) : 0;
    return { height: h, width: 600, top: 0, left: 0, right: 600, bottom: h, x: 0, y: 0, toJSON: () => ({}) } as DOMRect;
  });
});
afterEach(() => vi.restoreAllMocks());

interface Item {
  id: string;
  h: number;
}

const list = (items: Item[], scroll_to: number | null = null) => (
  <VirtualList
    items={items}
    row_height={40}
    measured
    label="Rows"
    item_key={(i) => i.id}
    scroll_to={scroll_to}
    row={(i) => <div data-h={i.h}>{i.id}</div>}
  />
);

const li = (index: number) => document.querySelector(`li[data-index="${index}"]`) as HTMLElement | null;
const px = (v: string) => Number(v.replace('px', ''));

describe('a list of rows as high as their content', () => {
  it('places each drawn row below the measured ones and counts undrawn rows as the measured ones on average', () => {
    const items = Array.from({ length: 1000 }, (_, i) => ({ id: `r${i}`, h: i === 1 ? 300 : 20 }));
    render(list(items));
    expect(px(li(1)!.style.top)).toBe(20);
    expect(px(li(2)!.style.top)).toBe(320);
    expect(li(2)!.style.height).toBe('');
    // The whole height is the measured rows (the first m, all drawn at some time) and their mean for the rest.
    const drawn = document.querySelectorAll('li').length;
    const total = px(document.querySelector('ul')!.style.height);
    const whole = (m: number) => 300 + 20 * (m - 1) + (1000 - m) * Math.round((300 + 20 * (m - 1)) / m);
    const m = Array.from({ length: 1000 }, (_, i) => i).filter((n) => n >= drawn && whole(n) === total);
    expect(m.length).toBeGreaterThan(0);
  });

  it.each([
    ['much taller than estimated', (i: number) => 30 + (i % 7) * 25],
    ['a little taller than estimated', () => 48],
  ])('lands on a far row a third down the box when the rows above it are %s', (_, height) => {
    const items = Array.from({ length: 5000 }, (_, i) => ({ id: `r${i}`, h: height(i) }));
    const { rerender } = render(list(items));
    rerender(list(items, 4000));
    const box = document.querySelector('.virtual-list') as HTMLElement;
    const row = li(4000)!;
    expect(row).toBeTruthy();
    const row_top = px(row.style.top);
    expect(row_top).toBeGreaterThanOrEqual(box.scrollTop);
    expect(row_top + height(4000)).toBeLessThanOrEqual(box.scrollTop + VIEW);
    // Where it was put, not pushed lower by the rows measured above it.
    expect(Math.abs(row_top - box.scrollTop - VIEW / 3)).toBeLessThan(1);
  });
});

describe('a list whose width changes', () => {
  it('keeps the row at the top of the view, and its offset within it, as every row wraps anew', async () => {
    // Rows wrap to 60 px at the first width and to 30 px at a wider one; the box reports its width changes.
    let wide = false;
    let resized = () => {};
    vi.stubGlobal('ResizeObserver', class {
      constructor(callback: () => void) {
        resized = callback;
      }
      observe() {}
      disconnect() {}
    });
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockImplementation(() => (wide ? 1100 : 600));
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      const h = this.classList.contains('virtual-row') ? (wide ? 30 : 60) : 0;
      return { height: h, width: 600, top: 0, left: 0, right: 600, bottom: h, x: 0, y: 0, toJSON: () => ({}) } as DOMRect;
    });
    const items = Array.from({ length: 2000 }, (_, i) => ({ id: `r${i}`, h: 0 }));
    render(list(items));
    const box = document.querySelector('.virtual-list') as HTMLElement;
    const at_top = () => {
      const row = [...document.querySelectorAll<HTMLElement>('li.virtual-row')].find((r) => {
        const top = px(r.style.top);
        return top <= box.scrollTop && box.scrollTop < top + (wide ? 30 : 60);
      })!;
      return [row.dataset.key, box.scrollTop - px(row.style.top)];
    };
    // Reading row 446, 20 px into it.
    box.scrollTop = 446 * 60 + 20;
    fireEvent.scroll(box);
    await waitFor(() => expect(at_top()).toEqual(['r446', 20]));
    wide = true;
    act(() => resized());
    fireEvent.scroll(box); // the scroll position the list moved, as the browser says it
    await waitFor(() => expect(px(li(446)!.style.top)).toBe(px(li(445)!.style.top) + 30));
    expect(at_top()).toEqual(['r446', 20]);
    vi.unstubAllGlobals();
  });
});

describe('the list for a screen reader', () => {
  it('is named, and each drawn row says where it stands among all rows, far down the list too', () => {
    const items = Array.from({ length: 5000 }, (_, i) => ({ id: `r${i}`, h: 20 }));
    const { rerender } = render(list(items));
    rerender(list(items, 4000));
    expect(document.querySelector('ul')!.getAttribute('aria-label')).toBe('Rows');
    const drawn = Array.from(document.querySelectorAll('li'));
    expect(drawn.length).toBeLessThan(100);
    for (const row of drawn) {
      expect(row.getAttribute('aria-setsize')).toBe('5000');
      expect(row.getAttribute('aria-posinset')).toBe(String(Number(row.dataset.index) + 1));
    }
    expect(li(4000)!.getAttribute('aria-posinset')).toBe('4001');
  });
});

describe('the list by keyboard', () => {
  // Rows of 40 px in a box of 400: a page is 10 rows; only a few dozen of the 1000 are drawn at a time.
  const rows = (items: Item[], on_enter?: (item: Item) => void) => (
    <VirtualList
      items={items}
      row_height={40}
      label="Rows"
      item_key={(i) => i.id}
      on_enter={on_enter}
      row={(i, _, tab) => (
        <a href={`#${i.id}`} tabIndex={tab} data-row-focus>
          {i.id}
        </a>
      )}
    />
  );
  const items = Array.from({ length: 1000 }, (_, i) => ({ id: `r${i}`, h: 40 }));
  const focused = () => (document.activeElement as HTMLElement).closest('li')?.dataset.key;
  const press = (...keys: string[]) => keys.forEach((key) => fireEvent.keyDown(document.activeElement!, { key }));

  it.each([
    [['ArrowDown'], 'r1'],
    [['ArrowUp'], 'r0'],
    [['ArrowDown', 'ArrowDown', 'ArrowUp'], 'r1'],
    [['End'], 'r999'],
    [['End', 'ArrowDown'], 'r999'],
    [['End', 'ArrowUp'], 'r998'],
    [['End', 'Home'], 'r0'],
    [['PageDown'], 'r10'],
    [['PageDown', 'PageDown', 'PageUp'], 'r10'],
    [['PageUp'], 'r0'],
    [['End', 'PageDown'], 'r999'],
    [['End', 'PageUp'], 'r989'],
  ])('%j from the first row focuses %s', (keys, expected) => {
    render(rows(items));
    // The list is one stop of the Tab order: its first row.
    const stops = [...document.querySelectorAll('[data-row-focus]')].filter((e) => (e as HTMLElement).tabIndex === 0);
    expect(stops.map((e) => e.textContent)).toEqual(['r0']);
    (stops[0] as HTMLElement).focus();
    press(...keys);
    expect(focused()).toBe(expected);
    expect((document.activeElement as HTMLElement).tabIndex).toBe(0);
  });

  it('keeps the focused row drawn and focused when the list scrolls away and when the items are read again', () => {
    const { rerender } = render(rows(items));
    (document.querySelector('[data-row-focus]') as HTMLElement).focus();
    press('ArrowDown', 'ArrowDown', 'ArrowDown');
    const box = document.querySelector('.virtual-list') as HTMLElement;
    box.scrollTop = 30000;
    fireEvent.scroll(box);
    expect(li(750)).toBeTruthy();
    expect(focused()).toBe('r3');
    // Read again with a new row on top: the same meeting keeps the focus at its new place.
    rerender(rows([{ id: 'new', h: 40 }, ...items.map((i) => ({ ...i }))]));
    expect(focused()).toBe('r3');
    expect(li(4)?.dataset.key).toBe('r3');
    press('ArrowDown');
    expect(focused()).toBe('r4');
  });

  it('hands Enter on the focused row to the owner', () => {
    const entered: string[] = [];
    render(rows(items, (i) => entered.push(i.id)));
    (document.querySelector('[data-row-focus]') as HTMLElement).focus();
    press('ArrowDown', 'Enter');
    expect(entered).toEqual(['r1']);
  });
});
