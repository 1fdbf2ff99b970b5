/*
 * Checks validation and engine selection against settings held in memory, a fake Parakeet engine
 * and a real Whisper engine over a temporary folder. The fixture's hook answers each settings read
 * from one member, so a test changes the configuration by assigning that member and then validates
 * or selects again. Engines reach the code through the process-wide slots, which a test fills
 * first and the destructor clears. The tests compare exact error texts, the model loaded
 * afterwards and the events emitted.
 */
#include "transcription/live/engine_selection.h"

#include <gtest/gtest.h>

#include "transcription/live/whisper_adapter.h"
#include "transcription/tests/provider_test_support.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/temp_dir.h"
#include "whisper_engine/tests/engine_test_support.h"

namespace corvane::transcription {
namespace {

namespace fs = std::filesystem;
using database::TranscriptConfig;
using testing::FakeParakeet;
using testing::run_task;

// An omitted key or URL stays absent, which is a different input from a blank one such as "   ";
// the table below uses both.
TranscriptConfig settings(std::string provider, std::string model = "", std::optional<std::string> key = std::nullopt,
                          std::optional<std::string> base_url = std::nullopt) {
  return TranscriptConfig{.provider = std::move(provider), .model = std::move(model), .api_key = std::move(key),
                          .base_url = std::move(base_url)};
}

// A Parakeet engine whose catalogue the test writes.
class ScriptedParakeet : public FakeParakeet {
 public:
  std::vector<ParakeetModelInfo> catalogue;
  // Answers with a copy of the list in the order the test wrote it, which matters where the first
  // suitable entry is expected to win.
  shell::Task<util::Result<std::vector<ParakeetModelInfo>>> discover_models() override { co_return catalogue; }
};

// Hooks and engine slots outlive a single test, so the constructor installs what the test needs
// and the destructor takes it out again.
class Selection : public ::testing::Test {
 protected:
  Selection() : tmp_("cz-engine-selection") {
    // Model files placed in this folder are addressed as "custom:" plus the file name. It is
    // created here because copying a file does not create its parent folder.
    fs::create_directories(tmp_.path() / "custom");
    SelectionHooks hooks;
    // Reads the member at each call, so a new value takes effect at the next validate or select
    // without installing the hooks again.
    hooks.read_config = [this](shell::Shell&) -> shell::Task<util::Result<std::optional<TranscriptConfig>>> {
      co_return stored_;
    };
    hooks.diarization_snapshot = [] { return std::optional<bool>(false); };
    set_selection_hooks(std::move(hooks));
  }
  ~Selection() override {
    // The config hook holds a pointer to this fixture, so it is replaced before the members it
    // reads are destroyed.
    set_selection_hooks({});
    // An engine left in a slot would be found by the next test, which may count on an empty one.
    whisper_engine_slot().clear_for_tests();
    parakeet_engine_slot().clear_for_tests();
  }

  // The real Whisper engine over a private folder, in its slot.
  std::shared_ptr<whisper_engine::WhisperEngine> whisper() {
    auto engine = *whisper_engine::WhisperEngine::new_with_models_dir(app_->runtime(), tmp_.path(),
                                                                      whisper_engine::testing::low_tier_options());
    // The slot gets a handle to the same engine that is returned, so a test can see through its
    // own pointer what selection loaded.
    whisper_engine_slot().fill(whisper_engine_handle(engine));
    return engine;
  }
  // Each name gets the same generated model, so tests tell models apart by file name alone:
  // "a.bin" is later configured as "custom:a.bin".
  void add_micro(const std::string& name) {
    fs::copy_file(whisper_engine::testing::generated_model("micro", true), tmp_.path() / "custom" / name,
                  fs::copy_options::overwrite_existing);
  }
  util::Status validate() {
    return run_task(app_->runtime(), [this] { return validate_transcription_model_ready(*app_, false); });
  }
  util::Result<TranscriptionEngine> select() {
    return run_task(app_->runtime(), [this] { return get_or_init_transcription_engine(*app_); });
  }
  std::optional<std::string> loaded(whisper_engine::WhisperEngine& engine) {
    return whisper_engine::testing::run(app_->runtime(), engine.get_current_model());
  }

