/*
 * Checks that the application's bindings lead to the real speech engines and not to separate
 * copies. Each binding is made before its engine exists; the engine is then initialised and
 * reached through the binding, and the outcome is compared with what the engine module itself
 * reports. The engines and the Parakeet slot are process-wide, so each test resets what it uses
 * before it starts and again when it ends.
 */
#include "app/engine_bindings.h"

#include <gtest/gtest.h>

#include <future>

#include "parakeet_engine/commands.h"
#include "shell/headless/headless_shell.h"
#include "shell/runtime.h"
#include "util/testing/temp_dir.h"
#include "whisper_engine/commands.h"
#include "whisper_engine/tests/engine_test_support.h"

namespace corvane::app {
namespace {

namespace tx = transcription;

// The slot is cleared and bound before parakeet_init, which must fill both the slot and the engine
// module's own PARAKEET_ENGINE.
TEST(EngineBindings, TheRoadsParakeetSlotHoldsTheEnginesOwnEngine) {
  util::testing::TempDir home;
  parakeet_engine::commands::reset_for_tests();
  tx::parakeet_engine_slot().clear_for_tests();
  bind_parakeet_engine_slot();
  ASSERT_TRUE(tx::parakeet_init());
  auto view = tx::parakeet_engine_slot().get();
  ASSERT_TRUE(view);
  ASSERT_TRUE(parakeet_engine::commands::PARAKEET_ENGINE.get());
  // Nothing is loaded in a fresh models folder: the non-waiting checks answer at once.
  EXPECT_FALSE(view->try_is_model_loaded());
  EXPECT_FALSE(view->try_get_current_model());

  shell::Runtime runtime(1, 1);
  std::promise<util::Result<std::vector<tx::ParakeetModelInfo>>> discovered;
  runtime.spawn_task([&]() -> shell::Task<void> {
    auto models = view->discover_models();
    discovered.set_value(co_await std::move(models));
  });
  // Blocks the test thread until the task has set its value. The task captures view and discovered
  // by reference, so the test must not go on before that.
  auto models = discovered.get_future().get();
  ASSERT_TRUE(models);
  // The three known models are listed even when no file of theirs is present; they are just marked
  // as not available.
  ASSERT_EQ(models->size(), 3u);
  EXPECT_EQ((*models)[0].name, "parakeet-tdt-0.6b-v3-int8");
  EXPECT_FALSE((*models)[0].available);
  EXPECT_EQ((*models)[2].quantization, tx::ParakeetModelInfo::Quantization::FP32);
  parakeet_engine::commands::reset_for_tests();
  tx::parakeet_engine_slot().clear_for_tests();
}

// The stop's unload reaches the real engines: none before they exist; the shared Whisper engine's loaded model is
// named and unloaded; a Parakeet engine with nothing loaded answers that nothing was unloaded.
TEST(EngineBindings, TheStopsUnloadReachesBothEngines) {
  util::testing::TempDir home;
  whisper_engine::commands::reset_for_tests();
  parakeet_engine::commands::reset_for_tests();
  audio::session::StopRoadServices services;
  bind_stop_engines(services);
  // The services are functions asked anew on each call. Here they answer empty, and further down
  // the same two find the engines created in between, without a second bind.
  EXPECT_FALSE(services.whisper());
  EXPECT_FALSE(services.parakeet());

  shell::ShellHooks hooks;
  hooks.app_data_dir = [dir = home.path() / "app"] { return util::Result<std::filesystem::path>(dir); };
  auto shell = shell::HeadlessShell::build(std::move(hooks));
  ASSERT_TRUE(shell) << shell.error();
  ASSERT_TRUE(whisper_engine::commands::set_models_directory(**shell));
  ASSERT_TRUE(whisper_engine::commands::whisper_init((*shell)->runtime()));
  auto engine = whisper_engine::commands::shared_engine();
  ASSERT_TRUE(engine);
  const auto custom = engine->models_dir() / "custom";
  std::filesystem::create_directories(custom);
  // Placed as custom/micro.bin under the models folder, the file goes by the name
  // "custom:micro.bin" in the load and in the stop's answer.
  std::filesystem::copy_file(whisper_engine::testing::generated_model("micro", true), custom / "micro.bin");
  auto& runtime = (*shell)->runtime();
  using whisper_engine::testing::run;
  run(runtime, engine->discover_models());
  ASSERT_TRUE(run(runtime, engine->load_model("custom:micro.bin", false)));

  auto whisper = services.whisper();
  ASSERT_TRUE(whisper);
  EXPECT_EQ(run(runtime, whisper->current_model()), "custom:micro.bin");
  EXPECT_TRUE(run(runtime, whisper->unload()));
  // Asks the shared engine directly rather than the service, which proves that the unload reached
  // that engine.
  EXPECT_FALSE(run(runtime, engine->is_model_loaded()));

  parakeet_engine::commands::set_models_directory(**shell);
  ASSERT_TRUE(parakeet_engine::commands::parakeet_init());
  auto parakeet = services.parakeet();
  ASSERT_TRUE(parakeet);
  // An engine without a model is a normal case: no name is given, and false means that nothing was
  // unloaded, not that the call failed.
  EXPECT_EQ(run(runtime, parakeet->current_model()), std::nullopt);
  EXPECT_FALSE(run(runtime, parakeet->unload()));
  whisper_engine::commands::reset_for_tests();
  parakeet_engine::commands::reset_for_tests();
}

}  // namespace
}  // namespace corvane::app
