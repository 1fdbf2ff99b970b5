import { render } from '@testing-library/preact';
import type { Nodes } from 'mdast';
import { Markdown, MAX_DEPTH, parse } from './Markdown';

const draw = (text: string) => render(<Markdown text={text} />).container.querySelector('.markdown')!;

describe('a summary written in Markdown', () => {
  it('draws a table with its head, cells and alignment', () => {
    const md = draw('## Actions\n\n| Owner | Task | Due |\n|:--|--|--:|\n| Ann | Ship **v2** | Fri |\n| Bo | `fix` it | Mon |\n');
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

  it('draws headings below the section, lists, emphasis and code', () => {
    const md = draw(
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

  it('never turns what the model wrote into markup', () => {
    const md = draw('<img src=x onerror="alert(1)">\n\nHi <b>there</b> [site](javascript:alert(1)) ![pic](http://x/y.png)\n\n<script>bad()</script>');
    expect(md.querySelector('img, b, script, a')).toBeNull();
    expect(md.textContent).toContain('<img src=x onerror="alert(1)">');
    expect(md.textContent).toContain('Hi <b>there</b> site (javascript:alert(1)) pic');
    expect(md.textContent).toContain('<script>bad()</script>');
  });

  // An HTML opener that never closes once made the parser read the rest of the paragraph again at each one.
  it.each(['a <?', 'a <!A', 'a <!--'])('reads "%s" repeated to 32 KB as text, with every character kept', (unit) => {
    const text = unit.repeat(Math.floor((32 * 1024) / unit.length));
    const kinds = new Set<string>();
    const visit = (n: Nodes) => {
      kinds.add(n.type);
      if ('children' in n) n.children.forEach(visit);
    };
    visit(parse(text, Infinity)!);
    expect(kinds.has('html')).toBe(false);
    const md = draw(text);
    const shown = [...md.children].filter((c) => !c.classList.contains('md-plain-note')).map((c) => c.textContent).join('');
    expect(shown).toBe(text);
  });

  it('draws deep nesting to the deepest level, and the rest inside it as the text it was written as, wrapped', () => {
    for (const markers of [40, 8000]) {
      const md = draw(`${'>'.repeat(markers)} deep words`);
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

  it('keeps what a code block holds, however it starts', () => {
    const code = `${'> '.repeat(40)}not a quote\n${'- '.repeat(40)}nor a list`;
    expect(draw(`\`\`\`\n${code}\n\`\`\`\n`).querySelector('pre > code')!.textContent).toBe(code);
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
  ])('%s is shown as plain text, as written', (_shape, text) => {
    const md = draw(text);
    expect(md.querySelector('.md-plain-note')).toBeTruthy();
    expect(md.querySelector('em, strong, h3, table, ul, a')).toBeNull();
    // Every character is there but the blank lines between the paragraphs.
    const squeezed = (t: string) => t.replace(/\s+/g, '');
    expect(squeezed(plain(md).join(''))).toBe(squeezed(text));
  });

  // Shapes within every count made before parsing, whose parse passes the bound on the parser's steps: a table's
  // cells weigh more than their characters, for the work each takes after its rows are read.
  it.each([
    ['lists nested to the deepest level drawn', `${'- '.repeat(MAX_DEPTH)}deep words\n`.repeat(128)],
    ['a table of 200 rows of 64 cells', `${'|a'.repeat(63)}|\n${'|-'.repeat(63)}|\n${`${'|a'.repeat(63)}|\n`.repeat(198)}`],
  ])('%s passes the bound on the parser\'s steps, and is drawn plain', (_shape, text) => {
    expect(parse(text, Infinity)).not.toBeNull();
    expect(parse(text)).toBeNull();
    const md = draw(text);
    expect(md.querySelector('.md-plain-note')).toBeTruthy();
    expect(md.querySelector('ul, table')).toBeNull();
    expect(plain(md).join('')).toBe(text);
  });

  // A paragraph drawn plain lets single spaces collapse, unless it is made mostly of blanks that collapsing would
  // lose: each of those must sit in an element that keeps it.
  it.each([
    ['indentation, a tab and a run of blanks in prose', `  indented\tby a tab,  twice spaced \nand then ${'single spaces between words '.repeat(10)}`, 'pre-line'],
    ['words spaced twice all through', 'a  <?'.repeat(4000), 'pre-wrap'],
  ])('keeps %s as written', (_shape, block, paragraph) => {
    const md = draw(`${'*_'.repeat(8000)}\n\n${block}`);
    const p = md.querySelectorAll('p.md-plain')[1] as HTMLElement;
    expect(p.textContent).toBe(block);
    expect(p.style.whiteSpace).toBe(paragraph);
    const walk = document.createTreeWalker(p, NodeFilter.SHOW_TEXT);
    for (let t = walk.nextNode(); t; t = walk.nextNode()) {
      if ((t.parentElement as HTMLElement).style.whiteSpace === 'pre-wrap') continue;
      expect(t.textContent).not.toMatch(/^[ \t]|[ \t]$|[ \t]{2}|\t/m);
    }
  });

  it('keeps its blocks as paragraphs', () => {
    expect(plain(draw(`${'*_'.repeat(8000)}\n\nsecond\n  \nthird`)).slice(1)).toEqual(['second', 'third']);
  });

  it('is not a long summary a model writes, which is drawn as Markdown', () => {
    const md = draw(SECTION.repeat(60));
    expect(md.querySelector('.md-plain-note')).toBeNull();
    expect(md.querySelectorAll('h3')).toHaveLength(60);
    expect(md.querySelectorAll('table')).toHaveLength(60);
    expect(md.querySelectorAll('ul ul li')).toHaveLength(60);
  });
});
