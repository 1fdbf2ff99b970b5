// A meeting opened at one moment of its transcript (a search hit): the meeting place takes the request when it
// shows that meeting, scrolls to the segment that holds the moment and marks it.
import { signal } from '@preact/signals';
import { navigate } from '../../app/routes';

export interface OpenAt {
  id: string;
  start: number;
}

export const open_at_request = signal<OpenAt | null>(null);

export function open_meeting_at(id: string, start: number | undefined): void {
  open_at_request.value = start === undefined ? null : { id, start };
  navigate({ place: 'meeting', id });
}

// The request for this meeting, taken once.
export function take_open_at(id: string): number | null {
  const request = open_at_request.value;
  if (!request || request.id !== id) return null;
  open_at_request.value = null;
  return request.start;
}
