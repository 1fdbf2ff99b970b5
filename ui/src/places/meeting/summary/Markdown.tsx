// A summary's Markdown shown as elements: headings, lists (numbered, bulleted, with tick boxes), tables, quotes,
// rules, code blocks and paragraphs, and bold, italic, struck-through and code inside a line. The text is parsed
// into a syntax tree (CommonMark with the GitHub tables and lists) and the tree is drawn node by node: nothing a
// model wrote ever becomes HTML, so markup or script in a summary shows as the text it is. Links show their text
// and their address, but do not navigate the window. The parse runs in a worker beside the page
// (`markdown_parser.ts`): the text is shown at once as plain paragraphs, and drawn as Markdown when its tree comes.
// Only a text within the parser's bounds is parsed, and only a tree that comes within its time and is small enough
// is drawn (`markdown_bounds.ts`): a longer or more intricate text stays plain, so no summary can hold the window
// up. The tree is drawn only so deep: what lies deeper is shown, wrapped, as the text it was written as inside the
// deepest level, so no summary can overflow the stack or the width of the pane.
import type { ComponentChildren, JSX } from 'preact';
import { useEffect, useMemo, useState } from 'preact/hooks';
import type { Nodes, PhrasingContent, RootContent, Root, TableRow } from 'mdast';
import { DRAWN_PER_FRAME, MAX_DEPTH, text_to_parse } from './markdown_bounds';
import { kept_answer, request_parse } from './markdown_parser';

export { MAX_DEPTH };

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

// The rows and items drawn, by the node they draw: a large table or list is drawn a few rows or items a frame, and
// what was drawn in an earlier frame is handed again as it was, so the page does not compare it anew.
const made_parts = new WeakMap<Nodes, ComponentChildren>();
function made_once(n: Nodes, make: () => ComponentChildren): ComponentChildren {
  let made = made_parts.get(n);
  if (made === undefined) {
    made = make();
    made_parts.set(n, made);
  }
  return made;
}

function table_row(row: TableRow, align: readonly (string | null | undefined)[], head: boolean, key: number, at: Drawing) {
  return made_once(row, () => table_row_made(row, align, head, key, at));
}

