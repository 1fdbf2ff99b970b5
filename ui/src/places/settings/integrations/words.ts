// The words in which the Integrations places show the snapshot's states.
import type { ConnectionEvidence, Consumer, ConsumerKind, PauseReason, Scope } from '../../../bridge/integrations';

// A stored RFC 3339 time in the desktop's local form; a text that does not parse as it is.
export function format_when(text: string): string {
  const t = new Date(text);
  return Number.isNaN(t.getTime()) ? text : t.toLocaleString();
}

export const KIND_WORDS: Record<ConsumerKind, string> = {
  first_party: 'Corvane CLI on this computer',
  assistant: 'Assistant',
  key: 'App key',
  device: 'Paired device',
};

// A consumer as a person knows it: the command-line client's credential by what it is (its stored name, "loopback",
// is the data's), any other by the name it was given.
export function consumer_words(consumer: Pick<Consumer, 'kind' | 'name'>): string {
  return consumer.kind === 'first_party' ? KIND_WORDS.first_party : consumer.name;
}

export const SCOPE_WORDS: Record<Scope, string> = {
  read: 'Read meetings and transcripts',
  record: 'Start and stop recordings',
  write: 'Change meetings, import and summarise',
  delete: 'Delete meetings',
};

export const PAUSE_WORDS: Record<PauseReason, string> = {
  api_off: 'Paused: the Automation API is off',
  lan_off: 'Paused: the local network door is closed',
  webhooks_off: 'Paused: webhooks are off',
  engine_down: 'Paused: the Automation API is not serving',
  expired: 'Expired',
  revoked: 'Revoked',
};

// One line for a consumer's state: revoked and paused first, then off, then working.
export function consumer_state(consumer: Consumer): string {
  if (consumer.pausedBy) return PAUSE_WORDS[consumer.pausedBy];
  if (!consumer.enabled) return 'Off';
  return 'On';
}

export function evidence_words(evidence: ConnectionEvidence): string {
  switch (evidence.state) {
    case 'not_configured':
      return 'Not connected yet';
    case 'configured':
      return `Set up ${format_when(evidence.at)}, not used yet`;
    case 'local_check_passed':
      return `Checked ${format_when(evidence.at)}`;
    case 'verified':
      return `Last used ${format_when(evidence.at)}`;
    case 'connected':
      return `Connected since ${format_when(evidence.since)}`;
    case 'paused':
      return PAUSE_WORDS[evidence.reason];
  }
}

export function scope_list(scopes: readonly Scope[]): string {
  return scopes.length ? scopes.join(', ') : 'no permissions';
}
