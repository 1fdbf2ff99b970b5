// What the page knows about the transcript's gaps: the stretches of a recording that were never transcribed
// (until the user dismisses the notice) and the share of segments without word timings, when the recording asked
// for them.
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
  const [gaps_read, set_gaps_read] = useState(false);
  useEffect(() => {
    let live = true;
    get_transcript_gaps(id).then(
      (g) => {
        if (!live) return;
        set_gaps(g);
        set_gaps_read(true);
      },
      (error) => {
        if (!live) return;
        set_problem(`The transcript gaps could not be read: ${error_text(error)}`);
        set_gaps_read(true);
      },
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
  // A recording that did not ask its engine for word timings lacks none.
  const timings_asked = gaps_read && gaps?.transcription?.wordTimings !== false;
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
      {timings_asked && rate !== null && rate > 0 && (
        <p class="muted">{Math.round(rate * 100)}% of the segments have no word timings.</p>
      )}
    </>
  );
}
