// The live transcription worker: turns the speech segments the pipeline sends during a recording into
// "transcript-update" events, in chunk order.
//
// start_transcription_task spawns the start task and returns its handle. The start task asks engine selection for
// the engine (chunks wait in the pipeline's channel meanwhile), publishes this recording's completed counter, sets
// TRANSCRIPTION_ACTIVE, spawns the one worker and hands it every chunk over an unbounded channel, counting each
// (the pipeline notes each chunk's span on the session owner's cells as it sends it). When the pipeline's channel
// ends (the stop), it emits "transcription-queue-complete", waits for the worker and checks that every queued
// chunk was completed (ten re-checks 100 ms apart before it reports "transcript-chunk-loss-detected"). A set-up
// failure emits one "transcription-error" and ends the task; TRANSCRIPTION_ACTIVE stays false.
//
// The worker transcribes one chunk at a time, filters the text (post_processing.h) and numbers each accepted text
// from SEQUENCE_COUNTER. Every chunk it receives counts once as completed, whatever its end (drop buckets in the
// accounting log). Once the input has ended, three time-outs in a row switch it to skipping the rest, so a dead
// remote service cannot hold the stop. Events: "transcript-update", "transcription-error", "transcription-warning",
// "transcription-progress", "transcription-queue-complete", "transcript-chunk-loss-detected", "speech-detected",
// "speaker-id-degraded"; a failed emit is logged and never stops the work.
//
// Stop: the stop sequence awaits the returned handle with its own limit, or cancels it. Cancelling the start task
// cancels the worker at its next await, clears the published counter and TRANSCRIPTION_ACTIVE, and writes no
// accounting lines.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "audio/session/audio_chunk.h"
#include "transcription/live/chunk_transcription.h"
#include "transcription/live/worker_state.h"
#include "transcription/providers/engine.h"
#include "shell/shell.h"
#include "shell/task_handle.h"
#include "util/result.h"

namespace corvane::transcription {

struct LiveTranscriptionHooks {
  // The recording's engine; unset: get_or_init_transcription_engine.
  std::function<shell::Task<util::Result<TranscriptionEngine>>(shell::Shell&)> select_engine;
  // The worker's short waits (1 ms, 5 ms, 100 ms); unset: a timer. Throws TaskCancelled like shell::sleep_for.
  std::function<shell::Task<void>(const shell::CancelToken&, std::chrono::milliseconds)> sleep;
  // The session owner's cells; unset: the process-wide session owner's.
  std::function<audio::session::Cells&()> cells;
  // The language preference; unset: the stored preference.
  std::function<std::optional<std::string>()> language;
};
// Replaces the hooks (start-up keeps the defaults; tests install theirs before starting a task).
void set_live_transcription_hooks(LiveTranscriptionHooks hooks);

// Spawns the start task on the shell's runtime; `receiver` passes to it. The shell must outlive the task.
// `before`, when set, is awaited first (the recording's engine reset: the first chunk must not meet the previous
// recording's prompt context).
shell::TaskHandle start_transcription_task(shell::Shell& shell, audio::session::AudioChunkReceiver receiver,
                                           std::function<shell::Task<void>()> before = {});

// Adds one completed chunk and emits "transcription-progress"; the debug line every fifth chunk or when forced.
void complete_chunk_and_report_progress(shell::Shell& shell, std::uint64_t worker_id,
                                        std::atomic<std::uint64_t>& chunks_completed,
                                        const std::atomic<std::uint64_t>& chunks_queued, bool force_log);

}  // namespace corvane::transcription
