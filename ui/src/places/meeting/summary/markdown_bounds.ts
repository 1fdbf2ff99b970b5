// What of a summary the Markdown parser is given, so that no summary can hold the window up. The parser runs on
// the page's one thread, and in a few shapes its work grows much faster than the text: many emphasis or bracket
// delimiters in one paragraph (each closing one is looked up among all the open ones before it), containers
// nested in one another (every line is matched against every open container), very wide table rows, and many
// lines. A script through the gateway, or a model stuck in a loop, can write any of these, up to 2 MiB.
//
// `text_to_parse` answers the text to parse, or null when the summary lies beyond the bounds and is to be shown as
// plain paragraphs. The bounds were measured on the parser, and every summary a model writes for a meeting lies
// well inside them. Quote and list markers nested deeper than the drawing goes are handed to the parser as plain
// letters of the same length, so the tree keeps the offsets of the text and the deep rest is drawn as it was
// written. Whatever passes these counts is parsed within a bound on the parser's own steps (`within_steps`), which
// catches a costly shape nobody counted here.

import type { Options } from 'mdast-util-from-markdown';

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

// The parser's own work, bounded as it runs: whatever the shape, a parse that takes more steps than this is given
// up and the text drawn plain. A step is a character the parser reads (read again each time it backs out of a
// construct that did not close, which is how a shape nobody counted above still costs its time) or a token it
// makes (each becomes something drawn). A table's cell counts as `CELL_STEPS` steps: each cell is later split out
// of its row, read by a tokenizer of its own and built into nodes, work done after the rows are read, so a large
// table would otherwise spend most of the bound's time where the counting does not see it (a cell costs the parser
// about what thirty steps of ordinary text do). Measured in the window on two processors beside two busy loops: a
// 20 KB summary as a model writes one (60 sections, 960 cells) takes about 127 000 steps and draws in 0.6 to 0.7 s,
// about as long as the largest table within the bound (some 3 400 cells); a larger table is given up while its rows
// are read, before that later work (a 250 by 64 one within its first 56 rows, drawn plain in 0.13 to 0.26 s), and
// 32 KB of unclosed HTML openers or 128 lines of lists nested 32 deep about half way through their text (0.13 to
// 0.27 s). The bound is no lower so that such a 20 KB summary is still drawn as Markdown.
export const MAX_PARSE_STEPS = 135_000;
export const CELL_STEPS = 30;

type Extension = NonNullable<Options['extensions']>[number];
type Construct = Extract<NonNullable<Extension['text']>[number], { tokenize: unknown }>;
type Effects = Parameters<Construct['tokenize']>[0];

const BEYOND = Symbol('beyond the parse bound');
let steps_left = Infinity;
const step = (weight = 1) => {
  steps_left -= weight;
  if (steps_left < 0) throw BEYOND;
};

// The parser makes a tokenizer for the document and for each block's text, and hands each construct it tries the
// tokenizer's effects: the first time a tokenizer tries this one, which never matches, its reading and its tokens
// are counted from then on. It is tried wherever nothing else matched, so every tokenizer that does any real work
// reaches it early.
const counted = new WeakSet<Effects>();
const counter: Construct = {
  name: 'parseStepCounter',
  tokenize(effects, _ok, nok) {
    if (!counted.has(effects)) {
      counted.add(effects);
      const { consume, enter } = effects;
      effects.consume = (code) => {
        step();
        consume(code);
      };
      effects.enter = (type, fields) => {
        step((type as string) === 'tableCellDivider' ? CELL_STEPS : 1);
        return enter(type, fields);
      };
    }
    return nok;
  },
};

// Tried at every place where the parser looks for a construct of any kind.
export const parse_steps_counted: Extension = {
  document: { null: [counter] },
  flow: { null: [counter] },
  string: { null: [counter] },
  text: { null: [counter] },
};

// Runs a parse (with `parse_steps_counted` among its extensions) within `steps` of the parser's steps: its result,
// or null once it passes them.
export function within_steps<T>(steps: number, parse: () => T): T | null {
  steps_left = steps;
  try {
    return parse();
  } catch (e) {
    if (e === BEYOND) return null;
    throw e;
  } finally {
    steps_left = Infinity;
  }
}
