import { afterEach, describe, expect, it } from 'vitest';
import type { EventName } from '../bridge/events';
import { install_scripted } from '../test/scripted_channel';
import { notices } from './notices';
import { follow_recording_warnings } from './recording_warnings';
import { recording_started } from '../places/recording/recording.fixture';

let stop = () => {};
afterEach(() => {
  stop();
  notices.value = [];
});

const shown = () => notices.value.map((n) => [n.kind, n.text]);

describe("a recording's warnings", () => {
  it.each([
    ['transcript-chunk-loss-detected', { chunks_completed: 10, chunks_lost: 2, chunks_queued: 12, message: 'Some transcript chunks may have been lost during shutdown' },
      'error', '2 stretches of audio were not transcribed when the recording stopped; the audio is kept, and the meeting can be transcribed again from its page.'],
    ['transcript-chunk-loss-detected', { chunks_completed: 10, chunks_lost: 1, chunks_queued: 11, message: 'lost' },
      'error', '1 stretch of audio was not transcribed when the recording stopped; the audio is kept, and the meeting can be transcribed again from its page.'],
    ['transcription-warning', 'Rate limited by the transcription service; retrying', 'warning',
      'The transcription had a problem and goes on: Rate limited by the transcription service; retrying'],
    ['transcription-timeout-error', { message: 'Transcription did not finish within 120 seconds' }, 'error',
      'The transcription did not finish in time: Transcription did not finish within 120 seconds'],
    ['model-fallback', { actualModel: 'tiny', message: "Model 'large-v3' not found. Using 'tiny' instead.", requestedModel: 'large-v3' }, 'warning',
      "Model 'large-v3' not found. Using 'tiny' instead. Choose the model in Settings › Transcription."],
    ['speaker-id-degraded', { at_timestamp: '2026-12-18T09:00:00Z', channel: 'system', reason: 'aec_reference_starved' }, 'warning',
      "Telling the speakers apart works less well on the computer's audio: the echo reference of the computer’s audio ran short."],
    ['recording-track-status', { track: 'mic', state: 'failed', reason: 'open_failed', gap_ms: null }, 'error',
      'The microphone was lost; the recording goes on without it.'],
    ['recording-stop-failed', { message: 'the audio file could not be finished', still_recording: true }, 'error',
      'The recording did not stop: the audio file could not be finished. It is still recording.'],
  ] as [EventName, unknown, string, string][])('says "%s" in words', (event, payload, kind, text) => {
    const channel = install_scripted();
    stop = follow_recording_warnings();
    channel.emit(event, payload);
    expect(shown()).toStrictEqual([[kind, text]]);
  });

  it('keeps one notice per kind with its count, and a side that is back replaces its loss', () => {
    const channel = install_scripted();
    stop = follow_recording_warnings();
    channel.emit('transcription-warning', 'first');
    channel.emit('transcription-warning', 'second');
    channel.emit('transcription-warning', 'third');
    channel.emit('recording-track-status', { track: 'system', state: 'restarting', reason: 'stream_error', gap_ms: null });
    channel.emit('recording-track-status', { track: 'system', state: 'recovered', reason: 'restarted', gap_ms: 2300 });
    expect(shown()).toStrictEqual([
      ['warning', 'The transcription had a problem and goes on: third (3 times)'],
      ['info', "The computer's audio is back, after a gap of 2.3 s."],
    ]);
  });

  it('counts each recording afresh', () => {
    const channel = install_scripted();
    stop = follow_recording_warnings();
    channel.emit('transcription-warning', 'first');
    channel.emit('transcription-warning', 'again');
    channel.emit('recording-started', recording_started('m-2'));
    channel.emit('transcription-warning', 'in the next recording');
    expect(shown()).toStrictEqual([['warning', 'The transcription had a problem and goes on: in the next recording']]);
  });
});
