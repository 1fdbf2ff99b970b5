// Sizes and durations as the places show them.

export function format_bytes(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes < 0) return '';
  const units = ['bytes', 'KB', 'MB', 'GB', 'TB'];
  let value = bytes;
  let unit = 0;
  while (value >= 1000 && unit < units.length - 1) {
    value /= 1000;
    unit += 1;
  }
  if (unit === 0) return `${bytes} bytes`;
  const digits = value >= 100 || Number.isInteger(value) ? 0 : 1;
  return `${value.toFixed(digits)} ${units[unit]}`;
}

export function format_duration(seconds: number): string {
  const total = Math.max(0, Math.round(seconds));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  const two = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

// A count with its noun, singular for exactly one: "1 meeting", "3 meetings", "0 meetings".
export function count_of(n: number, one: string, many = `${one}s`): string {
  return `${n} ${n === 1 ? one : many}`;
}

// A key combination as stored and registered ("Option+M", "CmdOrCtrl+Shift+R") in the names this desktop's
// keyboards carry ("Alt+M", "Ctrl+Shift+R"). Only what is shown changes; the stored text stays as it is.
const KEY_NAMES: Record<string, string> = {
  option: 'Alt',
  alt: 'Alt',
  commandorcontrol: 'Ctrl',
  cmdorctrl: 'Ctrl',
  control: 'Ctrl',
  ctrl: 'Ctrl',
  command: 'Super',
  cmd: 'Super',
  super: 'Super',
  meta: 'Super',
};

export function shown_keys(combination: string): string {
  return combination
    .split('+')
    .map((key) => KEY_NAMES[key.trim().toLowerCase()] ?? key.trim())
    .join('+');
}
