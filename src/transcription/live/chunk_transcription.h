// One chunk of a live recording through the recording's engine: resampled to 16 kHz when it arrives at another
// rate, refused without an engine call when it holds no samples, and handed to the Whisper engine, the Parakeet
// engine or a remote provider. The result is the trimmed text with the engine's word timings (seconds from the
// chunk start), confidence, partial flag and language, or a TranscriptionError.
//
// A failed engine call is reported here, once: the per-chunk "transcription-error" {"actionable","error",
// "userMessage"} and one incomplete chunk on the session owner's cells. Local engines' failures become
// EngineFailed; a provider's error passes unchanged (a time-out stays Timeout). Runs on the worker's task.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/session/audio_chunk.h"
#include "transcription/providers/engine.h"
#include "speech/types.h"
#include "shell/shell.h"

namespace corvane::audio::session {
class Cells;
}

namespace corvane::transcription {

inline constexpr std::uint32_t ENGINE_SAMPLE_RATE = 16000;
// The minimum an empty chunk is reported against.
inline constexpr std::size_t MIN_CHUNK_SAMPLES = 1600;

struct ChunkTranscription {
  std::string text;  // trimmed
  std::optional<std::vector<speech::WordTiming>> words;
  std::optional<float> confidence;
  bool is_partial = false;
  std::optional<std::string> language;
};
using ChunkOutcome = std::expected<ChunkTranscription, speech::TranscriptionError>;

// What a chunk's transcription reads of the rest of the process.
struct ChunkContext {
  std::function<audio::session::Cells&()> cells;
  std::function<std::optional<std::string>()> language;
};

shell::Task<ChunkOutcome> transcribe_chunk_with_provider(const TranscriptionEngine& engine, audio::session::AudioChunk chunk,
                                                         shell::Shell& shell, const ChunkContext& context);

}  // namespace corvane::transcription
