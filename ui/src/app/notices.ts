// The page's one notice area: what the backend tells the user (its notice events) and the error answers of
// commands that no place shows where they happened. A notice stays until the user dismisses it or its source
// takes it back (`retract`).
import { signal } from '@preact/signals';
import { error_text } from '../bridge/channel';

export type NoticeKind = 'error' | 'warning' | 'info';

export interface Notice {
  id: number;
  kind: NoticeKind;
  text: string;
  key?: string; // a source's own name for the notice, so it can replace or take it back
}

export const notices = signal<Notice[]>([]);
let next_id = 1;

export function show_notice(kind: NoticeKind, text: string, key?: string): number {
  const id = next_id++;
  const kept = key === undefined ? notices.value : notices.value.filter((n) => n.key !== key);
  notices.value = [...kept, { id, kind, text, key }];
  return id;
}

// An error answer, in the backend's words, prefixed with what the page was doing.
export function report_error(doing: string, error: unknown): void {
  show_notice('error', `${doing}: ${error_text(error)}`);
}

export function dismiss(id: number): void {
  notices.value = notices.value.filter((n) => n.id !== id);
}

export function retract(key: string): void {
  notices.value = notices.value.filter((n) => n.key !== key);
}
