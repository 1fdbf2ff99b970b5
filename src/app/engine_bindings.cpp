/*
 * Connects the Whisper and Parakeet engines to the code that starts, runs and stops a live
 * transcription. The bind functions mostly install callbacks, so engines are looked up when a
 * callback runs, not when it is bound. At a recording's start the session state is reset, the
 * worker is launched and a task standing for it goes to the session owner. A spawned coroutine
 * then joins the worker and marks that task finished, which ties the worker's end to the stop
 * sequence.
 */
#include "app/engine_bindings.h"

#include <string_view>

#include "audio/session/facade.h"
#include "audio/session/start/start_road.h"
#include "audio/session/transcription_task.h"
#include "transcription/live/engine_selection.h"
#include "transcription/live/whisper_adapter.h"
#include "transcription/live/worker.h"
#include "transcription/live/worker_state.h"
#include "parakeet_engine/commands.h"
#include "util/log.h"
#include "whisper_engine/commands.h"

namespace corvane::app {
namespace {

namespace tx = transcription;
constexpr std::string_view kLogTarget = "corvane::app::engine_bindings";

// Forwards each call to the engine and converts only where the two sides' types differ. It shares
// ownership, so the engine lives at least as long as the view.
class ParakeetView final : public tx::ParakeetEngineInterface {
 public:
  explicit ParakeetView(std::shared_ptr<parakeet_engine::ParakeetEngine> engine) : engine_(std::move(engine)) {}

  shell::Task<bool> is_model_loaded() override {
    auto loaded = engine_->is_model_loaded();
    co_return co_await std::move(loaded);
  }
  shell::Task<std::optional<std::string>> get_current_model() override {
    auto name = engine_->get_current_model();
    co_return co_await std::move(name);
  }
  std::optional<std::string> try_get_current_model() override { return engine_->try_get_current_model(); }
  // When the engine gives no immediate answer, the model counts as not loaded.
  bool try_is_model_loaded() override { return engine_->try_is_model_loaded().value_or(false); }

  shell::Task<util::Result<std::vector<tx::ParakeetModelInfo>>> discover_models() override {
    auto discovery = engine_->discover_models();
    auto models = co_await std::move(discovery);
    std::vector<tx::ParakeetModelInfo> out;
    out.reserve(models.size());
    for (const auto& model : models) {
      // Availability is reduced to a yes or no, and every quantization other than FP32 is reported
      // as Int8.
      out.push_back({.name = model.name,
                     .available = parakeet_engine::is_available(model.status),
                     .quantization = model.quantization == parakeet_engine::QuantizationType::FP32
                                         ? tx::ParakeetModelInfo::Quantization::FP32
                                         : tx::ParakeetModelInfo::Quantization::Int8});
    }
    co_return out;
  }

  shell::Task<util::Status> load_model(std::string name) override {
    auto load = engine_->load_model(std::move(name));
    co_return co_await std::move(load);
  }

  shell::Task<util::Result<tx::LocalTranscription>> transcribe_audio(
      std::vector<float> samples, std::optional<config::BatchAudioJob> batch_job) override {
    auto run = engine_->transcribe_audio(std::move(samples), batch_job);
    auto result = co_await std::move(run);
    if (!result) co_return util::fail(result.error());
    tx::LocalTranscription out{.text = std::move(result->text)};
    // An empty word list leaves the field unset, so callers see "no words given" rather than an
    // empty list.
    if (!result->words.empty()) out.words = std::move(result->words);
    co_return out;
  }

