// The parse of a summary's Markdown into the tree the page draws, done in the parser's worker
// (`markdown.worker.ts`), off the page's thread: CommonMark with the GitHub tables, lists, strike-through and bare
// links, and without HTML. A tree larger than the page may draw in one go is not answered.
import type { Nodes, Root } from 'mdast';
import { fromMarkdown } from 'mdast-util-from-markdown';
import { gfmFromMarkdown } from 'mdast-util-gfm';
import { gfm } from 'micromark-extension-gfm';
import { MAX_DEPTH, MAX_DRAWN_NODES } from './markdown_bounds';

// HTML is never drawn (a summary's markup shows as the text it is), so the parser does not look for it: its scan
// for where an HTML construct ends re-reads the rest of the paragraph at every opener that does not close.
const NO_HTML = { disable: { null: ['htmlFlow', 'htmlText'] } };

export interface ParseRequest {
  id: number;
  text: string;
}

// The tree goes to the page as JSON text ("null" for none): the page's thread reads that back faster than it
// receives the tree as a copied object, which held a frame of its own (in the window beside two busy loops, the
// longest frame of 32 KB of sections went from about 120 to about 75 ms).
export interface ParseAnswer {
  id: number;
  tree: string;
}

// Whether a tree has at most `limit` nodes; on the way each node's place in the text is dropped but where the page
// uses it (the blocks and their rows or items, drawn a few at a time, and what lies below the deepest level drawn,
// shown as written), so the tree copied to the page is a quarter of the objects.
function within_nodes(tree: Root, limit: number): boolean {
  let count = 0;
  const stack: [Nodes, number][] = [[tree, 0]];
  while (stack.length > 0) {
    const [n, depth] = stack.pop()!;
    count += 1;
    if (count > limit) return false;
    const has_children = 'children' in n;
    if (n.position && (depth === 1 || depth === 2 || (depth > MAX_DEPTH && has_children))) {
      n.position = { start: { offset: n.position.start.offset }, end: { offset: n.position.end.offset } } as typeof n.position;
    } else {
      delete n.position;
    }
    if (has_children) for (const c of n.children) stack.push([c, depth + 1]);
  }
  return true;
}

// The tree of a text, or null when it has more nodes than the page draws.
export function parse_markdown(text: string): Root | null {
  const tree = fromMarkdown(text, { extensions: [gfm(), NO_HTML], mdastExtensions: [gfmFromMarkdown()] });
  return within_nodes(tree, MAX_DRAWN_NODES) ? tree : null;
}

export const answer = ({ id, text }: ParseRequest): ParseAnswer => ({ id, tree: JSON.stringify(parse_markdown(text)) });