  // Members are destroyed in reverse order, so the shell goes before the folder its engine's
  // models live in.
  util::testing::TempDir tmp_;
  std::unique_ptr<shell::HeadlessShell> app_ = shell::HeadlessShell::build({}).value();
  // Starts as a read that worked but found no settings. A failed read is a separate state, tried
  // at the end of the first test.
  util::Result<std::optional<TranscriptConfig>> stored_ = std::optional<TranscriptConfig>{};
};

TEST_F(Selection, ProvidersAreCheckedByExactIdWithoutNetwork) {
  struct Case {
    std::optional<TranscriptConfig> stored;
    std::string validation;  // empty: succeeds
    std::string selection;   // empty: not asked
  };
  // With nothing stored, validation takes the Parakeet path. "LocalWhisper" differs from the real
  // id just by its capital letter and is refused. A key or URL of blanks counts as missing, and
  // the last row shows that openai-compatible needs a URL but no key.
  const std::vector<Case> cases = {
      {std::nullopt, "No Parakeet models are available. Please download a model to enable fast transcription.", ""},
      {settings("deepgram", "nova"), "Provider 'deepgram' is not supported. Please select a valid provider in the settings.",
       "Unknown transcription provider 'deepgram'. Supported: localWhisper, parakeet, groq, openai, together, "
       "fireworks, openai-compatible"},
      {settings("LocalWhisper", "tiny"),
       "Provider 'LocalWhisper' is not supported. Please select a valid provider in the settings.",
       "Unknown transcription provider 'LocalWhisper'. Supported: localWhisper, parakeet, groq, openai, together, "
       "fireworks, openai-compatible"},
      {settings("groq", "whisper-large-v3", "   "),
       "API key is required for provider 'groq'. Please set it in the settings.", ""},
      {settings("openai-compatible", "m", std::nullopt, " "),
       "Base URL is required for OpenAI-Compatible provider. Please set it in the settings.", ""},
      {settings("openai-compatible", "m", std::nullopt, "http://127.0.0.1:9"), "", ""},
  };
  // The empty catalogue is what leads the first row to "No Parakeet models are available"; with an
  // empty slot that row would not test the catalogue.
  parakeet_engine_slot().fill(std::make_shared<ScriptedParakeet>());
  for (const auto& c : cases) {
    stored_ = c.stored;
    auto validated = validate();
    if (c.validation.empty()) {
      EXPECT_TRUE(validated) << validated.error();
    } else {
      ASSERT_FALSE(validated);
      EXPECT_EQ(validated.error(), c.validation);
    }
    if (!c.selection.empty()) {
      auto selected = select();
      ASSERT_FALSE(selected);
      EXPECT_EQ(selected.error(), c.selection);
    }
  }
  // A settings read that fails counts as the default (Parakeet).
  stored_ = util::fail("database locked");
  EXPECT_EQ(validate().error(),
            "No Parakeet models are available. Please download a model to enable fast transcription.");
  // Covers all the rows at once: a refusal is returned to the caller and emits no event.
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(Selection, ParakeetLoadsTheFirstInt8ModelAndSelectionNeverLoads) {
  auto parakeet = std::make_shared<ScriptedParakeet>();
  using Q = ParakeetModelInfo::Quantization;
  // The configured fp32 model is listed last with its flag false, so validation has to pass over
  // it. Two Int8 entries follow each other at the top to show that the earlier one, v3, is taken.
  parakeet->catalogue = {{"parakeet-tdt-0.6b-v3-int8", true, Q::Int8},
                         {"parakeet-tdt-0.6b-v2-int8", true, Q::Int8},
                         {"parakeet-tdt-0.6b-v3-fp32", false, Q::FP32}};
  parakeet_engine_slot().fill(parakeet);
  stored_ = std::optional(settings("parakeet", "parakeet-tdt-0.6b-v3-fp32"));
  ASSERT_TRUE(validate());
  EXPECT_EQ(parakeet->state.model, "parakeet-tdt-0.6b-v3-int8");
  auto selected = select();
  ASSERT_TRUE(selected) << selected.error();
  EXPECT_EQ(selected->kind(), TranscriptionEngine::Kind::Parakeet);

  // Empties the fake's state directly, leaving the slot filled, so selection meets an engine that
  // is present but has no model.
  parakeet->state.model.reset();  // unloaded after validation
  auto refused = select();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Parakeet engine initialized but no model loaded. This should not happen after validation.");
  // Proves that the refusal did not load a model on the way, which the error text alone would not
  // show.
  EXPECT_FALSE(parakeet->state.model.has_value());
}

TEST_F(Selection, WhisperKeepsALoadedModelAtValidationAndReloadsTheConfiguredOneAtSelection) {
  add_micro("a.bin");
  add_micro("b.bin");
  auto engine = whisper();
  stored_ = std::optional(settings("localWhisper", "custom:a.bin"));
  ASSERT_TRUE(validate());
  EXPECT_EQ(loaded(*engine), "custom:a.bin");

  stored_ = std::optional(settings("localWhisper", "custom:b.bin"));
  // The loaded a.bin satisfies validation although b.bin is now configured; the switch happens in
  // the select call that follows.
  ASSERT_TRUE(validate());
  EXPECT_EQ(loaded(*engine), "custom:a.bin") << "validation keeps what is loaded";
  auto selected = select();
  ASSERT_TRUE(selected) << selected.error();
  EXPECT_EQ(selected->kind(), TranscriptionEngine::Kind::Whisper);
  EXPECT_EQ(loaded(*engine), "custom:b.bin");

  // A configured model that is gone keeps the loaded one, without an event.
  stored_ = std::optional(settings("localWhisper", "custom:gone.bin"));
  // No file named gone.bin exists. Since b.bin is already loaded, selection succeeds with it
  // instead of failing or announcing a fallback.
  ASSERT_TRUE(select());
  EXPECT_EQ(loaded(*engine), "custom:b.bin");
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(Selection, WhisperWithNothingLoadedFallsBackOnlyForAModelThatDoesNotExist) {
  add_micro("micro.bin");
  auto engine = whisper();
  // "medium" is a known model whose file is absent, so the user is told to download it. The usable
  // micro.bin in the folder is not put in its place.
  stored_ = std::optional(settings("localWhisper", "medium"));
  auto missing = select();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Model 'medium' is not downloaded. Please download it first from the settings.");
  EXPECT_TRUE(app_->events().empty());
  EXPECT_FALSE(loaded(*engine).has_value());

  // Unlike "medium", this id matches neither a known model nor a file, so selection loads the one
  // model it can find and reports the swap.
  stored_ = std::optional(settings("localWhisper", "custom:old.bin"));
  auto fallback = select();
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(loaded(*engine), "custom:micro.bin");
  auto events = app_->events();
  // The list has not been cleared since the test began, so a count of 1 also confirms that the
  // "medium" refusal added nothing.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].event, "model-fallback");
  // Comparing the full dump pins the key names and both model ids, so an added or renamed field
  // fails here.
  EXPECT_EQ(events[0].payload.dump(),
            R"({"actualModel":"custom:micro.bin","message":"Model 'custom:old.bin' not found. Using 'custom:micro.bin' )"
            R"(instead.","requestedModel":"custom:old.bin"})");
}

}  // namespace
}  // namespace corvane::transcription
