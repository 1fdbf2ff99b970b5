// A channel that answers commands from a script and sends events when the test says, recording every call, in
// place of the shell's `window.corvane`.
import { install_channel, type Channel, type ShellEvent } from '../bridge/channel';

export type Answer = (args: Record<string, unknown>) => unknown;

export class ScriptedChannel implements Channel {
  readonly calls: { command: string; args: Record<string, unknown> }[] = [];
  private readonly answers = new Map<string, Answer>();
  private readonly listeners = new Map<string, Set<(e: ShellEvent) => void>>();

  constructor(script: Record<string, Answer | unknown> = {}) {
    for (const [command, answer] of Object.entries(script)) this.answer(command, answer);
  }

  // A function answers with what it returns (or fails with what it throws); any other value is the answer.
  answer(command: string, answer: Answer | unknown): this {
    this.answers.set(command, typeof answer === 'function' ? (answer as Answer) : () => answer);
    return this;
  }

  async invoke(command: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ command, args });
    const answer = this.answers.get(command);
    if (!answer) throw `no scripted answer for ${command}`;
    return answer(args);
  }

  listen(event: string, callback: (e: ShellEvent) => void): () => void {
    if (!this.listeners.has(event)) this.listeners.set(event, new Set());
    this.listeners.get(event)!.add(callback);
    return () => this.listeners.get(event)?.delete(callback);
  }

  emit(event: string, payload: unknown = null): void {
    for (const callback of Array.from(this.listeners.get(event) ?? [])) callback({ event, payload });
  }

  called(command: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }

  audioFileUrl(path: string): string {
    return `http://127.0.0.1:9876/audio/${encodeURIComponent(path)}`;
  }

  commands(): string[] {
    return this.calls.map((c) => c.command);
  }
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
