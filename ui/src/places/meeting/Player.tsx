// The meeting's audio player: the saved recording streamed through the audio file server, with its speed. The
// element itself is the caller's (`audio`), so a click on a segment can seek it and the transcript can follow it.
import type { RefObject } from 'preact';
import { useState } from 'preact/hooks';

export const SPEEDS = [0.75, 1, 1.25, 1.5, 2];

interface Props {
  audio: RefObject<HTMLAudioElement>;
  url: string | null;
  problem: string | null;
  on_time: (seconds: number) => void;
}

export function Player({ audio, url, problem, on_time }: Props) {
  const [speed, set_speed] = useState(1);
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
        onLoadedMetadata={(e) => {
          (e.currentTarget as HTMLAudioElement).playbackRate = speed;
        }}
      />
      <label>
        Speed{' '}
        <select
          aria-label="Speed"
          value={String(speed)}
          onChange={(e) => {
            const rate = Number((e.currentTarget as HTMLSelectElement).value);
            set_speed(rate);
            if (audio.current) audio.current.playbackRate = rate;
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
