// The two interfaces through which a speech provider other than the two built-in local engines is driven:
// `TranscriptionProviderMeta` says what the provider is, `BatchTranscriptionProvider` how it transcribes.
//
// Providers are held through std::shared_ptr<BatchTranscriptionProvider> and may be called from several tasks at
// once: every operation is const, and a provider guards what it learns (prompt, per-model settings) with its own
// locks. The asynchronous operations return tasks that the caller awaits on its own task; they may resume on any
// runtime thread. Transcription failures are TranscriptionError values, never exceptions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/types.h"
#include "shell/runtime.h"

namespace corvane::speech::batch {

using TranscribeOutcome = std::expected<TranscriptResult, TranscriptionError>;

class TranscriptionProviderMeta {
 public:
  virtual ~TranscriptionProviderMeta() = default;

  // The display name; the text lives as long as the provider.
  virtual std::string_view provider_name() const = 0;
  virtual ProviderType provider_type() const = 0;
  // Hz of the audio the provider wants (16000 for the remote provider).
  virtual std::uint32_t preferred_sample_rate() const = 0;
  virtual bool supports_diarization() const = 0;
  // Remote kinds need the network; local kinds do not.
  virtual bool requires_network() const {
    const auto type = provider_type();
    return type == ProviderType::RemoteBatch || type == ProviderType::RemoteStreaming;
  }
  // Whether the provider can transcribe now.
  virtual bool is_model_loaded() const = 0;
  virtual std::optional<std::string> get_current_model() const = 0;
};

class BatchTranscriptionProvider : public TranscriptionProviderMeta {
 public:
  // 32-bit float mono samples at 16 kHz, owned by the provider; the language is the user's preference unchanged
  // ("auto" and "auto-translate" are the provider's own rule).
  virtual shell::Task<TranscribeOutcome> transcribe(std::vector<float> samples,
                                                    std::optional<std::string> language) const = 0;
  // A text that passed the post-filter and entered the transcript. The text is borrowed until the task ends, so
  // the caller awaits it before the text goes away.
  virtual shell::Task<void> record_accepted_transcription(std::string_view text) const = 0;
  virtual shell::Task<void> record_accepted_language(std::optional<std::string> language) const = 0;
};

}  // namespace corvane::speech::batch
