// A summary's Markdown shown as elements: headings, lists (numbered, bulleted, with tick boxes), tables, quotes,
// rules, code blocks and paragraphs, and bold, italic, struck-through and code inside a line. The text is parsed
// into a syntax tree (CommonMark with the GitHub tables and lists) and the tree is drawn node by node: nothing a
// model wrote ever becomes HTML, so markup or script in a summary shows as the text it is. Links show their text
// and their address, but do not navigate the window. The tree is parsed and drawn once per text (the meeting's
// page redraws at every player tick), and only a text within the parser's bounds is parsed, within a bound on the
// parser's steps (`markdown_bounds.ts`): a longer or more intricate one is shown as plain paragraphs, so no summary can hold the window up. The tree is
// drawn only so deep: what lies deeper is shown, wrapped, as the text it was written as inside the deepest level,
// so no summary can overflow the stack or the width of the pane.
import type { ComponentChildren, JSX } from 'preact';
import { useMemo } from 'preact/hooks';
import type { Nodes, PhrasingContent, RootContent, TableRow } from 'mdast';
import { fromMarkdown } from 'mdast-util-from-markdown';
import { gfmFromMarkdown } from 'mdast-util-gfm';
import { gfm } from 'micromark-extension-gfm';
import { MAX_PARSE_STEPS, parse_steps_counted, text_to_parse, within_steps } from './markdown_bounds';

// HTML is never drawn (a summary's markup shows as the text it is), so the parser does not look for it: its scan
// for where an HTML construct ends re-reads the rest of the paragraph at every opener that does not close.
const NO_HTML = { disable: { null: ['htmlFlow', 'htmlText'] } };

// The tree of a text, or null when the parse takes more than `steps` of the parser's steps.
export function parse(markdown: string, steps = MAX_PARSE_STEPS) {
  return within_steps(steps, () =>
    fromMarkdown(markdown, { extensions: [gfm(), NO_HTML, parse_steps_counted], mdastExtensions: [gfmFromMarkdown()] }),
  );
}

// Far beyond any nesting a summary needs, and far within what drawing can take.
export const MAX_DEPTH = 32;

// Each drawing keeps the text it was parsed from: a subtree too deep is shown as that text.
interface Drawing {
  source: string;
  depth: number;
}

const children = (nodes: readonly Nodes[], at: Drawing): ComponentChildren[] => {
  const below = { source: at.source, depth: at.depth + 1 };
  return nodes.map((n, i) => node(n, i, below));
};

function as_written(n: Nodes, key: number, at: Drawing): ComponentChildren {
  const start = n.position?.start.offset;
  const end = n.position?.end.offset;
  const text = start === undefined || end === undefined ? '' : at.source.slice(start, end);
  return (
    <span key={key} class="md-deep" style={{ whiteSpace: 'pre-wrap', overflowWrap: 'anywhere' }}>
      {text}
    </span>
  );
}

const ALIGN: Record<string, JSX.CSSProperties['textAlign']> = { left: 'left', center: 'center', right: 'right' };

function table_row(row: TableRow, align: readonly (string | null | undefined)[], head: boolean, key: number, at: Drawing) {
  const Cell = head ? 'th' : 'td';
  return (
    <tr key={key}>
      {row.children.map((cell, i) => (
        <Cell key={i} style={align[i] ? { textAlign: ALIGN[align[i]!] } : undefined} scope={head ? 'col' : undefined}>
          {children(cell.children, at)}
        </Cell>
      ))}
    </tr>
  );
}

function link_text(label: readonly PhrasingContent[], url: string, key: number, at: Drawing) {
  const shown = label.map((n) => ('value' in n ? n.value : '')).join('');
  return (
    <span key={key} class="md-link">
      {children(label, at)}
      {url && url !== shown && url !== `mailto:${shown}` ? ` (${url})` : ''}
    </span>
  );
}

