// The typed face of `window.corvane`, the channel that the shell injects into the page (ui/bridge.js): a
// command call answers its value or fails with the backend's error answer, and an event listener gets the
// event's payload. Every other module of the page reaches the backend through this one, so tests replace the
// channel with a scripted one (`install_channel`) instead of faking the shell.
import type { EventPayloads } from './generated/bridge';

export interface ShellEvent<P = unknown> {
  event: string;
  payload: P;
}

export interface Channel {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, callback: (event: ShellEvent) => void): () => void;
  readonly values?: Record<string, unknown>;
  // The URL through which a media element streams the saved audio file at this absolute path.
  audioFileUrl?(path: string, port?: number): string;
  // Hands a fault the page caught to the program's log (the shell redacts it there).
  report?(what: string, error: unknown): void;
}

declare global {
  interface Window {
    corvane?: Channel;
  }
}

let installed: Channel | null = null;

// Replaces the shell's channel (tests only).
export function install_channel(channel: Channel | null): void {
  installed = channel;
}

function channel(): Channel | null {
  return installed ?? (typeof window !== 'undefined' ? window.corvane ?? null : null);
}

// An answer of the backend that says the command failed, in the backend's own words.
export class CommandError extends Error {
  readonly command: string;
  readonly answer: unknown;
  constructor(command: string, answer: unknown) {
    super(error_text(answer));
    this.name = 'CommandError';
    this.command = command;
    this.answer = answer;
  }
}

// The words of an error answer: a text as it is, a structured answer as its message or its JSON.
export function error_text(answer: unknown): string {
  if (answer instanceof Error) return answer.message;
  if (typeof answer === 'string') return answer;
  if (answer && typeof answer === 'object' && typeof (answer as { message?: unknown }).message === 'string') {
    return (answer as { message: string }).message;
  }
  try {
    return JSON.stringify(answer);
  } catch {
    return String(answer);
  }
}

// A folder opener's refusal is "Failed to open folder: <the reason>" for every caller; the page's own sentence
// already says the folder did not open, so the page is given the reason alone and does not say it twice.
const FOLDER_FAILED = 'Failed to open folder: ';
export const folder_opened = <T>(opening: Promise<T>): Promise<T> =>
  opening.catch((error: unknown) => {
    const text = error_text(error);
    if (!(error instanceof CommandError) || !text.startsWith(FOLDER_FAILED)) throw error;
    throw new CommandError(error.command, text.slice(FOLDER_FAILED.length));
  });

export async function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const c = channel();
  if (!c) throw new CommandError(command, 'The application bridge is not available');
  try {
    return (await c.invoke(command, args)) as T;
  } catch (answer) {
    throw new CommandError(command, answer);
  }
}

// Only the events of `EventPayloads` can be heard, each with its payload's type (`on` in events.ts).
export function listen<E extends keyof EventPayloads & string>(
  event: E,
  callback: (payload: EventPayloads[E]) => void,
): () => void {
  const c = channel();
  if (!c) return () => {};
  return c.listen(event, (e) => callback(e.payload as EventPayloads[E]));
}

// The streaming URL of a saved audio file; none when the channel cannot serve files.
export function audio_file_url(path: string): string | null {
  const c = channel();
  return c?.audioFileUrl ? c.audioFileUrl(path) : null;
}

// A fault the page caught and showed in words (a part that failed to draw) also goes to the program's log, so a
// report of it has something to go on: the page's own console is written nowhere. Never throws.
export function report_fault(what: string, error: unknown): void {
  try {
    channel()?.report?.(what, error);
  } catch {
    // A report that cannot be sent must not break what caught the fault.
  }
}
