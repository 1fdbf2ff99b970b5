import { count_of, format_bytes, format_duration, shown_keys } from './format';

it.each([
  [0, '0 bytes'],
  [999, '999 bytes'],
  [74_000_000, '74 MB'],
  [1_500_000_000, '1.5 GB'],
  [670_000_000, '670 MB'],
  [-1, ''],
])('format_bytes(%d) is %s', (bytes, text) => expect(format_bytes(bytes)).toBe(text));

it.each([
  [0, '0:00'],
  [65, '1:05'],
  [3723, '1:02:03'],
])('format_duration(%d) is %s', (seconds, text) => expect(format_duration(seconds)).toBe(text));

describe('count_of', () => {
  it.each([
    [1, 'meeting', undefined, '1 meeting'],
    [0, 'meeting', undefined, '0 meetings'],
    [2, 'meeting', undefined, '2 meetings'],
    [1, 'summary', 'summaries', '1 summary'],
    [12, 'summary', 'summaries', '12 summaries'],
  ])('%i %s', (n, one, many, words) => {
    expect(count_of(n, one, many)).toBe(words);
  });
});

describe('shown_keys', () => {
  it.each([
    ['Option+M', 'Alt+M'],
    ['CmdOrCtrl+Shift+R', 'Ctrl+Shift+R'],
    ['CommandOrControl+Alt+Space', 'Ctrl+Alt+Space'],
    ['Command+K', 'Super+K'],
    ['Ctrl+Shift+R', 'Ctrl+Shift+R'],
  ])('%s shows as %s', (stored, shown) => {
    expect(shown_keys(stored)).toBe(shown);
  });
});
