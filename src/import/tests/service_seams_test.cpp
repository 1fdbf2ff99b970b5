// The program's side of the two seams: the diarization calls over the service, and the engine sources over the
// shell's application state, stores and engine slots.
#include <gtest/gtest.h>

#include <filesystem>

#include "database/app_state.h"
#include "database/credential_store.h"
#include "database/secret_sealing.h"
#include "database/database_manager.h"
#include "import/diarization_calls.h"
#include "import/engines.h"
#include "import/tests/import_test_support.h"
#include "shell/headless/headless_shell.h"
#include "shell/state.h"
#include "util/testing/temp_dir.h"

namespace corvane::import {
namespace {

namespace fs = std::filesystem;

class ServiceSeamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    database::install_default_sealer(std::make_shared<database::SecretSealer>(credentials_));
    shell::ShellHooks hooks;
    hooks.app_data_dir = [dir = tmp_.path()] { return util::Result<fs::path>(dir); };
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
  }
  void open_database() {
    auto manager = database::DatabaseManager::open((tmp_.path() / "corvane_meetings.sqlite").string(),
                                                   (tmp_.path() / "corvane_meetings.db").string());
    ASSERT_TRUE(manager) << manager.error().text();
    state_ = std::make_shared<database::AppState>(database::AppState{std::move(*manager)});
    shell_->state().manage(state_);
  }

  std::shared_ptr<database::MemoryCredentialStore> credentials_ = std::make_shared<database::MemoryCredentialStore>();
  util::testing::TempDir tmp_{"cz-import-seams"};
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<database::AppState> state_;
};

TEST_F(ServiceSeamsTest, TheDiarizationCallsReachTheService) {
  open_database();
  auto calls = service_diarization_calls(*shell_, state_->database_manager.pool());
  EXPECT_FALSE(calls->try_load_locked_artifact(tmp_.path())) << "no diarization.json";

  calls->emit_diarization_degraded("meeting-1", "diarization_failed");
  auto events = shell_->events_named("diarization-degraded");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload.dump(), R"({"meetingId":"meeting-1","reason":"diarization_failed"})");

  // An artifact without segments attributes nothing and writes nothing.
  auto outcome = testing::run(shell_->runtime(),
                              calls->reattribute_from_locked_artifact("meeting-1", {}, "import locked reattribute"));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->attributed, 0u);

  auto attempt = start_diarization_attempt(util::DiarizationSource::Import, util::DiarizationAttemptKind::Retry);
  EXPECT_EQ(attempt->source, util::DiarizationSource::Import);
  EXPECT_EQ(attempt->attempt, util::DiarizationAttemptKind::Retry);
  calls->finish_attempt(*attempt, {});
  EXPECT_TRUE(attempt->finished.load());
}

TEST_F(ServiceSeamsTest, EngineSourcesNeedTheApplicationStateAndReadTheStoredKey) {
  auto sources = shell_engine_sources(*shell_);
  EXPECT_FALSE(sources->app_state_available());
  EXPECT_EQ(testing::run(shell_->runtime(), prepare_import_engine(import_profile(), *sources, {}, 1)).error(),
            "App state not available");

  open_database();
  EXPECT_TRUE(sources->app_state_available());
  const auto& pool = state_->database_manager.pool();
  ASSERT_TRUE(pool.execute("INSERT INTO transcript_settings (id, provider, model, openaiApiKey) VALUES "
                           "('1', 'openai', 'stored-model', ' k ')"));
  auto key = sources->transcript_api_key("openai");
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, std::optional<std::string>(" k "));
  auto stored = sources->transcript_config();
  ASSERT_TRUE(stored) << stored.error();
  ASSERT_TRUE(*stored);
  EXPECT_EQ((*stored)->provider, "openai");
  EXPECT_EQ((*stored)->model, "stored-model");
  EXPECT_FALSE(sources->whisper_engine()) << "no engine in the slot of this process";
}

}  // namespace
}  // namespace corvane::import
