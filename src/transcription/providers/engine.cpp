/*
 * Wraps one of three shared engine handles in a variant whose index doubles as the Kind. The
 * factories fix the alternative and the other methods branch on kind(), so the order of the Kind
 * enumerators, the variant's alternatives and the index numbers used here must change together.
 */
#include "transcription/providers/engine.h"

namespace corvane::transcription {

TranscriptionEngine TranscriptionEngine::whisper(std::shared_ptr<WhisperEngineInterface> engine) {
  return TranscriptionEngine(Handle(std::in_place_index<0>, std::move(engine)));
}

TranscriptionEngine TranscriptionEngine::parakeet(std::shared_ptr<ParakeetEngineInterface> engine) {
  return TranscriptionEngine(Handle(std::in_place_index<1>, std::move(engine)));
}

TranscriptionEngine TranscriptionEngine::provider(std::shared_ptr<speech::batch::BatchTranscriptionProvider> provider) {
  return TranscriptionEngine(Handle(std::in_place_index<2>, std::move(provider)));
}

std::string TranscriptionEngine::label() const {
  switch (kind()) {
    case Kind::Whisper:
      return "Whisper (direct)";
    case Kind::Parakeet:
      return "Parakeet (direct)";
    case Kind::Provider:
      // Copied into a string of its own, so the label stays valid after the provider is gone.
      return std::string(std::get<2>(engine_)->provider_name());
  }
  return {};
}

std::shared_ptr<WhisperEngineInterface> TranscriptionEngine::whisper_engine() const {
  // The kind is checked first because std::get throws bad_variant_access for an alternative that
  // is not held; a mismatch therefore yields null.
  return kind() == Kind::Whisper ? std::get<0>(engine_) : nullptr;
}

std::shared_ptr<ParakeetEngineInterface> TranscriptionEngine::parakeet_engine() const {
  return kind() == Kind::Parakeet ? std::get<1>(engine_) : nullptr;
}

std::shared_ptr<speech::batch::BatchTranscriptionProvider> TranscriptionEngine::batch_provider() const {
  return kind() == Kind::Provider ? std::get<2>(engine_) : nullptr;
}

shell::Task<bool> TranscriptionEngine::is_model_loaded() const {
  // Copies keep the engine alive across the wait even if this handle goes away.
  switch (kind()) {
    case Kind::Whisper: {
      auto engine = std::get<0>(engine_);
      co_return co_await engine->is_model_loaded();
    }
    case Kind::Parakeet: {
      auto engine = std::get<1>(engine_);
      co_return co_await engine->is_model_loaded();
    }
    case Kind::Provider:
      // Answered without a co_await, so nothing can suspend during the call and no local copy of
      // the handle is taken, unlike for the two local engines.
      co_return std::get<2>(engine_)->is_model_loaded();
  }
  co_return false;
}

}  // namespace corvane::transcription
