// The page's one notice area: what the backend tells the user (its notice events) and the error answers of
// commands that no place shows where they happened. Information and warnings leave by themselves after
// `NOTICE_LIFETIME_MS`; an error, or a notice shown with `stays`, stays until the user dismisses it or its source
// takes it back (`retract`). A notice may offer one action, a button beside its text.
import { signal } from '@preact/signals';
import { error_text } from '../bridge/channel';

export type NoticeKind = 'error' | 'warning' | 'info';

// A button of a notice: `run`'s failure is shown as an error notice, prefixed with `failed`.
export interface NoticeAction {
  label: string;
  run: () => Promise<unknown>;
  failed: string;
}

export interface NoticeOptions {
  stays?: boolean; // said once, so kept until dismissed
  action?: NoticeAction;
}

export interface Notice {
  id: number;
  kind: NoticeKind;
  text: string;
  key?: string; // a source's own name for the notice, so it can replace or take it back
  action?: NoticeAction;
}

export const NOTICE_LIFETIME_MS = 8000;

export const notices = signal<Notice[]>([]);
let next_id = 1;
const expiries = new Map<number, ReturnType<typeof setTimeout>>();

function remove(keep: (n: Notice) => boolean): void {
  for (const n of notices.value) {
    if (keep(n)) continue;
    clearTimeout(expiries.get(n.id));
    expiries.delete(n.id);
  }
  notices.value = notices.value.filter(keep);
}

export function show_notice(kind: NoticeKind, text: string, key?: string, options: NoticeOptions = {}): number {
  const id = next_id++;
  if (key !== undefined) remove((n) => n.key !== key);
  notices.value = [...notices.value, { id, kind, text, key, action: options.action }];
  if (kind !== 'error' && !options.stays) expiries.set(id, setTimeout(() => dismiss(id), NOTICE_LIFETIME_MS));
  return id;
}

// An error answer, in the backend's words, prefixed with what the page was doing.
export function report_error(doing: string, error: unknown): void {
  show_notice('error', `${doing}: ${error_text(error)}`);
}

export function dismiss(id: number): void {
  remove((n) => n.id !== id);
}

export function retract(key: string): void {
  remove((n) => n.key !== key);
}

// Every notice gone, their timers with them (a test's fresh start).
export function reset_notices(): void {
  remove(() => false);
}
