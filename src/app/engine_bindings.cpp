#include "app/engine_bindings.h"

#include <string_view>

#include "parakeet_engine/commands.h"

namespace corvane::app {
namespace {

namespace tx = audio::transcription;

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
  bool try_is_model_loaded() override { return engine_->try_is_model_loaded().value_or(false); }

  shell::Task<util::Result<std::vector<tx::ParakeetModelInfo>>> discover_models() override {
    auto discovery = engine_->discover_models();
    auto models = co_await std::move(discovery);
    std::vector<tx::ParakeetModelInfo> out;
    out.reserve(models.size());
    for (const auto& model : models) {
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

  shell::Task<util::Result<tx::LocalTranscription>> transcribe_audio(std::vector<float> samples) override {
    auto run = engine_->transcribe_audio(std::move(samples), std::nullopt);
    auto result = co_await std::move(run);
    if (!result) co_return util::fail(result.error());
    tx::LocalTranscription out{.text = std::move(result->text)};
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
    if (auto created = parakeet_engine::commands::parakeet_init(); !created) {
      // The road's `parakeet_init` adds its own prefix to the cause.
      constexpr std::string_view prefix = "Failed to initialize Parakeet engine: ";
      std::string cause = created.error();
      if (cause.starts_with(prefix)) cause.erase(0, prefix.size());
      return util::fail(std::move(cause));
    }
    auto engine = parakeet_engine::commands::PARAKEET_ENGINE.get();
    if (!engine) return util::fail("the Parakeet engine slot is empty");
    return parakeet_engine_view(std::move(engine));
  });
}

}  // namespace corvane::app
