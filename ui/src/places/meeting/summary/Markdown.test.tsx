import { act, render, waitFor } from '@testing-library/preact';
import type { Nodes } from 'mdast';
import { DEGENERATE, ORDINARY_KINDS } from '../../../../e2e/summary_shapes.mjs';
import { hand_workers } from '../../../test/parser_worker';
import { Markdown, MAX_DEPTH } from './Markdown';
import { PARSE_BUDGET_MS } from './markdown_bounds';
import { parse_markdown } from './markdown_parse';
import { use_parser_worker } from './markdown_parser';

const busy = (md: Element) => md.getAttribute('aria-busy') === 'true';

// The summary as drawn once the parser has answered and the tree is drawn, over frames for a long one.
async function draw(text: string) {
  const md = render(<Markdown text={text} />).container.querySelector('.markdown')!;
  await waitFor(() => expect(busy(md)).toBe(false), { timeout: 15_000 });
  return md;
}

describe('a summary written in Markdown', () => {
  it('draws a table with its head, cells and alignment', async () => {
    const md = await draw('## Actions\n\n| Owner | Task | Due |\n|:--|--|--:|\n| Ann | Ship **v2** | Fri |\n| Bo | `fix` it | Mon |\n');
    const table = md.querySelector('table')!;
    expect([...table.querySelectorAll('thead th')].map((c) => c.textContent)).toEqual(['Owner', 'Task', 'Due']);
    expect([...table.querySelectorAll('tbody tr')].map((r) => [...r.children].map((c) => c.textContent))).toEqual([
      ['Ann', 'Ship v2', 'Fri'],
      ['Bo', 'fix it', 'Mon'],
    ]);
    expect(table.querySelector('tbody strong')!.textContent).toBe('v2');
    expect(table.querySelector('tbody code')!.textContent).toBe('fix');
    expect((table.querySelector('td:last-child') as HTMLElement).style.textAlign).toBe('right');
    expect(md.textContent).not.toContain('|');
  });

  it('draws headings below the section, lists, emphasis and code', async () => {
    const md = await draw(
      '# Plan\n\n### Risks\n\n1. first *soft* point\n2. second ~~gone~~ point\n\n- [x] done\n- [ ] open\n\n> quoted\n\n---\n\n```\nconst a = 1;\n```\n',
    );
    expect([...md.querySelectorAll('h2, h4')].map((h) => `${h.tagName} ${h.textContent}`)).toEqual(['H2 Plan', 'H4 Risks']);
    expect([...md.querySelectorAll('ol > li')].map((li) => li.textContent)).toEqual(['first soft point', 'second gone point']);
    expect(md.querySelector('ol em')!.textContent).toBe('soft');
    expect(md.querySelector('ol del')!.textContent).toBe('gone');
    const ticks = [...md.querySelectorAll('ul input[type="checkbox"]')] as HTMLInputElement[];
    expect(ticks.map((t) => t.checked)).toEqual([true, false]);
    expect(md.querySelector('blockquote')!.textContent).toBe('quoted');
    expect(md.querySelector('hr')).toBeTruthy();
    expect(md.querySelector('pre > code')!.textContent).toBe('const a = 1;\n'.trimEnd());
  });

  it('never turns what the model wrote into markup', async () => {
    const md = await draw('<img src=x onerror="alert(1)">\n\nHi <b>there</b> [site](javascript:alert(1)) ![pic](http://x/y.png)\n\n<script>bad()</script>');
    expect(md.querySelector('img, b, script, a')).toBeNull();
    expect(md.textContent).toContain('<img src=x onerror="alert(1)">');
    expect(md.textContent).toContain('Hi <b>there</b> site (javascript:alert(1)) pic');
    expect(md.textContent).toContain('<script>bad()</script>');
  });

  // An HTML opener that never closes once made the parser read the rest of the paragraph again at each one.
  it.each(['a <?', 'a <!A', 'a <!--'])('reads "%s" repeated to 32 KB as text, with every character kept', async (unit) => {
    const text = unit.repeat(Math.floor((32 * 1024) / unit.length));
    const kinds = new Set<string>();
    const visit = (n: Nodes) => {
      kinds.add(n.type);
      if ('children' in n) n.children.forEach(visit);
    };
    visit(parse_markdown(text)!);
    expect(kinds.has('html')).toBe(false);
    const md = await draw(text);
    const shown = [...md.children].filter((c) => !c.classList.contains('md-plain-note')).map((c) => c.textContent).join('');
    expect(shown).toBe(text);
  });

  it('draws deep nesting to the deepest level, and the rest inside it as the text it was written as, wrapped', async () => {
    for (const markers of [40, 8000]) {
      const md = await draw(`${'>'.repeat(markers)} deep words`);
      let depth = 0;
      let deepest: Element | null = null;
      for (let q = md.querySelector('blockquote'); q; q = q.querySelector(':scope > blockquote')) {
        depth += 1;
        deepest = q;
      }
      expect(depth).toBe(MAX_DEPTH);
      const rest = deepest!.querySelector(':scope > .md-deep') as HTMLElement;
      expect(rest.textContent).toBe(`${'>'.repeat(markers - MAX_DEPTH)} deep words`);
      expect(rest.style.overflowWrap).toBe('anywhere');
    }
  });

  it('keeps what a code block holds, however it starts', async () => {
    const code = `${'> '.repeat(40)}not a quote\n${'- '.repeat(40)}nor a list`;
    expect((await draw(`\`\`\`\n${code}\n\`\`\`\n`)).querySelector('pre > code')!.textContent).toBe(code);
  });
});