 private:
  std::shared_ptr<parakeet_engine::ParakeetEngine> engine_;
};

}  // namespace

std::shared_ptr<tx::ParakeetEngineInterface> parakeet_engine_view(
    std::shared_ptr<parakeet_engine::ParakeetEngine> engine) {
  return std::make_shared<ParakeetView>(std::move(engine));
}

void bind_parakeet_engine_slot() {
  tx::install_parakeet_engine_factory([]() -> util::Result<std::shared_ptr<tx::ParakeetEngineInterface>> {
    // Initialization must come first, because the engine is read from its slot just below.
    if (auto created = parakeet_engine::commands::parakeet_init(); !created) {
      // The road's `parakeet_init` adds its own prefix to the cause.
      constexpr std::string_view prefix = "Failed to initialize Parakeet engine: ";
      std::string cause = created.error();
      // Only a leading match is removed: "Failed to initialize Parakeet engine: disk full" becomes
      // "disk full", so the prefix does not appear twice once the caller adds it again.
      if (cause.starts_with(prefix)) cause.erase(0, prefix.size());
      return util::fail(std::move(cause));
    }
    auto engine = parakeet_engine::commands::PARAKEET_ENGINE.get();
    if (!engine) return util::fail("the Parakeet engine slot is empty");
    return parakeet_engine_view(std::move(engine));
  });
}

void bind_live_transcription() {
  tx::install_whisper_init([]() -> util::Status {
    // An init error is returned unchanged and leaves the transcription side's slot untouched; that
    // slot is filled only once a shared engine is there.
    if (auto init = whisper_engine::commands::whisper_init(); !init) return init;
    auto engine = whisper_engine::commands::shared_engine();
    if (!engine) return util::fail("the Whisper engine slot is empty");
    tx::whisper_engine_slot().fill(tx::whisper_engine_handle(std::move(engine)));
    return util::ok();
  });
  tx::install_transcription_backlog_source();

  audio::session::StartServices services;
  add_live_transcription_start(services);
  audio::session::install_start_services(std::move(services));
}

void add_live_transcription_start(audio::session::StartServices& services) {
  // The check loads the model the recording will use, so it is told whether the recording diarizes: a load
  // with another gate would load Whisper a second time when the worker starts.
  services.validate_model = [](shell::Shell& shell, const audio::session::TranscriptSettings&,
                               bool diarization) -> shell::Task<util::Status> {
    auto check = tx::validate_transcription_model_ready(shell, diarization);
    co_return co_await std::move(check);
  };
  services.start_worker = [](shell::Shell& shell, audio::session::AudioChunkReceiver receiver) {
    // This must precede the worker's start, since a later reset could wipe state the new worker
    // has already written.
    tx::reset_transcription_session_state();
    // The Whisper engine's per-recording state is reset before the worker takes its first chunk.
    std::function<shell::Task<void>()> reset_whisper;
    // With no Whisper engine the callback stays empty. Otherwise it holds its own reference, so
    // the engine outlives the wait for the reset.
    if (auto engine = whisper_engine::commands::shared_engine()) {
      reset_whisper = [engine]() -> shell::Task<void> {
        auto reset = engine->reset_transcription_state();
        co_await std::move(reset);
      };
    }
    auto handle = tx::start_transcription_task(shell, std::move(receiver), std::move(reset_whisper));
    // The stop sequence awaits the worker through the session owner's task slot, and aborts it on a time-out
    // or when the user ends the drain.
    auto task = std::make_shared<audio::session::TranscriptionTask>([handle] { handle.cancel(); });
    // Installing the new task hands back the one it replaced. That one is aborted only if it has
    // not ended, so the normal case of a finished previous recording passes silently.
    if (auto old = audio::session::owner().install_transcription_task(task); old && !old->ended()) {
      CZ_WARN("[TX] a new recording's worker starts while the previous one still runs; aborting the old one");
      old->abort();
    }
    // Waits for the worker in the background, so the start returns at once. The coroutine holds
    // the task itself, so it is finished even after a newer recording has replaced it in the
    // owner's slot. Cancellation and failure both finish it with an error, and only a completed
    // worker gives ok.
    shell.runtime().spawn_task([handle, task]() -> shell::Task<void> {
      auto joined = handle.join();
      auto outcome = co_await std::move(joined);
      if (outcome.completed()) {
        task->finish(util::ok());
      } else if (outcome.cancelled()) {
        task->finish(util::fail("cancelled"));
      } else {
        task->finish(util::fail("the transcription worker ended with an error: " + outcome.failure));
      }
    });
  };
}

// Both unload callbacks look the engine up at each call, so an engine created after binding is
// still found, and one that was never created yields nothing to unload.
void bind_stop_engines(audio::session::StopRoadServices& services) {
  services.whisper = []() -> std::optional<audio::session::EngineUnload> {
    auto engine = whisper_engine::commands::shared_engine();
    if (!engine) return std::nullopt;
    return audio::session::engine_unload(std::move(engine));
  };
  services.parakeet = []() -> std::optional<audio::session::EngineUnload> {
    auto engine = parakeet_engine::commands::PARAKEET_ENGINE.get();
    if (!engine) return std::nullopt;
    return audio::session::engine_unload(std::move(engine));
  };
  services.configured_provider =
      [](shell::Shell& shell) -> shell::Task<util::Result<std::optional<std::string>>> {
    auto reading = tx::api_get_transcript_config(shell);
    auto config = co_await std::move(reading);
    if (!config) co_return util::fail(std::move(config.error()));
    // Having no stored configuration is not an error: it answers an empty provider, while a failed
    // read is passed on as a failure.
    if (!*config) co_return std::optional<std::string>();
    co_return std::optional<std::string>((*config)->provider);
  };
}

// Each member is a function that reads the counter when called, so the result can be kept and
// still gives current values.
TranscriptionCounters live_transcription_counters() {
  return {.active = [] { return tx::TRANSCRIPTION_ACTIVE.load(); },
          .chunks_queued = [] { return static_cast<std::uint64_t>(tx::TRANSCRIPTION_CHUNKS_QUEUED.load()); },
          .chunks_completed = [] { return tx::get_transcription_chunks_completed(); }};
}

}  // namespace corvane::app
