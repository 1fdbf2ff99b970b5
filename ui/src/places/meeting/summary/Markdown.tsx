// A summary's Markdown shown as elements: headings, lists (numbered, bulleted, with tick boxes), tables, quotes,
// rules, code blocks and paragraphs, and bold, italic, struck-through and code inside a line. The text is parsed
// into a syntax tree (CommonMark with the GitHub tables and lists) and the tree is drawn node by node: nothing a
// model wrote ever becomes HTML, so markup or script in a summary shows as the text it is. Links show their text
// and their address, but do not navigate the window.
import type { ComponentChildren, JSX } from 'preact';
import type { Nodes, PhrasingContent, RootContent, TableRow } from 'mdast';
import { fromMarkdown } from 'mdast-util-from-markdown';
import { gfmFromMarkdown } from 'mdast-util-gfm';
import { gfm } from 'micromark-extension-gfm';

export function parse(markdown: string) {
  return fromMarkdown(markdown, { extensions: [gfm()], mdastExtensions: [gfmFromMarkdown()] });
}

const children = (nodes: readonly Nodes[]): ComponentChildren[] => nodes.map((n, i) => node(n, i));

const ALIGN: Record<string, JSX.CSSProperties['textAlign']> = { left: 'left', center: 'center', right: 'right' };

function table_row(row: TableRow, align: readonly (string | null | undefined)[], head: boolean, key: number) {
  const Cell = head ? 'th' : 'td';
  return (
    <tr key={key}>
      {row.children.map((cell, i) => (
        <Cell key={i} style={align[i] ? { textAlign: ALIGN[align[i]!] } : undefined} scope={head ? 'col' : undefined}>
          {children(cell.children)}
        </Cell>
      ))}
    </tr>
  );
}

function link_text(label: readonly PhrasingContent[], url: string, key: number) {
  const shown = label.map((n) => ('value' in n ? n.value : '')).join('');
  return (
    <span key={key} class="md-link">
      {children(label)}
      {url && url !== shown && url !== `mailto:${shown}` ? ` (${url})` : ''}
    </span>
  );
}

function node(n: Nodes, key: number): ComponentChildren {
  switch (n.type) {
    case 'root':
      return children(n.children);
    case 'paragraph':
      return <p key={key}>{children(n.children)}</p>;
    case 'heading': {
      // The section's own heading is a level 2: the summary's headings sit below it.
      const Tag = `h${Math.min(n.depth + 1, 6)}` as keyof JSX.IntrinsicElements;
      return <Tag key={key}>{children(n.children)}</Tag>;
    }
    case 'thematicBreak':
      return <hr key={key} />;
    case 'blockquote':
      return <blockquote key={key}>{children(n.children)}</blockquote>;
    case 'list': {
      const items = n.children.map((item, i) => (
        <li key={i} class={item.checked === null || item.checked === undefined ? undefined : 'md-task'}>
          {item.checked !== null && item.checked !== undefined && (
            <input type="checkbox" checked={item.checked} disabled aria-label={item.checked ? 'Done' : 'Not done'} />
          )}
          {/* A tight list's items are lines, not paragraphs. */}
          {item.spread
            ? children(item.children)
            : item.children.map((c, j) => (c.type === 'paragraph' ? <span key={j}>{children(c.children)}</span> : node(c, j)))}
        </li>
      ));
      return n.ordered ? (
        <ol key={key} start={n.start ?? undefined}>
          {items}
        </ol>
      ) : (
        <ul key={key}>{items}</ul>
      );
    }
    case 'table': {
      const [head, ...body] = n.children;
      const align = n.align ?? [];
      return (
        <div key={key} class="md-table">
          <table>
            {head && <thead>{table_row(head, align, true, 0)}</thead>}
            {body.length > 0 && <tbody>{body.map((r, i) => table_row(r, align, false, i))}</tbody>}
          </table>
        </div>
      );
    }
    case 'code':
      return (
        <pre key={key}>
          <code>{n.value}</code>
        </pre>
      );
    case 'html':
    case 'text':
      return n.value;
    case 'emphasis':
      return <em key={key}>{children(n.children)}</em>;
    case 'strong':
      return <strong key={key}>{children(n.children)}</strong>;
    case 'delete':
      return <del key={key}>{children(n.children)}</del>;
    case 'inlineCode':
      return <code key={key}>{n.value}</code>;
    case 'break':
      return <br key={key} />;
    case 'link':
      return link_text(n.children, n.url, key);
    case 'linkReference':
      return <span key={key}>{children(n.children)}</span>;
    case 'image':
    case 'imageReference':
      return n.alt ?? '';
    case 'footnoteReference':
      return `[${n.label ?? n.identifier}]`;
    case 'footnoteDefinition':
      return (
        <div key={key} class="md-footnote">
          [{n.label ?? n.identifier}] {children(n.children)}
        </div>
      );
    default:
      return 'children' in n ? children((n as { children: RootContent[] }).children) : null;
  }
}

export function Markdown({ text }: { text: string }) {
  return <div class="markdown">{node(parse(text), 0)}</div>;
}
