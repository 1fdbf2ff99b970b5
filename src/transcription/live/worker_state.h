// The process-wide state of live transcription that the stop sequence, the transcription-status command and the
// reliability gauges read without a lock, and the per-recording reset.
//
// SEQUENCE_COUNTER numbers accepted updates from 0; TRANSCRIPTION_ACTIVE holds while a start task is past its
// set-up; TRANSCRIPTION_CHUNKS_QUEUED counts the chunks handed to the worker in this recording; the completed
// count is published as a shared counter that the task replaces at start and clears at its end (only when it is
// still its own). The degraded flags themselves live with the pipeline (audio/common/speaker_degraded.h); the
// event flags say whether "speaker-id-degraded" went out for that channel. Counters are sequentially consistent
// atomics; any thread may read them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio/session/audio_chunk.h"

namespace corvane::transcription {

extern std::atomic<std::uint64_t> SEQUENCE_COUNTER;
extern std::atomic<bool> TRANSCRIPTION_ACTIVE;
extern std::atomic<std::uint64_t> TRANSCRIPTION_CHUNKS_QUEUED;
extern std::atomic<bool> SPEECH_DETECTED_EMITTED;
extern std::atomic<bool> MIC_DEGRADED_EVENT_EMITTED;
extern std::atomic<bool> SPK_DEGRADED_EVENT_EMITTED;

using CompletedCounter = std::shared_ptr<std::atomic<std::uint64_t>>;
// Replaces the published completed counter.
void publish_completed_counter(CompletedCounter counter);
// Clears the published counter and TRANSCRIPTION_ACTIVE, but only while `counter` is the published one (another
// recording may have published its own since).
void retire_completed_counter(const CompletedCounter& counter);

// The published completed count; 0 when none is published.
std::uint64_t get_transcription_chunks_completed();
// Queued minus completed while live transcription runs, else 0: the queue gauges' backlog source.
std::uint64_t transcription_backlog_chunks();
// Installs transcription_backlog_chunks as the queue gauges' backlog source.
void install_transcription_backlog_source();

// Zeroes the sequence and the queued count, lowers the speech, active, degraded and degraded-event flags, and
// logs the values read back. Leaves the published completed counter alone.
void reset_transcription_session_state();

// "mic" / "system", or none when that channel's speaker identity is degraded.
std::optional<std::string> map_device_type_to_speaker(audio::session::DeviceType type);
// Local wall-clock time, "%H:%M:%S".
std::string format_current_timestamp();

}  // namespace corvane::transcription