// A summary as a model writes it: sections, a table, tick boxes, a nested list, emphasis and links.
const SECTION =
  '## Decisions\n\nThe team agreed to ship **version two** on Friday, after the *review* of the open points.\n\n' +
  '| Owner | Task | Due |\n|---|---|---|\n| Ann | Prepare the `release` notes | Thu |\n| Bo | Fix the [login](http://x/y) bug | Fri |\n\n' +
  '- [x] Agree on the date\n- [ ] Send the notes to ~~everyone~~ the customer\n  - with the _new_ prices\n\n';

describe('a summary too long or too intricate to parse in time', () => {
  const plain = (md: Element) => [...md.querySelectorAll('p.md-plain')].map((p) => p.textContent);

  it.each([
    ['emphasis delimiters in one paragraph', '*_'.repeat(8000)],
    ['the same over many lines', '*_\n'.repeat(2500)],
    ['brackets in one paragraph', '[a]('.repeat(4000)],
    ['a long text', SECTION.repeat(150)],
    ['many lines', 'x\n'.repeat(2500)],
    ['a very wide table row', `${'|a'.repeat(300)}\n${'|-'.repeat(300)}\n`],
    ['a list nested by indentation', Array.from({ length: 120 }, (_, i) => `${' '.repeat(i * 2)}- x`).join('\n')],
  ])('%s is shown as plain text, as written', async (_shape, text) => {
    const md = await draw(text);
    expect(md.querySelector('.md-plain-note')).toBeTruthy();
    expect(md.querySelector('em, strong, h3, table, ul, a')).toBeNull();
    // Every character is there but the blank lines between the paragraphs.
    const squeezed = (t: string) => t.replace(/\s+/g, '');
    expect(squeezed(plain(md).join(''))).toBe(squeezed(text));
  });

  // Shapes within every count made before parsing, whose trees hold more nodes than the page draws (the parse in the
  // test's thread always answers, however long it takes: what stays plain here is turned away for its nodes).
  it.each([
    ['lists nested to the deepest level drawn, on 128 lines', DEGENERATE['lists-128x32']],
    ['a table of 250 rows of 64 cells', DEGENERATE['table-250x64']],
  ])('%s is more than the page draws, and is shown plain', async (_shape, text) => {
    const md = await draw(text);
    expect(md.querySelector('.md-plain-note')).toBeTruthy();
    expect(md.querySelector('ul, table')).toBeNull();
    expect(plain(md).join('')).toBe(text);
  });

  // A paragraph drawn plain lets single spaces collapse, unless it is made mostly of blanks that collapsing would
  // lose: each of those must sit in an element that keeps it.
  it.each([
    ['indentation, a tab and a run of blanks in prose', `  indented\tby a tab,  twice spaced \nand then ${'single spaces between words '.repeat(10)}`, 'pre-line'],
    ['words spaced twice all through', 'a  <?'.repeat(4000), 'pre-wrap'],
  ])('keeps %s as written', async (_shape, block, paragraph) => {
    const md = await draw(`${'*_'.repeat(8000)}\n\n${block}`);
    const p = md.querySelectorAll('p.md-plain')[1] as HTMLElement;
    expect(p.textContent).toBe(block);
    expect(p.style.whiteSpace).toBe(paragraph);
    const walk = document.createTreeWalker(p, NodeFilter.SHOW_TEXT);
    for (let t = walk.nextNode(); t; t = walk.nextNode()) {
      if ((t.parentElement as HTMLElement).style.whiteSpace === 'pre-wrap') continue;
      expect(t.textContent).not.toMatch(/^[ \t]|[ \t]$|[ \t]{2}|\t/m);
    }
  });

  it('keeps its blocks as paragraphs', async () => {
    expect(plain(await draw(`${'*_'.repeat(8000)}\n\nsecond\n  \nthird`)).slice(1)).toEqual(['second', 'third']);
  });

  it('is not a long summary a model writes, which is drawn as Markdown', async () => {
    const md = await draw(SECTION.repeat(60));
    expect(md.querySelector('.md-plain-note')).toBeNull();
    expect(md.querySelectorAll('h3')).toHaveLength(60);
    expect(md.querySelectorAll('table')).toHaveLength(60);
    expect(md.querySelectorAll('ul ul li')).toHaveLength(60);
  });
});