function table_row_made(row: TableRow, align: readonly (string | null | undefined)[], head: boolean, key: number, at: Drawing) {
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
      const items = n.children.map((item, i) => made_once(item, () => (
        <li key={i} class={item.checked === null || item.checked === undefined ? undefined : 'md-task'}>
          {item.checked !== null && item.checked !== undefined && (
            <input type="checkbox" checked={item.checked} disabled aria-label={item.checked ? 'Done' : 'Not done'} />
          )}
          {/* A tight list's items are lines, not paragraphs. */}
          {item.spread
            ? children(item.children, at)
            : item.children.map((c, j) => (c.type === 'paragraph' ? <span key={j}>{children(c.children, at)}</span> : node(c, j, at)))}
        </li>
      )));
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
// runs is kept whole as written instead; laid out blank by blank, that takes the window a tenth of a second, so
// while the text waits for its tree (`waiting`) such a paragraph lets its blanks collapse.
const KEPT_BLANKS = /^[ \t]+|[ \t]+$|[ \t]{2,}|\t/gm;
const BLANKS_PER_SPAN = 8;

function plain_block(block: string, key: number, waiting: boolean): ComponentChildren {
  const runs = [...block.matchAll(KEPT_BLANKS)];
  const style = { whiteSpace: 'pre-wrap', overflowWrap: 'anywhere' } as const;
  if (runs.length * BLANKS_PER_SPAN > (block.match(/[ \t]/g)?.length ?? 0)) {
    return (
      <p key={key} class="md-plain" style={{ ...style, whiteSpace: waiting ? 'pre-line' : 'pre-wrap' }}>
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

// The text from `from` on as plain paragraphs, each keyed by where it starts; said to be the summary's drawing only
// once the text is known to stay plain (`noted`), and drawn meanwhile as text waiting for its tree.
function plain(text: string, from: number, noted: boolean): ComponentChildren {
  const blocks: ComponentChildren[] = [];
  const between = /\n[ \t]*\n/g;
  between.lastIndex = from;
  for (let at = from; at <= text.length; ) {
    const gap = between.exec(text);
    const end = gap ? gap.index : text.length;
    blocks.push(plain_block(text.slice(at, end), -1 - at, !noted));
    if (!gap) break;
    at = gap.index + gap[0].length;
  }
  return (
    <>
      {noted && <p class="md-plain-note">This summary is long or intricate, so it is shown as plain text.</p>}
      {blocks}
    </>
  );
}

// The tree of a text as far as it has come: a tree, null when the text stays plain, undefined while it is parsed.
// An answer is kept with the text it belongs to, so an answer for a text no longer shown is never drawn.
function useTree(text: string): Root | null | undefined {
  const [answer, set_answer] = useState<{ text: string; tree: Root | null } | null>(null);
  const parsed = useMemo(() => text_to_parse(text, MAX_DEPTH), [text]);
  useEffect(() => {
    if (parsed === null || kept_answer(parsed) !== undefined) return;
    return request_parse(parsed, (tree) => set_answer({ text, tree }));
  }, [text, parsed]);
  if (parsed === null) return null;
  if (answer?.text === text) return answer.tree;
  return kept_answer(parsed);
}

const weight = (n: Nodes): number => 1 + ('children' in n ? n.children.reduce((w, c) => w + weight(c), 0) : 0);

// Where the drawing of a tree stops frame after frame, each at most `DRAWN_PER_FRAME` nodes further on: the first
// `block` blocks are drawn whole and of the next its first `parts` rows or items (a table or list too large for one
// frame is drawn a few rows or items at a time). The last stop draws the whole tree.
interface Stop {
  block: number;
  parts: number;
}

function stops_of(tree: Root): Stop[] {
  const stops: Stop[] = [];
  let load = 0;
  const add = (w: number, stop: Stop) => {
    if (load > 0 && load + w > DRAWN_PER_FRAME) {
      stops.push(stop);
      load = 0;
    }
    load += w;
  };
  tree.children.forEach((n, block) => {
    const w = weight(n);
    if (w > DRAWN_PER_FRAME && (n.type === 'table' || n.type === 'list')) {
      n.children.forEach((part, parts) => add(weight(part), { block, parts }));
    } else {
      add(w, { block, parts: 0 });
    }
  });
  stops.push({ block: tree.children.length, parts: 0 });
  return stops;
}

// The tree drawn up to `stop`, and the text after it as plain paragraphs. The blocks drawn whole are made once.
function drawn_until(text: string, tree: Root, stop: Stop, made: ComponentChildren[]): ComponentChildren {
  const at = { source: text, depth: 1 };
  const drawn: ComponentChildren[] = [];
  for (let b = 0; b < stop.block; b += 1) {
    made[b] ??= node(tree.children[b], b, at);
    drawn.push(made[b]);
  }
  // The same shape at every stop, the whole tree's included, so that nothing already drawn is made again.
  const next = tree.children[stop.block];
  let rest = next?.position?.start.offset ?? 0;
  if (next && stop.parts > 0 && 'children' in next) {
    drawn.push(node({ ...next, children: next.children.slice(0, stop.parts) } as Nodes, stop.block, at));
    rest = next.children[stop.parts]?.position?.start.offset ?? rest;
  }
  return (
    <>
      {drawn}
      {next && plain(text, rest, false)}
    </>
  );
}

export function Markdown({ text }: { text: string }) {
  const tree = useTree(text);
  // The stops of the tree's drawing, and the blocks of it made so far.
  const { stops, made } = useMemo(() => ({ stops: tree ? stops_of(tree) : [], made: [] as ComponentChildren[] }), [tree]);
  // How far the tree is drawn: the tree's first frame still shows the text as it waited (reading the worker's answer
  // has cost that frame enough), and each next frame draws to the next stop.
  const [step, set_step] = useState<{ tree: Root; at: number } | null>(null);
  const at = tree && step?.tree === tree ? step.at : -1;
  const whole = !tree || at === stops.length - 1;
  useEffect(() => {
    if (!tree || whole) return;
    const frame = requestAnimationFrame(() => set_step({ tree, at: at + 1 }));
    return () => cancelAnimationFrame(frame);
  }, [tree, at, whole]);
  // The page redraws at every player tick: the drawing is made again only when the text or its tree changes, or
  // the tree is drawn further.
  const drawn = useMemo(
    () => (tree && at >= 0 ? drawn_until(text, tree, stops[at], made) : plain(text, 0, tree === null)),
    [text, tree, stops, at, made],
  );
  return (
    <div class="markdown" aria-busy={tree === undefined || !whole}>
      {drawn}
    </div>
  );
}
