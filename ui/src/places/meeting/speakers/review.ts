// The speaker review's pending changes, kept on the page until "Save speakers" sends them in one commit: renames
// by cluster key and merges of sources onto a target. Pure functions, so the page and its tests share them.
import type { MeetingSpeaker, SpeakerMerge, SpeakerTag } from '../../../bridge/commands';

export interface ReviewDraft {
  names: Map<number, string>; // meeting speaker id → the new name
  merged_into: Map<number, number>; // source id → target id
}

export const empty_draft = (): ReviewDraft => ({ names: new Map(), merged_into: new Map() });

export function renamed(draft: ReviewDraft, id: number, name: string): ReviewDraft {
  const names = new Map(draft.names);
  names.set(id, name);
  return { ...draft, names };
}

// Merging a speaker moves whatever was merged into it along to the new target, so no target is itself a source.
export function merged(draft: ReviewDraft, source: number, target: number): ReviewDraft {
  if (source === target) return draft;
  const merged_into = new Map(draft.merged_into);
  const final_target = merged_into.get(target) ?? target;
  for (const [s, t] of merged_into) if (t === source) merged_into.set(s, final_target);
  merged_into.set(source, final_target);
  return { ...draft, merged_into };
}

export function unmerged(draft: ReviewDraft, source: number): ReviewDraft {
  const merged_into = new Map(draft.merged_into);
  merged_into.delete(source);
  return { ...draft, merged_into };
}

export const draft_size = (draft: ReviewDraft) => draft.names.size + draft.merged_into.size;

// The commit's payload. Only a speaker diarization found has a cluster key to rename by; a rename of a speaker
// that is merged away is dropped (its rows take the target's name), and so is a rename or merge of a speaker the
// meeting no longer has.
export function changes_of(
  draft: ReviewDraft,
  speakers: readonly MeetingSpeaker[],
): { tags: SpeakerTag[]; merges: SpeakerMerge[] } {
  const tags: SpeakerTag[] = [];
  for (const s of speakers) {
    const name = draft.names.get(s.meetingSpeakerId)?.trim();
    if (name === undefined || draft.merged_into.has(s.meetingSpeakerId) || !s.sourceClusterKey) continue;
    if (name === s.displayName) continue;
    tags.push({ groupKey: s.sourceClusterKey, displayName: name });
  }
  const listed = new Set(speakers.map((s) => s.meetingSpeakerId));
  const by_target = new Map<number, number[]>();
  for (const [source, target] of draft.merged_into) {
    if (listed.has(source) && listed.has(target)) by_target.set(target, [...(by_target.get(target) ?? []), source]);
  }
  const merges = [...by_target].map(([target, sources]) => ({
    targetMeetingSpeakerId: target,
    sourceMeetingSpeakerIds: sources.sort((a, b) => a - b),
  }));
  return { tags, merges };
}

// The words of a refused commit, whose error is the record {"code": ...}.
export function commit_error_text(answer: unknown): string {
  const code = answer && typeof answer === 'object' ? (answer as { code?: unknown }).code : undefined;
  if (code === 'roster_updating')
    return 'The speakers were not saved: this meeting is being transcribed again, which rebuilds its speakers. Try again when that job is done.';
  if (code === 'validation')
    return 'The speakers were not saved: a name is empty or too long (100 characters at most), or a merge names a speaker that is gone. Read the speakers again and retry.';
  if (code === 'persistence') return 'The speakers were not saved: the database refused the change. Nothing was changed.';
  return `The speakers were not saved: ${typeof answer === 'string' ? answer : JSON.stringify(answer)}`;
}
