// The name shown for one of a recording's two sides: the meeting's own labels when speaker labels are on,
// else the channel's name. The live recording and a meeting's transcript name the sides through this one rule.
import type { ResolvedSpeakerLabels } from '../bridge/commands';

export type Side = 'mic' | 'system';

export function side_label(side: Side, labels: ResolvedSpeakerLabels | null): string {
  if (labels?.enabled) return side === 'mic' ? labels.host_label : labels.guest_label;
  return side === 'mic' ? 'Microphone' : 'System audio';
}
