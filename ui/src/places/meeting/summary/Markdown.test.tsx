import { render } from '@testing-library/preact';
import { Markdown, MAX_DEPTH } from './Markdown';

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

  it('draws deep nesting only so deep, and the rest as the text it was written as', () => {
    const md = draw(`${'>'.repeat(1600)} deep words`);
    let depth = 0;
    for (let q = md.querySelector('blockquote'); q; q = q.querySelector(':scope > blockquote')) depth += 1;
    expect(depth).toBeGreaterThan(MAX_DEPTH / 2);
    expect(depth).toBeLessThanOrEqual(MAX_DEPTH);
    expect(md.querySelector('.md-deep')!.textContent).toMatch(/^>+ deep words$/);
  });
});
