// The meeting's audio player: the saved recording streamed through the audio file server, with its speed. The
// element itself is the caller's (`audio`), so a click on a segment can seek it and the transcript can follow it.
import type { RefObject } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { watch_loading } from '../../components/media_loading';
import { watch_stalls } from '../../components/media_stall';

export const SPEEDS = [0.75, 1, 1.25, 1.5, 2];

// The window plays media through the desktop's GStreamer, which decodes the recordings' AAC only with its libav
// plugins installed. Without them a player would only show "Error", so the page says what is missing instead.
export const AAC_PACKAGE = 'gstreamer1.0-libav';
export function aac_problem(path: string): string | null {
  if (!/\.(mp4|m4a)$/i.test(path)) return null;
  if (document.createElement('audio').canPlayType('audio/mp4; codecs="mp4a.40.2"') !== '') return null;
  return `This window cannot play AAC audio, the format of the meeting's recording. Install the package ${AAC_PACKAGE} (sudo apt install ${AAC_PACKAGE}), then open the meeting again.`;
}

// The words for a media element's failure, in place of the player's own "Error".
export function media_error_text(el: HTMLMediaElement): string {
  const code = el.error?.code;
  if (code === 4) return 'The audio could not be played: this window has no decoder for its format.';
  if (code === 2) return 'The audio could not be played: it could not be read from the audio server.';
  if (code === 3) return 'The audio could not be played: the file is damaged.';
  return `The audio could not be played${el.error?.message ? `: ${el.error.message}` : '.'}`;
}

interface Props {
  audio: RefObject<HTMLAudioElement>;
  url: string | null;
  problem: string | null;
  off?: boolean; // the player is switched off in the settings
  on_time: (seconds: number) => void;
}

export function Player({ audio, url, problem, off, on_time }: Props) {
  const [speed, set_speed] = useState(1);
  const [failed, set_failed] = useState<string | null>(null);
  const shown = !problem && !off && url !== null;
  const [loading, set_loading] = useState(false);
  // A playback that stands still after a seek is set going again (see media_stall.ts), and the first frames of a
  // play or a seek are said to be coming.
  useEffect(() => {
    const el = audio.current;
    if (!shown || !el) return undefined;
    const stop_stalls = watch_stalls(el);
    const stop_loading = watch_loading(el, set_loading);
    return () => {
      stop_stalls();
      stop_loading();
      set_loading(false);
    };
  }, [audio, shown, url]);
  if (problem) return <p class="player muted">{problem}</p>;
  if (off) {
    return (
      <p class="player muted">
        The player is switched off, so this meeting's audio is not offered here. Switch it on in{' '}
        <a href="#/settings/general">Settings › General</a>.
      </p>
    );
  }
  if (!url) return null;
  return (
    <div class="player">
      {failed && (
        <p class="error" role="alert">
          {failed}
        </p>
      )}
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
          set_failed(null);
        }}
        onError={(e) => set_failed(media_error_text(e.currentTarget as HTMLAudioElement))}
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
      <span class="player-loading muted" role="status">
        {loading ? 'Loading the audio…' : ''}
      </span>
    </div>
  );
}
