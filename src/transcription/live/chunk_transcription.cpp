/*
 * Turns one audio chunk into a trimmed transcript by running it through whichever engine the
 * recording uses. The samples are brought to the engine rate, the first switch makes the engine
 * call and maps its result into one common ChunkOutcome, and the shared code after it reports
 * failures and trims text. A second switch then does the logging and word-list clean-up that
 * differ per engine. Nothing is kept between calls; the shell and the context's callbacks are the
 * only route to the rest of the process.
 */
#include "transcription/live/chunk_transcription.h"

#include <fmt/format.h>

#include <utility>

#include "audio/pipeline/resampler.h"
#include "audio/session/cells.h"
#include "speech/telemetry.h"
#include "util/log.h"
#include "util/utf8.h"

namespace corvane::transcription {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::transcription::batch::worker";

// The mean of the squared samples, used only for logging. Samples 0.5 and -0.5 give (0.25 + 0.25)
// / 2 = 0.25; the early return keeps an empty buffer from dividing by zero.
float mean_energy(const std::vector<float>& samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  return sum / static_cast<float>(samples.size());
}

void emit_chunk_error(shell::Shell& shell, const speech::TranscriptionError& error) {
  const std::string text = error.display();
  util::OrderedJson payload = util::OrderedJson::object();
  payload["actionable"] = true;
  payload["error"] = text;
  payload["userMessage"] = "Transcription failed: " + text;
  if (auto sent = shell.emit("transcription-error", payload); !sent) {
    CZ_ERROR("Failed to emit transcription-error: {}", sent.error());
  }
}

}  // namespace

shell::Task<ChunkOutcome> transcribe_chunk_with_provider(const TranscriptionEngine& engine, audio::session::AudioChunk chunk,
                                                         shell::Shell& shell, const ChunkContext& context) {
  // At the engine rate the buffer is moved out of the chunk rather than copied, so chunk.data must
  // not be read after this point. The later code uses only the chunk's id and device fields.
  std::vector<float> samples = chunk.sample_rate == ENGINE_SAMPLE_RATE
                                   ? std::move(chunk.data)
                                   : audio::pipeline::resample_audio(chunk.data, chunk.sample_rate, ENGINE_SAMPLE_RATE);
  // This check also catches a resample that yields nothing. It returns before the failure branch
  // below, so an empty chunk raises no event and does not count as incomplete.
  if (samples.empty()) {
    CZ_WARN("Audio chunk {} is empty, skipping transcription", chunk.chunk_id);
    co_return std::unexpected(speech::TranscriptionError::audio_too_short(0, MIN_CHUNK_SAMPLES));
  }
  const float energy = mean_energy(samples);
  CZ_DEBUG("Processing speech audio chunk {} with {} samples (energy: {:.6f})", chunk.chunk_id, samples.size(),
           energy);
  // The count is taken now because each engine call moves the samples away, and the empty-text log
  // line still needs it.
  const std::size_t sample_count = samples.size();
  const std::string speaker = chunk.device_label.value_or("?");

  ChunkOutcome outcome;
  std::string failure_prefix;
  switch (engine.kind()) {
    case TranscriptionEngine::Kind::Whisper: {
      auto language = context.language();
      auto pending = engine.whisper_engine()->transcribe_audio_with_confidence(std::move(samples), std::move(language));
      auto result = co_await std::move(pending);
      failure_prefix = fmt::format("Whisper transcription failed for chunk {}", chunk.chunk_id);
      if (!result) {
        outcome = std::unexpected(speech::TranscriptionError::engine_failed(result.error()));
      } else {
        outcome = ChunkTranscription{std::move(result->text), std::move(result->words), result->confidence,
                                     result->partial, std::move(result->language)};
      }
      break;
    }
    case TranscriptionEngine::Kind::Parakeet: {
      auto pending = engine.parakeet_engine()->transcribe_audio(std::move(samples));
      auto result = co_await std::move(pending);
      failure_prefix = fmt::format("Parakeet transcription failed for chunk {}", chunk.chunk_id);
      if (!result) {
        outcome = std::unexpected(speech::TranscriptionError::engine_failed(result.error()));
      } else {
        // This engine's result contributes only text and words, so confidence and language stay
        // unset and the partial flag is false.
        outcome = ChunkTranscription{std::move(result->text), std::move(result->words), std::nullopt, false,
                                     std::nullopt};
      }
      break;
    }
    case TranscriptionEngine::Kind::Provider: {
      auto provider = engine.batch_provider();
      auto language = context.language();
      auto pending = provider->transcribe(std::move(samples), std::move(language));
      auto result = co_await std::move(pending);
      failure_prefix = fmt::format("{} transcription failed for chunk {}", provider->provider_name(), chunk.chunk_id);
      if (!result) {
        // The provider's error is already a TranscriptionError, so it keeps its kind instead of
        // being wrapped by engine_failed.
        outcome = std::unexpected(result.error());
      } else {
        outcome = ChunkTranscription{std::move(result->text), std::move(result->words), result->confidence,
                                     result->is_partial, std::move(result->language)};
      }
      break;
    }
  }

  // All three engine branches share this exit, which is why each sets failure_prefix even on
  // success. One failed chunk gives one event and adds one to the incomplete count.
  if (!outcome) {
    CZ_ERROR("{}: {}", failure_prefix, outcome.error().display());
    emit_chunk_error(shell, outcome.error());
    context.cells().note_incomplete_chunks(1);
    co_return outcome;
  }

  auto& result = *outcome;
  result.text = std::string(util::utf8_trim(result.text));
  // Silence is a success with empty text, not an error: a result of only whitespace trims to
  // nothing and returns here, before any telemetry.
  if (result.text.empty()) {
    CZ_INFO("ASR_EMPTY chunk={} samples={} energy={:.6f} device={} speaker={}", chunk.chunk_id, sample_count, energy,
            audio::session::debug_name(chunk.device_type), speaker);
    co_return outcome;
  }
  switch (engine.kind()) {
    case TranscriptionEngine::Kind::Whisper:
      // An empty word list is turned into an unset one, so callers need to test only for presence.
      // The degraded counter is raised just for a list that was present but empty; a list that was
      // never set passes quietly.
      if (result.words && result.words->empty()) {
        result.words.reset();
        speech::telemetry::emit_degraded(speech::telemetry::WHISPER_DEGRADED_COUNTER,
                                                speech::telemetry::WHISPER_PROVIDER,
                                                "DTW 0 words for non-empty text (live worker)");
      }
      // Runs after the reset above, so an empty list and an unset one both report 0 words.
      speech::telemetry::emit_total(speech::telemetry::WHISPER_TOTAL_COUNTER,
                                           speech::telemetry::WHISPER_PROVIDER,
                                           result.words ? result.words->size() : 0);
      break;
    case TranscriptionEngine::Kind::Parakeet:
      if (result.words && result.words->empty()) result.words.reset();
      break;
    case TranscriptionEngine::Kind::Provider: {
      const std::string confidence =
          result.confidence ? fmt::format("confidence: {:.2f}", *result.confidence) : std::string("no confidence");
      CZ_INFO("{} transcription complete for chunk {}: chars={} ({}, partial: {})",
              engine.batch_provider()->provider_name(), chunk.chunk_id, util::utf8_scalar_count(result.text),
              confidence, result.is_partial);
      break;
    }
  }
  co_return outcome;
}

}  // namespace corvane::transcription
