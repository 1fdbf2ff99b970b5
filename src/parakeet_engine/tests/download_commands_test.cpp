/*
 * Runs the model download commands by name through a headless shell and checks two things side by
 * side: the answer the caller gets and the events sent along the way. The bytes come from a
 * loopback server holding a tiny generated model, so a command goes through the dispatcher and the
 * engine and ends with files on disk. The engine sits in a slot shared by the whole process, which
 * the fixture clears before and after a test; a test that wants an engine calls start_engine
 * first. The progress payload is checked on its own, without shell or engine.
 */
#include "parakeet_engine/download_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "parakeet_engine/commands.h"
#include "parakeet_engine/tests/engine_fixture.h"
#include "parakeet_engine/tests/file_server.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::parakeet_engine::commands {
namespace {
namespace fs = std::filesystem;
using testing::V3_INT8;
using util::OrderedJson;

// The status follows the percent, not the megabytes: 9.9 of 10.0 MB at 99 is still downloading,
// and so is 0 of 0 MB at 0, although the two amounts are equal.
TEST(DownloadProgressPayload, StatusIsCompletedOnlyAtOneHundred) {
  struct Case {
    std::uint8_t percent;
    double downloaded, total, speed;
    const char* status;
  };
  for (const auto& c : {Case{100, 10.5, 10.5, 2.25, "completed"}, Case{99, 9.9, 10.0, 1.0, "downloading"},
                        Case{0, 0, 0, 0, "downloading"}}) {
    DetailedDownloadProgress p{.downloaded_mb = c.downloaded, .total_mb = c.total, .speed_mbps = c.speed,
                               .percent = c.percent};
    const OrderedJson payload = download_progress_payload("m", p);
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(payload.dump(), OrderedJson({{"modelName", "m"},
                                           {"progress", c.percent},
                                           {"downloaded_mb", c.downloaded},
                                           {"total_mb", c.total},
                                           {"speed_mbps", c.speed},
                                           {"status", c.status}})
                                  .dump());
  }
}

struct DownloadCommands : ::testing::Test {
  util::testing::TempDir tmp{"cz-parakeet-dlcmd", util::testing::TempDir::Home::Isolate};
  util::testing::LogCapture logs;
  testing::FileServer server;
  // Declared last and so destroyed first: its app_data_dir hook captures the fixture and reads
  // tmp.
  std::unique_ptr<shell::HeadlessShell> shell;

  void SetUp() override {
    // The slot outlives a test, and an engine left by an earlier one would break the test that
    // expects it empty.
    reset_for_tests();
    auto table = std::make_shared<shell::CommandTable>();
    for (auto& entry : parakeet_download_commands()) ASSERT_TRUE(table->add(std::move(entry)));
    shell::Dispatcher dispatcher(table);
    shell::ShellHooks hooks;
    hooks.app_data_dir = [this]() -> util::Result<fs::path> { return tmp.app_data(); };
    hooks.invoke_handler = dispatcher.handler();
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell = std::move(*built);
  }
  void TearDown() override { reset_for_tests(); }

  // An engine over the tiny catalogue whose v3 Int8 files the server holds.
  void start_engine() {
    set_paths_for_tests(tmp.path() / "models", std::nullopt);
    ASSERT_TRUE(parakeet_init(testing::tiny_catalogue()));
    const fs::path source = tmp.path() / "source";
    testing::install_model(source, QuantizationType::Int8, "alpha");
    DownloadOptions options;
    options.sources = {server.base("/hub3"), server.base("/hub2"), ""};
    options.sizes = {};
    for (const auto& entry : fs::directory_iterator(source)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The expected size is the real byte count, read before the next line moves the string away.
      options.sizes.v3_int8[entry.path().filename().string()] = bytes.size();
      server.put("/hub3/" + entry.path().filename().string(), std::move(bytes));
    }
    PARAKEET_ENGINE.get()->downloads().set_options(options);
    testing::run(shell->runtime(), PARAKEET_ENGINE.get()->discover_models());  // downloads need the catalogue
  }
  shell::InvokeOutcome call(const std::string& command) {
    return shell->invoke(command, OrderedJson{{"modelName", V3_INT8}});
  }
};

TEST_F(DownloadCommands, AnEmptySlotIsReportedWithoutEvents) {
  // SetUp cleared the slot and start_engine is not called, so these commands find no engine and
  // must answer with an error.
  for (const char* command : {"parakeet_download_model", "parakeet_cancel_download", "parakeet_retry_download",
                              "parakeet_delete_corrupted_model"}) {
    auto answer = call(command);
    ASSERT_FALSE(answer) << command;
    EXPECT_EQ(answer.error(), "Parakeet engine not initialized");
  }
  EXPECT_TRUE(shell->events().empty());
}

TEST_F(DownloadCommands, ADownloadSendsProgressThenOneCompleteEvent) {
  start_engine();
  auto answer = call("parakeet_download_model");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  // The events are read straight after the answer with no wait, so the command has to send them
  // before it answers.
  auto progress = shell->events_named(DOWNLOAD_PROGRESS_EVENT);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().payload["status"], "completed");
  EXPECT_EQ(progress.back().payload["modelName"], V3_INT8);
  EXPECT_EQ(shell->events_named(DOWNLOAD_COMPLETE_EVENT).size(), 1u);
  EXPECT_TRUE(shell->events_named(DOWNLOAD_ERROR_EVENT).empty());
  auto models = testing::run(shell->runtime(), PARAKEET_ENGINE.get()->model_entry(V3_INT8));
  EXPECT_EQ(models->status, ModelStatus(status::Available{}));
}

TEST_F(DownloadCommands, AFailureSendsOneErrorEventWithoutThePrefix) {
  start_engine();
  // A scripted status wins over the file that start_engine put at the same path, so vocab.txt
  // alone gets the 404.
  server.script("/hub3/vocab.txt", {.status = 404, .body = "gone"});
  auto answer = call("parakeet_download_model");
  ASSERT_FALSE(answer);
  const std::string message = "Download failed for vocab.txt with status: 404 Not Found";
  // The caller's answer carries the prefix, while the event below holds the bare message.
  EXPECT_EQ(answer.error(), "Failed to download Parakeet model: " + message);
  auto errors = shell->events_named(DOWNLOAD_ERROR_EVENT);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, OrderedJson({{"modelName", V3_INT8}, {"error", message}}));
  EXPECT_TRUE(shell->events_named(DOWNLOAD_COMPLETE_EVENT).empty());
}

}  // namespace
}  // namespace corvane::parakeet_engine::commands
