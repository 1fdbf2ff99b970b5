// A summary's Markdown shown as elements: headings, bullet and numbered lists, quotes, rules, paragraphs, and
// bold, italic and code inside a line. The text a model wrote never becomes HTML: every piece is a text node, so
// a summary that holds markup or script shows it as text.
import type { ComponentChildren, JSX } from 'preact';

const INLINE = /(\*\*[^*]+\*\*|__[^_]+__|\*[^*\s][^*]*\*|_[^_\s][^_]*_|`[^`]+`)/;

export function inline(text: string): ComponentChildren[] {
  return text
    .split(INLINE)
    .filter((part) => part !== '')
    .map((part, i) => {
      if (/^(\*\*|__).+\1$/.test(part)) return <strong key={i}>{part.slice(2, -2)}</strong>;
      if (part.startsWith('`') && part.endsWith('`') && part.length > 1) return <code key={i}>{part.slice(1, -1)}</code>;
      if (/^([*_]).+\1$/.test(part)) return <em key={i}>{part.slice(1, -1)}</em>;
      return part;
    });
}

type Block =
  | { kind: 'heading'; level: number; text: string }
  | { kind: 'list'; ordered: boolean; items: string[] }
  | { kind: 'quote'; text: string }
  | { kind: 'rule' }
  | { kind: 'paragraph'; text: string };

export function blocks(markdown: string): Block[] {
  const out: Block[] = [];
  const lines = markdown.replace(/\r\n?/g, '\n').split('\n');
  for (const raw of lines) {
    const line = raw.trimEnd();
    const last = out[out.length - 1];
    let m: RegExpMatchArray | null;
    if (line.trim() === '') {
      out.push({ kind: 'paragraph', text: '' }); // a break between blocks, dropped below
    } else if ((m = line.match(/^\s*(#{1,6})\s+(.*)$/))) {
      out.push({ kind: 'heading', level: m[1].length, text: m[2].replace(/\s+#+\s*$/, '') });
    } else if (/^\s*([-*_])(\s*\1){2,}\s*$/.test(line)) {
      out.push({ kind: 'rule' });
    } else if ((m = line.match(/^\s*([-*+]|\d+[.)])\s+(.*)$/))) {
      const ordered = /\d/.test(m[1]);
      if (last?.kind === 'list' && last.ordered === ordered) last.items.push(m[2]);
      else out.push({ kind: 'list', ordered, items: [m[2]] });
    } else if ((m = line.match(/^\s*>\s?(.*)$/))) {
      if (last?.kind === 'quote') last.text += ` ${m[1]}`;
      else out.push({ kind: 'quote', text: m[1] });
    } else if (last?.kind === 'paragraph' && last.text !== '') {
      last.text += ` ${line.trim()}`;
    } else {
      out.push({ kind: 'paragraph', text: line.trim() });
    }
  }
  return out.filter((b) => b.kind !== 'paragraph' || b.text !== '');
}

export function Markdown({ text }: { text: string }) {
  return (
    <div class="markdown">
      {blocks(text).map((b, i) => {
        switch (b.kind) {
          case 'heading': {
            const Tag = `h${Math.min(b.level + 1, 6)}` as keyof JSX.IntrinsicElements;
            return <Tag key={i}>{inline(b.text)}</Tag>;
          }
          case 'list': {
            const items = b.items.map((item, j) => <li key={j}>{inline(item)}</li>);
            return b.ordered ? <ol key={i}>{items}</ol> : <ul key={i}>{items}</ul>;
          }
          case 'quote':
            return <blockquote key={i}>{inline(b.text)}</blockquote>;
          case 'rule':
            return <hr key={i} />;
          default:
            return <p key={i}>{inline(b.text)}</p>;
        }
      })}
    </div>
  );
}
