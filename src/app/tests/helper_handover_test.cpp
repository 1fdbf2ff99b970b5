// The local helper's hand-over after a model-settings save: the slot is empty when the save answers, and the
// helper is stopped only once it stops generating.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/command_table.h"
#include "app/neighbours.h"
#include "app/tests/lifecycle_test_support.h"
#include "database/app_state.h"
#include "database/credential_store.h"
#include "database/database_manager.h"
#include "database/secret_sealing.h"
#include "shell/headless/headless_shell.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HelperHandover : public ::testing::Test {
 protected:
  void SetUp() override {
    database::install_default_sealer(
        std::make_shared<database::SecretSealer>(std::make_shared<database::MemoryCredentialStore>()));
    fs::create_directories(folders_.app_data());
    auto table = build_command_table();
    ASSERT_TRUE(table) << table.error();
    shell::ShellHooks hooks;
    hooks.app_data_dir = [this]() -> util::Result<fs::path> { return folders_.app_data(); };
    hooks.invoke_handler = shell::Dispatcher(*table).handler();
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
    auto manager = database::DatabaseManager::open((folders_.app_data() / "corvane_meetings.sqlite").string(),
                                                   (folders_.app_data() / "corvane_meetings.db").string());
    ASSERT_TRUE(manager) << manager.error().text();
    state_ = std::make_shared<database::AppState>(database::AppState{std::move(*manager)});
    shell_->state().manage(state_);
  }
  void TearDown() override {
    force_shutdown_helper(100ms);
    shell_.reset();
    if (state_) state_->database_manager.pool().close();
    database::install_default_sealer(nullptr);
  }

  // A helper that exits when it reads its shutdown line.
  std::shared_ptr<LocalHelper> put_helper() {
    auto path = folders_.root() / "helper.sh";
    std::ofstream(path) << "#!/bin/sh\nread line\nexit 0\n";
    fs::permissions(path, fs::perms::owner_all);
    auto helper = LocalHelper::start(path);
    EXPECT_TRUE(helper) << helper.error();
    if (!helper) return nullptr;
    std::lock_guard lock(helper_slot().mutex);
    helper_slot().helper = *helper;
    return *helper;
  }
  static bool slot_empty() {
    std::lock_guard lock(helper_slot().mutex);
    return !helper_slot().helper;
  }
  // Waits (bounded) until the helper has stopped.
  static bool stops(const LocalHelper& helper) {
    for (int i = 0; i < 200 && helper.running(); ++i) std::this_thread::sleep_for(25ms);
    return !helper.running();
  }

  lifecycle_testing::TempUserFolders folders_{"handover"};
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<database::AppState> state_;
};

TEST_F(HelperHandover, ASaveEmptiesTheSlotAndTheHelperStopsOnceItStopsGenerating) {
  auto helper = put_helper();
  ASSERT_TRUE(helper);
  helper->set_generating(true);
  auto answer = shell_->invoke("api_save_model_config",
                               {{"provider", "ollama"}, {"model", "llama3"}, {"whisperModel", "base"}});
  ASSERT_TRUE(answer) << util::to_compact(answer.error());
  EXPECT_TRUE(slot_empty());
  // Still generating: left to finish (the waiter looks every 500 ms).
  std::this_thread::sleep_for(700ms);
  EXPECT_TRUE(helper->running());
  helper->set_generating(false);
  EXPECT_TRUE(stops(*helper));

  // A refused save leaves the slot alone.
  auto kept = put_helper();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(
      shell_->invoke("api_save_model_config", {{"provider", "openai"}, {"model", " "}, {"whisperModel", "b"}}));
  EXPECT_FALSE(slot_empty());
}

TEST_F(HelperHandover, TheWaitIsBoundedAndEndsWithTheRuntime) {
  auto helper = put_helper();
  ASSERT_TRUE(helper);
  helper->set_generating(true);
  int polls = 0;
  std::lock_guard lock(helper_slot().mutex);
  auto taken = std::move(helper_slot().helper);
  helper_slot().helper.reset();
  // A helper that never stops generating is stopped after 600 s of polls (here counted, not slept).
  shutdown_helper_gracefully(*taken, {}, [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, HELPER_ACTIVE_POLL);
    ++polls;
  });
  EXPECT_EQ(polls, 1200);
  EXPECT_FALSE(taken->running());

  auto second = LocalHelper::start("/bin/sh", {"-c", "read line; exit 0"});
  ASSERT_TRUE(second);
  (*second)->set_generating(true);
  polls = 0;
  shutdown_helper_gracefully(**second, [&] { return polls >= 2; }, [&](std::chrono::milliseconds) { ++polls; });
  EXPECT_EQ(polls, 2);
  EXPECT_FALSE((*second)->running());
}

}  // namespace
}  // namespace corvane::app
