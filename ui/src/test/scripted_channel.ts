// A channel that answers commands from a script and sends events when the test says, recording every call, in
// place of the shell's `window.corvane`. Every scripted answer and every event it sends must have the shape the
// backend gives it (src/bridge/schemas): a wrong one is refused, in words that name the command or event and
// the schema, at the test's line when the answer is a value, and else when the page asks (the page sees the
// refusal as a failed command, and the test fails when it ends: `take_schema_violations`).
import { install_channel, type Channel, type ShellEvent } from '../bridge/channel';
import type { EventName } from '../bridge/events';
import { schema_violation } from './bridge_schemas';

export type Answer = (args: Record<string, unknown>) => unknown;

export class ScriptedChannel implements Channel {
  readonly calls: { command: string; args: Record<string, unknown> }[] = [];
  // The faults the page handed to the program's log.
  readonly reports: { what: string; error: unknown }[] = [];
  private readonly answers = new Map<string, Answer>();
  private readonly listeners = new Map<string, Set<(e: ShellEvent) => void>>();

  constructor(script: Record<string, Answer | unknown> = {}) {
    for (const [command, answer] of Object.entries(script)) this.answer(command, answer);
  }

  // A function answers with what it returns (or fails with what it throws); any other value is the answer.
  answer(command: string, answer: Answer | unknown): this {
    if (typeof answer !== 'function') refuse_wrong_shape('answers', command, answer);
    this.answers.set(command, typeof answer === 'function' ? (answer as Answer) : () => answer);
    return this;
  }

  async invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ command, args });
    const answer = this.answers.get(command);
    if (!answer) throw `no scripted answer for ${command}`;
    const value = answer(args);
    // A value answers in the same turn as before the check; only an answer that is a promise waits for it.
    return value instanceof Promise ? value.then((v) => checked(command, v)) : checked(command, value);
  }

  listen(event: string, callback: (e: ShellEvent) => void): () => void {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event)!.add(callback);
    return () => this.listeners.get(event)?.delete(callback);
  }

  emit(event: EventName, payload: unknown = null): void {
    refuse_wrong_shape('events', event, payload);
    for (const callback of Array.from(this.listeners.get(event) ?? [])) callback({ event, payload });
  }

  called(command: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }

  report(what: string, error: unknown): void {
    this.reports.push({ what, error });
  }

  audioFileUrl(path: string): string {
    return `http://127.0.0.1:9876/audio/${encodeURIComponent(path)}`;
  }

  commands(): string[] {
    return this.calls.map((c) => c.command);
  }
}

const violations: string[] = [];

function refuse_wrong_shape(kind: 'answers' | 'events', name: string, value: unknown): void {
  const wrong = schema_violation(kind, name, value);
  if (wrong) throw new Error(wrong);
}

function checked(command: string, value: unknown): unknown {
  const wrong = schema_violation('answers', command, value);
  if (wrong) {
    violations.push(wrong);
    throw new Error(wrong);
  }
  return value;
}

// The wrong answers the page was given since the last call (the set-up fails the test on any).
export function take_schema_violations(): string[] {
  return violations.splice(0);
}

export function install_scripted(script: Record<string, Answer | unknown> = {}): ScriptedChannel {
  const channel = new ScriptedChannel(script);
  install_channel(channel);
  return channel;
}

// Rejects as the shell does: with the backend's error text.
export function fail(text: string): Answer {
  return () => {
    throw text;
  };
}

// A record the backend keeps: `read` answers what `write` last stored from its argument `arg`, after `keep` (the
// backend's own bounds, say).
export function kept_record<T>(read: string, write: string, arg: string, initial: T, keep: (record: T) => T = (r) => r): Record<string, Answer> {
  let stored = initial;
  return {
    [read]: () => stored,
    [write]: (args) => {
      stored = keep(args[arg] as T);
      return null;
    },
  };
}

// Answers that wait for the test: each call of `answer` is held until the test settles it, so a test can let the
// calls answer in any order. `settle(i, value)` answers the i-th call, `refuse(i, text)` fails it as the shell
// does (with the backend's text).
export class Held {
  readonly calls: { args: Record<string, unknown>; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  readonly answer: Answer = (args) => new Promise((resolve, reject) => this.calls.push({ args, resolve, reject }));

  settle(i: number, value: unknown): void {
    this.calls[i].resolve(value);
  }

  refuse(i: number, text: string): void {
    this.calls[i].reject(text);
  }
}