function node(n: Nodes, key: number, at: Drawing): ComponentChildren {
  if (at.depth > MAX_DEPTH && 'children' in n) return as_written(n, key, at);
  switch (n.type) {
    case 'root':
      return children(n.children, at);
    case 'paragraph':
      return <p key={key}>{children(n.children, at)}</p>;
    case 'heading': {
      // The section's own heading is a level 2: the summary's headings sit below it.
      const Tag = `h${Math.min(n.depth + 1, 6)}` as keyof JSX.IntrinsicElements;
      return <Tag key={key}>{children(n.children, at)}</Tag>;
    }
    case 'thematicBreak':
      return <hr key={key} />;
    case 'blockquote':
      return <blockquote key={key}>{children(n.children, at)}</blockquote>;
    case 'list': {
      const items = n.children.map((item, i) => (
        <li key={i} class={item.checked === null || item.checked === undefined ? undefined : 'md-task'}>
          {item.checked !== null && item.checked !== undefined && (
            <input type="checkbox" checked={item.checked} disabled aria-label={item.checked ? 'Done' : 'Not done'} />
          )}
          {/* A tight list's items are lines, not paragraphs. */}
          {item.spread
            ? children(item.children, at)
            : item.children.map((c, j) => (c.type === 'paragraph' ? <span key={j}>{children(c.children, at)}</span> : node(c, j, at)))}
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
            {head && <thead>{table_row(head, align, true, 0, at)}</thead>}
            {body.length > 0 && <tbody>{body.map((r, i) => table_row(r, align, false, i, at))}</tbody>}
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
    case 'text':
      return n.value;
    case 'emphasis':
      return <em key={key}>{children(n.children, at)}</em>;
    case 'strong':
      return <strong key={key}>{children(n.children, at)}</strong>;
    case 'delete':
      return <del key={key}>{children(n.children, at)}</del>;
    case 'inlineCode':
      return <code key={key}>{n.value}</code>;
    case 'break':
      return <br key={key} />;
    case 'link':
      return link_text(n.children, n.url, key, at);
    case 'linkReference':
      return <span key={key}>{children(n.children, at)}</span>;
    case 'image':
    case 'imageReference':
      return n.alt ?? '';
    case 'footnoteReference':
      return `[${n.label ?? n.identifier}]`;
    case 'footnoteDefinition':
      return (
        <div key={key} class="md-footnote">
          [{n.label ?? n.identifier}] {children(n.children, at)}
        </div>
      );
    default:
      return 'children' in n ? children((n as { children: RootContent[] }).children, at) : null;
  }
}

// Beyond the parser's bounds: the text as it was written, a paragraph per blank-line-separated block. The window
// lays every preserved blank out on its own, which for 32 KB of short words takes a tenth of a second and more, so
// a paragraph keeps only its line breaks and lets single spaces between words collapse, which draws them the same;
// the blanks that collapsing would lose (runs of them, tabs, and those at a line's start or end) are kept as written
// in spans of their own. A span costs the window more than the blanks it holds, so a paragraph made mostly of such
// runs is kept whole as written instead.
const KEPT_BLANKS = /^[ \t]+|[ \t]+$|[ \t]{2,}|\t/gm;
const BLANKS_PER_SPAN = 8;

function plain_block(block: string, key: number): ComponentChildren {
  const runs = [...block.matchAll(KEPT_BLANKS)];
  const style = { whiteSpace: 'pre-wrap', overflowWrap: 'anywhere' } as const;
  if (runs.length * BLANKS_PER_SPAN > (block.match(/[ \t]/g)?.length ?? 0)) {
    return (
      <p key={key} class="md-plain" style={style}>
        {block}
      </p>
    );
  }
  const pieces: ComponentChildren[] = [];
  let at = 0;
  for (const run of runs) {
    if (run.index > at) pieces.push(block.slice(at, run.index));
    pieces.push(
      <span key={run.index} class="md-blanks" style={{ whiteSpace: 'pre-wrap' }}>
        {run[0]}
      </span>,
    );
    at = run.index + run[0].length;
  }
  pieces.push(block.slice(at));
  return (
    <p key={key} class="md-plain" style={{ ...style, whiteSpace: 'pre-line' }}>
      {pieces}
    </p>
  );
}

function plain(text: string): ComponentChildren {
  return (
    <>
      <p class="md-plain-note">This summary is long or intricate, so it is shown as plain text.</p>
      {text.split(/\n[ \t]*\n/).map(plain_block)}
    </>
  );
}

function draw(text: string): ComponentChildren {
  const parsed = text_to_parse(text, MAX_DEPTH);
  const tree = parsed === null ? null : parse(parsed);
  return tree === null ? plain(text) : node(tree, 0, { source: text, depth: 0 });
}

export function Markdown({ text }: { text: string }) {
  const drawn = useMemo(() => draw(text), [text]);
  return <div class="markdown">{drawn}</div>;
}
