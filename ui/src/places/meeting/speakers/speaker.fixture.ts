import type { MeetingSpeaker } from '../../../bridge/commands';

// A speaker as get_meeting_speakers answers it, every key present.
export function speaker(id: number, name: string, extra: Partial<MeetingSpeaker> = {}): MeetingSpeaker {
  return {
    meetingSpeakerId: id,
    boundProfileId: null,
    bindingSource: 'auto',
    displayName: name,
    description: '',
    placeholderLabel: name,
    sourceClusterKey: name,
    segmentCount: 2,
    totalDurationSeconds: 12,
    displayOrder: id,
    previewStartSeconds: 1,
    previewEndSeconds: 4,
    previewAvailable: true,
    colorToken: '',
    sampleQuote: null,
    ...extra,
  };
}