// Each ordinary shape up to the longest text the page parses: the bounds hold whatever the shape, so none is turned
// away for its length.
describe('an ordinary summary up to the longest the page parses', () => {
  const holds: Record<string, [string, (n: number) => boolean][]> = {
    prose: [['p', (n) => n >= 100]],
    bullets: [['ul > li', (n) => n >= 500], ['h3', (n) => n >= 25]],
    table: [['table tbody tr', (n) => n === 250], ['thead th', (n) => n === 4]],
    sections: [['h3', (n) => n >= 50], ['table', (n) => n >= 50], ['blockquote', (n) => n >= 50], ['input[type="checkbox"]', (n) => n >= 100], ['.md-link', (n) => n >= 100]],
  };
  it.each(Object.entries(ORDINARY_KINDS))('%s of 32 KB is drawn as Markdown', async (name, make) => {
    const md = await draw(make(32 * 1024));
    expect(md.querySelector('.md-plain-note')).toBeNull();
    for (const [selector, enough] of holds[name]) {
      const n = md.querySelectorAll(selector).length;
      expect(enough(n), `${n} of ${selector}`).toBe(true);
    }
  });
});

describe('the parse beside the page', () => {
  afterEach(() => vi.useRealTimers());

  it('shows the text at once, and gives up on a parse that takes too long', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const workers = hand_workers();
    use_parser_worker(workers.make);
    const text = '# Plan\n\n- one  point\n- another';
    const md = render(<Markdown text={text} />).container.querySelector('.markdown')!;
    // At once: the text as written, waiting for its Markdown, and not yet said to stay plain.
    expect(busy(md)).toBe(true);
    expect([...md.querySelectorAll('p.md-plain')].map((p) => p.textContent)).toEqual(['# Plan', '- one  point\n- another']);
    expect(md.querySelector('.md-plain-note')).toBeNull();
    expect(workers.started[0].requests.map((r) => r.text)).toEqual([text]);
    act(() => {
      vi.advanceTimersByTime(PARSE_BUDGET_MS - 1);
    });
    expect(busy(md)).toBe(true);
    act(() => {
      vi.advanceTimersByTime(1);
    });
    expect(busy(md)).toBe(false);
    expect(md.querySelector('.md-plain-note')).toBeTruthy();
    expect(workers.started[0].ended).toBe(true);
    // Its answer after the budget changes nothing, and the next summary has a worker of its own.
    vi.useRealTimers();
    await act(() => workers.started[0].answer(text));
    expect(md.querySelector('h2, ul')).toBeNull();
    render(<Markdown text="# Next" />);
    expect(workers.started[1].requests.map((r) => r.text)).toEqual(['# Next']);
    await act(() => workers.started[1].answer('# Next'));
    await waitFor(() => expect(document.querySelector('h2')?.textContent).toBe('Next'));
    expect(md.querySelector('h2, ul')).toBeNull();
  });

  it('draws the answer for the text shown, never one that comes late for a text shown before', async () => {
    const workers = hand_workers();
    use_parser_worker(workers.make);
    const { container, rerender } = render(<Markdown text="# First" />);
    rerender(<Markdown text="# Second" />);
    const md = container.querySelector('.markdown')!;
    expect(md.textContent).toBe('# Second');
    // Nobody waits for the first any more: its worker is ended and the second goes to a new one.
    expect(workers.started[0].ended).toBe(true);
    expect(workers.started[1].requests.map((r) => r.text)).toEqual(['# Second']);
    await act(() => workers.started[0].answer('# First'));
    expect(busy(md)).toBe(true);
    expect(md.textContent).toBe('# Second');
    await act(() => workers.started[1].answer('# Second'));
    await waitFor(() => expect(md.querySelector('h2')?.textContent).toBe('Second'));
    // A text shown again is drawn at once from the answer kept for it.
    rerender(<Markdown text="# Third" />);
    rerender(<Markdown text="# Second" />);
    expect(workers.started.map((w) => w.requests.map((r) => r.text))).toEqual([['# First'], ['# Second', '# Third']]);
    await waitFor(() => expect(md.querySelector('h2')?.textContent).toBe('Second'));
  });
});
