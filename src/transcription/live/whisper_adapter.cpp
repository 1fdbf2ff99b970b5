/*
 * Wraps a shared whisper_engine::WhisperEngine so that callers of WhisperEngineInterface can drive
 * it. Calls pass straight to the engine, and results are reshaped only where the two sides use
 * different types: recognition results and model catalogue entries. The adapter holds no state but
 * its share of the engine, so adapters made from the same engine see the same loaded model.
 */
#include "transcription/live/whisper_adapter.h"

#include <type_traits>
#include <utility>

namespace corvane::transcription {
namespace {

// Has internal linkage, so other code gets one only through whisper_engine_handle. The shared
// pointer is dereferenced without a check, hence the non-null precondition on that function.
class WhisperAdapter final : public WhisperEngineInterface {
 public:
  explicit WhisperAdapter(std::shared_ptr<whisper_engine::WhisperEngine> engine) : engine_(std::move(engine)) {}

  shell::Task<bool> is_model_loaded() override { return engine_->is_model_loaded(); }
  // Derived from the non-waiting name lookup: an empty answer counts as not loaded, so false means
  // that no model name was obtained at this moment.
  bool try_is_model_loaded() override { return engine_->try_get_current_model().has_value(); }
  std::optional<std::string> try_get_current_model() override { return engine_->try_get_current_model(); }
  shell::Task<std::optional<std::string>> get_current_model() override { return engine_->get_current_model(); }

  shell::Task<util::Result<std::vector<WhisperModelEntry>>> discover_models() override {
    auto models = co_await engine_->discover_models();
    std::vector<WhisperModelEntry> entries;
    entries.reserve(models.size());
    for (const auto& info : models) entries.push_back(to_model_entry(info));
    co_return entries;
  }

  // Not a coroutine: it hands back the engine's own task, so the load's status reaches the
  // awaiting caller unchanged.
  shell::Task<util::Status> load_model(std::string name, std::optional<bool> diarization_gate) override {
    return engine_->load_model(std::move(name), diarization_gate);
  }

  shell::Task<util::Result<WhisperRecognition>> transcribe_audio_with_confidence(
      std::vector<float> samples, std::optional<std::string> language,
      std::optional<config::BatchAudioJob> batch_job) override {
    auto pending = engine_->transcribe_audio_with_confidence(std::move(samples), std::move(language), batch_job);
    auto result = co_await std::move(pending);
    // The error is rewrapped because the engine's result type carries a different value type; the
    // error itself is passed on as it is.
    if (!result) co_return util::fail(result.error());
    co_return WhisperRecognition{std::move(result->text), std::move(result->words), result->confidence,
                                 result->partial, std::move(result->language)};
  }

  shell::Task<void> record_accepted_transcription(std::string text) override {
    return engine_->record_accepted_transcription(std::move(text));
  }
  shell::Task<void> record_accepted_language(std::optional<std::string> language) override {
    return engine_->record_accepted_language(std::move(language));
  }
  shell::Task<void> reset_transcription_state() override { return engine_->reset_transcription_state(); }

 private:
  std::shared_ptr<whisper_engine::WhisperEngine> engine_;
};

}  // namespace

std::shared_ptr<WhisperEngineInterface> whisper_engine_handle(std::shared_ptr<whisper_engine::WhisperEngine> engine) {
  return std::make_shared<WhisperAdapter>(std::move(engine));
}

WhisperModelEntry to_model_entry(const whisper_engine::ModelInfo& info) {
  namespace ms = whisper_engine::model_status;
  WhisperModelEntry entry;
  entry.name = info.name;
  entry.path = info.path.string();
  // Progress is filled in only for a download and the error text only for a failed model;
  // otherwise those fields keep their defaults. The last branch takes whatever alternative is
  // left, so a status newly added to the variant would be shown as Corrupted until it gets a
  // branch here.
  std::visit(
      [&entry](const auto& status) {
        using S = std::decay_t<decltype(status)>;
        if constexpr (std::is_same_v<S, ms::Available>) {
          entry.status = WhisperModelEntry::Status::Available;
        } else if constexpr (std::is_same_v<S, ms::Missing>) {
          entry.status = WhisperModelEntry::Status::Missing;
        } else if constexpr (std::is_same_v<S, ms::Downloading>) {
          entry.status = WhisperModelEntry::Status::Downloading;
          entry.progress = status.progress;
        } else if constexpr (std::is_same_v<S, ms::Error>) {
          entry.status = WhisperModelEntry::Status::Error;
          entry.error = status.message;
        } else {
          entry.status = WhisperModelEntry::Status::Corrupted;
        }
      },
      info.status);
  return entry;
}

}  // namespace corvane::transcription
