// What the page knows about the transcript's gaps: the stretches of a recording that were never transcribed
// (until the user dismisses the notice) and the share of segments without word timings.
import { useEffect, useState } from 'preact/hooks';
import { error_text } from '../../bridge/channel';
import {
  api_get_meeting_degradation_rate,
  dismiss_transcript_gap,
  get_transcript_gaps,
  type TranscriptGapView,
} from '../../bridge/commands';
import { format_duration } from '../../components/format';

const REASONS: Record<string, string> = {
  ended_by_user: 'the transcription was ended when the recording stopped',
  timed_out: 'the transcription did not finish in time',
};

export function TranscriptQuality({ id }: { id: string }) {
  const [gaps, set_gaps] = useState<TranscriptGapView | null>(null);
  const [rate, set_rate] = useState<number | null>(null);
  const [problem, set_problem] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    get_transcript_gaps(id).then(
      (g) => live && set_gaps(g),
      (error) => live && set_problem(`The transcript gaps could not be read: ${error_text(error)}`),
    );
    api_get_meeting_degradation_rate(id).then(
      (r) => live && set_rate(r),
      (error) => live && set_problem(`The word timings could not be checked: ${error_text(error)}`),
    );
    return () => {
      live = false;
    };
  }, [id]);
  const shown_gaps = gaps && !gaps.dismissedAt ? gaps.gaps : [];
  return (
    <>
      {problem && <p class="muted">{problem}</p>}
      {shown_gaps.length > 0 && (
        <div class="banner gaps" role="note" aria-label="Transcript gaps">
          <ul>
            {shown_gaps.map((g, i) => (
              <li key={i}>
                Not transcribed: {format_duration(g.startS)}–{format_duration(g.endS)} ({format_duration(g.speechS)} of
                speech in {g.chunks} {g.chunks === 1 ? 'chunk' : 'chunks'}): {REASONS[g.reason] ?? g.reason}.
              </li>
            ))}
          </ul>
          <button
            type="button"
            onClick={() =>
              dismiss_transcript_gap(id).then(
                () => set_gaps({ ...gaps!, dismissedAt: new Date().toISOString() }),
                (error) => set_problem(`The notice was not dismissed: ${error_text(error)}`),
              )
            }
          >
            Dismiss
          </button>
        </div>
      )}
      {rate !== null && rate > 0 && (
        <p class="muted">{Math.round(rate * 100)}% of the segments have no word timings.</p>
      )}
    </>
  );
}
