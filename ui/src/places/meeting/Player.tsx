// The meeting's audio player: the saved recording streamed through the audio file server, with its speed. The
// element itself is the caller's (`audio`), so a click on a segment can seek it and the transcript can follow it.
import type { RefObject } from 'preact';

export const SPEEDS = [0.75, 1, 1.25, 1.5, 2];

interface Props {
  audio: RefObject<HTMLAudioElement>;
  url: string | null;
  problem: string | null;
  on_time: (seconds: number) => void;
}

export function Player({ audio, url, problem, on_time }: Props) {
  if (problem) return <p class="player muted">{problem}</p>;
  if (!url) return null;
  return (
    <div class="player">
      <audio
        ref={audio}
        src={url}
        controls
        preload="metadata"
        aria-label="Meeting audio"
        onTimeUpdate={(e) => on_time((e.currentTarget as HTMLAudioElement).currentTime)}
        onSeeked={(e) => on_time((e.currentTarget as HTMLAudioElement).currentTime)}
      />
      <label>
        Speed{' '}
        <select
          aria-label="Speed"
          defaultValue="1"
          onChange={(e) => {
            if (audio.current) audio.current.playbackRate = Number((e.currentTarget as HTMLSelectElement).value);
          }}
        >
          {SPEEDS.map((s) => (
            <option key={s} value={String(s)}>
              {s}×
            </option>
          ))}
        </select>
      </label>
    </div>
  );
}
