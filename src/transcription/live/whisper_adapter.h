// The shared Whisper engine seen through `WhisperEngineInterface`, so that engine selection, the engine handle and
// the live worker drive the real engine (whisper_engine/whisper_engine.h) and tests drive a scripted one. The
// adapter only forwards; the engine's own locks order its loads and runs. Live calls are never batch jobs, so a
// paused or cancelled batch job never stops them.
#pragma once

#include <memory>

#include "transcription/providers/engine_slots.h"
#include "whisper_engine/whisper_engine.h"

namespace corvane::transcription {

// Requires a non-null engine.
std::shared_ptr<WhisperEngineInterface> whisper_engine_handle(std::shared_ptr<whisper_engine::WhisperEngine> engine);

// The catalogue entry as selection reads it.
WhisperModelEntry to_model_entry(const whisper_engine::ModelInfo& info);

}  // namespace corvane::transcription
