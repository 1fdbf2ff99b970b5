import { render } from '@testing-library/preact';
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
  it('places each drawn row below the measured ones and counts undrawn rows at the estimate', () => {
    const items = Array.from({ length: 1000 }, (_, i) => ({ id: `r${i}`, h: i === 1 ? 300 : 20 }));
    render(list(items));
    expect(px(li(1)!.style.top)).toBe(20);
    expect(px(li(2)!.style.top)).toBe(320);
    expect(li(2)!.style.height).toBe('');
    // The whole height is the measured rows (the first m, all drawn at some time) and the estimate for the rest.
    const drawn = document.querySelectorAll('li').length;
    const total = px(document.querySelector('ul')!.style.height);
    const m = (300 + 40 * 1000 - 20 - total) / 20;
    expect(Number.isInteger(m) && m >= drawn && m < 1000).toBe(true);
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
