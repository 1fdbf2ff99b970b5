// The local helper's hand-over after a model-settings save: the slot is empty when the save answers, and the
// helper is stopped only once it stops generating.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <future>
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

// Each test gets its own temporary user folders, a headless shell answering the real command
// table, and an open database. The helper slot and the default sealer belong to the whole process,
// so TearDown clears both to keep one test from reaching the next.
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
    // The shell's registry and the fixture share ownership, so TearDown can still close the pool
    // after the shell is gone.
    shell_->state().manage(state_);
  }
  // Runs even when an ASSERT in SetUp returned early, hence the null check on state_. The helper
  // goes first and the pool is closed only once the shell has been destroyed.
  void TearDown() override {
    llm::force_shutdown_sidecar();
    shell_.reset();
    if (state_) state_->database_manager.pool().close();
    database::install_default_sealer(nullptr);
  }

  // A helper that answers one request after a second, then exits when it reads its shutdown line.
  std::shared_ptr<llm::SidecarManager> put_helper() {
    auto path = folders_.root() / "helper.sh";
    // The first read blocks until a request arrives, and the second keeps the script alive after
    // its reply until another line comes. The temporary stream closes at the end of this
    // statement, so the script is complete before it is started.
    std::ofstream(path) << "#!/bin/sh\nread line\nsleep 1\necho '{\"type\":\"response\",\"text\":\"x\"}'\n"
                           "read line\nexit 0\n";
    fs::permissions(path, fs::perms::owner_all);
    return lifecycle_testing::put_sidecar(path);
  }
  static bool slot_empty() {
    std::lock_guard lock(llm::sidecar_manager_slot().mutex);
    return !llm::sidecar_manager_slot().manager;
  }
  // Signal 0 delivers nothing and only asks whether the pid exists. An ended child that nobody has
  // reaped still counts as alive.
  static bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }
  // Waits (bounded) until the process has ended.
  static bool stops(pid_t pid) {
    // 200 rounds of 25 ms give the process about 5 s to go.
    for (int i = 0; i < 200 && alive(pid); ++i) std::this_thread::sleep_for(25ms);
    return !alive(pid);
  }
  // Returns only once the manager counts the request as active, so the caller's next step meets a
  // busy helper. A failed request yields its error message as the string.
  static std::future<std::string> request(const std::shared_ptr<llm::SidecarManager>& helper) {
    auto running = std::async(std::launch::async, [helper] {
      auto reply = helper->send_request("{\"type\":\"generate\"}", 30s);
      return reply ? *reply : reply.error().message;
    });
    while (helper->active_requests() == 0) std::this_thread::sleep_for(1ms);
    return running;
  }

  // Declared first, so the folders are removed after the shell and the database state are
  // destroyed.
  lifecycle_testing::TempUserFolders folders_{"handover"};
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<database::AppState> state_;
};

TEST_F(HelperHandover, ASaveEmptiesTheSlotAndTheHelperStopsOnceItsRequestIsDone) {
  auto helper = put_helper();
  ASSERT_TRUE(helper);
  pid_t pid = helper->helper_pid();
  auto reply = request(helper);
  auto answer = shell_->invoke("api_save_model_config",
                               {{"provider", "ollama"}, {"model", "llama3"}, {"whisperModel", "base"}});
  ASSERT_TRUE(answer) << util::to_compact(answer.error());
  EXPECT_TRUE(slot_empty());
  // Still generating: left to finish (the waiter looks every 500 ms), then asked to stop.
  std::this_thread::sleep_for(300ms);
  // 300 ms is well inside the script's one-second sleep, so a helper killed by the save would show
  // here.
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(reply.get(), "{\"type\":\"response\",\"text\":\"x\"}");
  EXPECT_TRUE(stops(pid));

  // A refused save leaves the slot alone.
  auto kept = put_helper();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(
      shell_->invoke("api_save_model_config", {{"provider", "openai"}, {"model", " "}, {"whisperModel", "b"}}));
  EXPECT_FALSE(slot_empty());
}

TEST_F(HelperHandover, TheWaitEndsWithTheRuntime) {
  auto helper = put_helper();
  ASSERT_TRUE(helper);
  pid_t pid = helper->helper_pid();
  auto reply = request(helper);
  int polls = 0;
  // The injected sleep only counts, so no real time passes: after two sleeps polls is 2, the first
  // callback answers true and the wait ends with the request still unanswered.
  helper->shutdown_gracefully([&] { return polls >= 2; }, [&](std::chrono::milliseconds) { ++polls; });
  EXPECT_EQ(polls, 2);
  EXPECT_FALSE(alive(pid));  // still busy: killed without being asked
  EXPECT_EQ(reply.get(), "Sidecar closed stdout (process may have crashed)");
}

}  // namespace
}  // namespace corvane::app
