#include "app/engine_bindings.h"

#include <gtest/gtest.h>

#include <future>

#include "parakeet_engine/commands.h"
#include "shell/runtime.h"
#include "util/testing/temp_dir.h"

namespace corvane::app {
namespace {

namespace tx = audio::transcription;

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
  auto models = discovered.get_future().get();
  ASSERT_TRUE(models);
  ASSERT_EQ(models->size(), 3u);
  EXPECT_EQ((*models)[0].name, "parakeet-tdt-0.6b-v3-int8");
  EXPECT_FALSE((*models)[0].available);
  EXPECT_EQ((*models)[2].quantization, tx::ParakeetModelInfo::Quantization::FP32);
  parakeet_engine::commands::reset_for_tests();
  tx::parakeet_engine_slot().clear_for_tests();
}

}  // namespace
}  // namespace corvane::app
