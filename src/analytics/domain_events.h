// The analytics events of three technical areas, each sent fire and forget (`track_event_best_effort`), so none
// can fail or delay the code that reports it: how a speaker-diarization attempt ended (once per attempt), how many
// speaker assignments a retranscription threw away, and how a Whisper model load was accelerated. Counts leave
// the machine only as buckets, GPU failures only as their class. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "audio/capture/hardware_profile.h"
#include "util/usage_properties.h"

namespace corvane::analytics {

// Sends "speaker_diarization_session_finished" the first time an attempt ends; later calls do nothing.
void finish_diarization_attempt(util::DiarizationAnalyticsAttempt& attempt,
                                const util::DiarizationTerminalOutcome& outcome);

// Sends "speaker_edits_reset" unless the count is 0.
void track_speaker_edits_reset(std::uint64_t reset_count);

// Sends "whisper_acceleration_resolved"; `mode` goes out as the "model" property.
void emit_acceleration_resolved(audio::capture::GpuType gpu_type, std::string gpu_class,
                                audio::capture::PerformanceTier tier, bool gpu_in_use,
                                std::optional<std::string> gpu_error, std::string mode);

}  // namespace corvane::analytics
