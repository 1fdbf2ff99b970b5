import { format_bytes, format_duration } from './format';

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
