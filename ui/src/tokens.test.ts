// @vitest-environment node
// Every colour pair the pages draw, computed from the tokens as the style sheet declares them, in both schemes:
// text at least 4.5:1 against its background, controls and graphics at least 3:1 against what surrounds them
// (WCAG 2.1 AA, relative luminance of sRGB). A translucent colour is laid over the background it is drawn on.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

type Rgba = [number, number, number, number];

const read = (file: string) => readFileSync(join(import.meta.dirname, file), 'utf8');
const css = read('tokens.css');

function declarations(block: string): Map<string, string> {
  const out = new Map<string, string>();
  for (const m of block.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)) out.set(m[1], m[2].trim());
  return out;
}

// The light tokens are the first :root block; the dark scheme overrides them in its media block.
function schemes(): Record<'light' | 'dark', Map<string, string>> {
  const dark_at = css.indexOf('@media (prefers-color-scheme: dark)');
  const light = declarations(css.slice(0, dark_at));
  const dark = new Map([...light, ...declarations(css.slice(dark_at))]);
  return { light, dark };
}

function parse(value: string): Rgba {
  const hex = /^#([0-9a-f]{6})$/i.exec(value);
  if (hex) {
    const n = parseInt(hex[1], 16);
    return [(n >> 16) & 255, (n >> 8) & 255, n & 255, 1];
  }
  const rgba = /^rgba?\(\s*(\d+),\s*(\d+),\s*(\d+)(?:,\s*([\d.]+))?\s*\)$/.exec(value);
  if (rgba) return [Number(rgba[1]), Number(rgba[2]), Number(rgba[3]), rgba[4] === undefined ? 1 : Number(rgba[4])];
  throw new Error(`not a colour: ${value}`);
}

function over(top: Rgba, under: Rgba): Rgba {
  const a = top[3];
  return [0, 1, 2].map((i) => top[i] * a + under[i] * (1 - a)).concat(1) as Rgba;
}

function luminance([r, g, b]: Rgba): number {
  const lin = (c: number) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

export function contrast(a: Rgba, b: Rgba): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

const TEXT = 4.5;
const CONTROL = 3;

// [foreground, background (a list: each laid over the next), minimum, where the pages draw it]
const PAIRS: [string, string[], number, string][] = [
  ['--fg', ['--bg'], TEXT, 'text on the window'],
  ['--fg', ['--pane'], TEXT, 'text in the content pane'],
  ['--fg', ['--sidebar'], TEXT, 'sidebar links'],
  ['--fg', ['--border', '--sidebar'], TEXT, 'the current place in the sidebar'],
  ['--fg', ['--border', '--pane'], TEXT, 'the playing segment, a status label'],
  ['--fg', ['--warning-bg'], TEXT, 'a banner, a warning notice'],
  ['--fg', ['--error-bg'], TEXT, 'an error notice'],
  ['--muted', ['--pane'], TEXT, 'secondary text'],
  ['--muted', ['--bg'], TEXT, 'secondary text on the window'],
  ['--muted', ['--warning-bg'], TEXT, 'a job note on a warning'],
  ['--accent', ['--pane'], TEXT, 'links'],
  ['--accent', ['--bg'], TEXT, 'links on the window'],
  ['--accent-fg', ['--accent'], TEXT, 'primary buttons, the jobs count'],
  ['--accent-fg', ['--muted'], TEXT, 'the paused jobs count'],
  ['--danger-fg', ['--danger'], TEXT, '"Delete", "Stop recording"'],
  ['--danger', ['--pane'], TEXT, 'error text'],
  ['--danger', ['--error-bg'], TEXT, 'error text in an error notice'],
  ['--warning-fg', ['--pane'], TEXT, 'warning text'],
  ['--control-border', ['--pane'], CONTROL, 'field and button edges'],
  ['--control-border', ['--bg'], CONTROL, 'field and button edges on the window'],
  ['--accent', ['--pane'], CONTROL, 'primary buttons'],
  // The focus ring, on every background a focused control or row sits on.
  ['--focus-ring', ['--pane'], CONTROL, 'the focus ring in the content pane and a dialog'],
  ['--focus-ring', ['--bg'], CONTROL, 'the focus ring on the window, an editor row'],
  ['--focus-ring', ['--sidebar'], CONTROL, 'the focus ring in the sidebar'],
  ['--focus-ring', ['--border', '--pane'], CONTROL, 'the focus ring on the playing segment'],
  ['--focus-ring', ['--border', '--sidebar'], CONTROL, 'the focus ring on the current place'],
  ['--focus-ring', ['--warning-bg'], CONTROL, 'the focus ring in a banner, a warning notice'],
  ['--focus-ring', ['--error-bg'], CONTROL, 'the focus ring in an error notice'],
  ['--accent', ['--border', '--pane'], CONTROL, 'the level meter'],
  ['--danger', ['--pane'], CONTROL, 'danger buttons, the recording dot'],
  ['--paused', ['--pane'], CONTROL, 'the paused dot'],
  ['--pill-fg', ['--pill-bg', '--bg'], TEXT, 'the pill'],
  ['--pill-fg', ['--pill-button', '--pill-bg', '--bg'], TEXT, 'the pill\'s buttons'],
  ['--pill-fg', ['--pill-button-hover', '--pill-bg', '--bg'], TEXT, 'the pill\'s buttons under the pointer'],
  ['--pill-stop-fg', ['--pill-stop'], TEXT, 'the pill\'s Stop'],
  ['--pill-stop', ['--pill-bg', '--bg'], CONTROL, 'the pill\'s Stop and recording dot'],
  ['--paused', ['--pill-bg', '--bg'], CONTROL, 'the pill\'s paused dot'],
];

describe('the colour tokens', () => {
  const all = schemes();
  const cases = (['light', 'dark'] as const).flatMap((scheme) =>
    PAIRS.map(([fg, bg, min, what]) => [scheme, what, fg, bg, min] as const),
  );

  it.each(cases)('%s: %s (%s on %j) meets its minimum', (scheme, _what, fg, bg, min) => {
    const tokens = all[scheme];
    const colour = (name: string) => {
      const value = tokens.get(name);
      if (!value) throw new Error(`no token ${name}`);
      return parse(value);
    };
    const ground = bg.reduceRight<Rgba | null>((under, name) => (under ? over(colour(name), under) : colour(name)), null)!;
    const ratio = contrast(over(colour(fg), ground), ground);
    expect(ratio, `${ratio.toFixed(2)}:1`).toBeGreaterThanOrEqual(min);
  });

  it('computes the ratios of known pairs', () => {
    expect(contrast([255, 255, 255, 1], [0, 0, 0, 1])).toBeCloseTo(21, 5);
    expect(contrast(parse('#ffffff'), parse('#3584e4'))).toBeCloseTo(3.77, 2);
  });

  it('leaves no colour outside the tokens in the style sheets and the pill', () => {
    const sheets = ['styles.css', 'places/jobs/jobs.css', '../pill/floating-button.html'].map(read);
    for (const sheet of sheets) expect(sheet.match(/#[0-9a-f]{3,8}\b|rgba?\(/gi)).toBeNull();
  });
});
