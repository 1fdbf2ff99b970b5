// Summaries of given shapes and lengths, for the component tests of the summary's drawing and for the window's
// (summary_bounds.e2e.mjs): ordinary ones as a meeting's summary can be, up to the length the page parses, and the
// degenerate ones that a script or a model stuck in a loop can write.
const WORDS = ('the team agreed to ship version two on friday after the review of the open points while the customer ' +
  'asked for a firm date and the new prices before the end of the month').split(' ');

// A sentence of 8 to 16 words, different for each `i`.
const sentence = (i) => {
  const words = Array.from({ length: 8 + (i % 9) }, (_, k) => WORDS[(i * 7 + k * 3) % WORDS.length]);
  const text = words.join(' ');
  return `${text[0].toUpperCase()}${text.slice(1)}.`;
};

// Paragraphs of five sentences.
const prose = (i) => `${Array.from({ length: 5 }, (_, k) => sentence(i * 5 + k)).join(' ')}\n\n`;

// A section of twenty bullets under a heading.
const bullets = (i) => `## Points ${i + 1}\n\n${Array.from({ length: 20 }, (_, k) => `- ${sentence(i * 20 + k)}\n`).join('')}\n`;

// A section as a model writes one: a heading, a paragraph with a link, a table, a quote, tick boxes and a nested
// list with a bare link.
const section = (i) =>
  `## ${i + 1}. ${sentence(i).slice(0, 40)}\n\n${sentence(i + 1)} The team agreed to ship **version two**, after the ` +
  `*review* of the [open points](https://example.com/points/${i}).\n\n` +
  `| Owner | Task | Due |\n|---|---|---|\n| Ann | Prepare the \`release\` notes | Thu |\n| Bo | Fix the [login](http://x/y) bug | Fri |\n\n` +
  `> ${sentence(i + 2)}\n\n` +
  `- [x] Agree on the date\n- [ ] Send the notes to ~~everyone~~ the customer\n  - with the _new_ prices, see https://example.com/prices\n\n`;

// Sections one after another, cut at `length` characters.
const sections = (make, length) => {
  let text = '# Weekly sync\n\n';
  for (let i = 0; text.length < length; i += 1) text += make(i);
  return text.slice(0, length);
};

// A table of four columns and 250 items, its task column as wide as makes `length` characters.
const table = (length) => {
  const head = '| Owner | Task | Due | State |\n|---|---|---|---|\n';
  const rows = Array.from({ length: 250 }, (_, i) => [`| Person ${i % 12} | `, ` | Fri ${i % 28 + 1} | open |\n`]);
  const room = Math.floor((length - head.length - rows.reduce((n, [a, b]) => n + a.length + b.length, 0)) / 250);
  return head + rows.map(([a, b], i) => `${a}${`${sentence(i)} ${sentence(i + 1)} ${sentence(i + 2)}`.slice(0, room).padEnd(room, '.')}${b}`).join('');
};

export const ORDINARY_KINDS = {
  prose: (length) => sections(prose, length),
  bullets: (length) => sections(bullets, length),
  table,
  sections: (length) => sections(section, length),
};

// Each ordinary kind at 20, 28 and 32 KB (the longest the page parses), by name ("table-28k").
export const ORDINARY = Object.fromEntries(
  [20, 28, 32].flatMap((kb) => Object.entries(ORDINARY_KINDS).map(([kind, make]) => [`${kind}-${kb}k`, make(kb * 1024)])),
);

// Shapes that once held the window up for seconds, though within every count made before parsing: HTML openers that
// never close (32 KB each), a table of 250 rows of 64 cells, and 128 lines of lists nested 32 deep.
const to32k = (unit) => unit.repeat(Math.floor((32 * 1024) / unit.length));
const ROW = `${'|a'.repeat(63)}|\n`;
export const DEGENERATE = {
  'html-pi': to32k('a <?'),
  'html-comment': to32k('a <!--'),
  'table-250x64': `${ROW}${'|-'.repeat(63)}|\n${ROW.repeat(248)}`,
  'lists-128x32': `${'- '.repeat(32)}deep words\n`.repeat(128),
};
