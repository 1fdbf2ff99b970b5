// What of a summary the Markdown parser is given, and how long it may take, so that no summary can hold the window
// up or keep its text from being seen. In a few shapes the parser's work grows much faster than the text: many
// emphasis or bracket delimiters in one paragraph (each closing one is looked up among all the open ones before
// it), containers nested in one another (every line is matched against every open container), very wide table
// rows, and many lines. A script through the gateway, or a model stuck in a loop, can write any of these, up to
// 2 MiB.
//
// `text_to_parse` answers the text to parse, or null when the summary lies beyond these cheap counts and is to be
// shown as plain paragraphs at once. Every summary a model writes for a meeting lies well inside them. Quote and
// list markers nested deeper than the drawing goes are handed to the parser as plain letters of the same length, so
// the tree keeps the offsets of the text and the deep rest is drawn as it was written. Whatever passes these counts
// is parsed off the page's thread within `PARSE_BUDGET_MS` and drawn only if its tree has at most
// `MAX_DRAWN_NODES` nodes (`markdown_parser.ts`): the two bounds that hold whatever the shape.

// The deepest level drawn: far beyond any nesting a summary needs, and far within what drawing can take.
export const MAX_DEPTH = 32;

export const MAX_PARSED_CHARS = 32 * 1024;
export const MAX_PARSED_LINES = 2000;
// Per paragraph-like block (lines between blank lines): the delimiters counted, summed as squares over the blocks.
export const MAX_DELIMITER_WORK = 1 << 19;
// Summed over the lines: the containers each line is matched against (its markers and its indentation).
export const MAX_NESTING_WORK = 4096;
export const MAX_CELLS_PER_ROW = 64;

const DELIMITERS = new Set(['*', '_', '~', '[', ']']);
const PLACEHOLDER = 'x';

interface Prefix {
  markers: number; // quote and list markers the line opens with
  indent: number; // columns of white space before the first of them
  deep: [number, number][]; // the spans of the markers past `keep`
}

const is_blank = (c: string | undefined) => c === ' ' || c === '\t';
const ends_marker = (c: string | undefined) => c === undefined || c === ' ' || c === '\t' || c === '\n';

// The quote and list markers a line starts with, as the parser would open containers for them.
function read_prefix(text: string, start: number, end: number, keep: number): Prefix {
  const prefix: Prefix = { markers: 0, indent: 0, deep: [] };
  let i = start;
  for (; i < end && is_blank(text[i]); i += 1) prefix.indent += text[i] === '\t' ? 4 : 1;
  while (i < end) {
    while (i < end && is_blank(text[i])) i += 1;
    const c = text[i];
    let after = -1;
    if (c === '>') after = i + 1;
    else if ((c === '-' || c === '*' || c === '+') && ends_marker(text[i + 1])) after = i + 1;
    else {
      let j = i;
      while (j < end && j - i < 9 && text[j] >= '0' && text[j] <= '9') j += 1;
      if (j > i && (text[j] === '.' || text[j] === ')') && ends_marker(text[j + 1])) after = j + 1;
    }
    if (after < 0) break;
    prefix.markers += 1;
    if (prefix.markers > keep) prefix.deep.push([i, after]);
    i = after;
  }
  return prefix;
}

// A fence line (up to three blanks, then three or more backticks or tildes): its character and length.
function fence_of(text: string, start: number, end: number): [string, number] | null {
  let i = start;
  while (i < end && i - start < 3 && text[i] === ' ') i += 1;
  const c = text[i];
  if (c !== '`' && c !== '~') return null;
  let j = i;
  while (j < end && text[j] === c) j += 1;
  if (j - i < 3) return null;
  // A backtick fence's info string holds no backtick (such a line is code inside a paragraph).
  return c === '`' && text.slice(j, end).includes('`') ? null : [c, j - i];
}

export function text_to_parse(text: string, keep: number): string | null {
  if (text.length > MAX_PARSED_CHARS) return null;
  let lines = 0;
  let block_delimiters = 0;
  let delimiter_work = 0;
  let nesting_work = 0;
  let fence: [string, number] | null = null;
  const deep: [number, number][] = [];
  for (let start = 0; start <= text.length; ) {
    const newline = text.indexOf('\n', start);
    const end = newline < 0 ? text.length : newline;
    lines += 1;
    if (lines > MAX_PARSED_LINES) return null;
    let blank = true;
    let cells = 0;
    for (let i = start; i < end; i += 1) {
      const c = text[i];
      if (!is_blank(c) && c !== '\r') blank = false;
      if (DELIMITERS.has(c)) block_delimiters += 1;
      else if (c === '|') cells += 1;
    }
    if (cells > MAX_CELLS_PER_ROW) return null;
    if (blank) {
      delimiter_work += block_delimiters * block_delimiters;
      block_delimiters = 0;
    }
    // A code block's lines are its text, not containers, so they are left as they are (and counted whole, should
    // the parser see containers there after all); only a top-level fence is followed.
    const fenced = fence_of(text, start, end);
    const in_code = fence !== null || fenced !== null;
    if (fence) {
      if (fenced && fenced[0] === fence[0] && fenced[1] >= fence[1]) fence = null;
    } else if (fenced) {
      fence = fenced;
    }
    const prefix = read_prefix(text, start, end, keep);
    nesting_work += (in_code ? prefix.markers : Math.min(prefix.markers, keep)) + Math.floor(prefix.indent / 2);
    if (!in_code) for (const span of prefix.deep) deep.push(span);
    if (nesting_work > MAX_NESTING_WORK) return null;
    start = end + 1;
  }
  delimiter_work += block_delimiters * block_delimiters;
  if (delimiter_work > MAX_DELIMITER_WORK) return null;
  if (deep.length === 0) return text;
  const pieces: string[] = [];
  let at = 0;
  for (const [from, to] of deep) {
    pieces.push(text.slice(at, from), PLACEHOLDER.repeat(to - from));
    at = to;
  }
  pieces.push(text.slice(at));
  return pieces.join('');
}

// How long the parser's worker may take over one summary, from the text sent to its tree received, before the
// page gives up on it, ends the worker and keeps the summary as plain text. A time, not a count of the parser's
// steps, since a step's cost differs by shape many times over (32 KB of prose is parsed in a tenth of the time of
// 32 KB of sections as a model writes them, which take the most of the ordinary shapes); the parse runs beside the
// page, so the bound only says how long a summary may wait for its Markdown. Measured in the window on two
// processors beside two busy loops: those 32 KB of sections are parsed in about 0.7 to 0.9 s, a table of 250 rows
// of 64 cells in about 1.5 s.
export const PARSE_BUDGET_MS = 3000;

// The most nodes (elements and their texts) of a tree drawn as Markdown, whatever they are: 32 KB of sections as a
// model writes them make about 3 700, a table of 250 items about 2 300, while a table of 250 rows of 64 cells makes
// 31 600 and 128 lines of lists nested 32 deep 8 300, which are shown plain. The page draws this many in about half
// a second, over a few frames.
export const MAX_DRAWN_NODES = 6000;

// The most nodes the page draws of a tree in one frame: a longer summary is drawn over a few frames, block after
// block (and a large table or list row after row or item after item), the text not drawn yet shown plain below.
// Measured in the window on two processors beside two busy loops: 500 nodes took 40 to 90 ms.
export const DRAWN_PER_FRAME = 300;
