/*
 * Drives the builtin_ai_* commands through a headless shell, from the invoke call to the answers
 * and the events the page receives. Each test steers them through fixture members that injected
 * hooks read at call time (reply_ for the HTTP stub's answer, memory_ for the machine's memory)
 * and through files placed in the models folder of a temporary directory. The model manager slot
 * starts empty, so the order of commands within a test matters: delete and cancel fail until
 * another command, such as the list, has created the manager.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "llm/builtin_ai.h"
#include "llm/commands.h"
#include "shell/headless/headless_shell.h"
#include "shell/state.h"
#include "util/testing/answer_schema.h"
#include "util/testing/http_stub.h"
#include "util/testing/temp_dir.h"

namespace corvane::llm {
namespace {

namespace fs = std::filesystem;
using util::OrderedJson;
using util::testing::HttpStub;
using util::testing::StubReply;
using util::testing::StubRequest;

class BuiltinAiCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Built first, because the download sources below need its base URL. The handler reads reply_
    // at each request, so a test can change the answer between two commands.
    stub_ = std::make_unique<HttpStub>([this](const StubRequest&) { return reply_; });
    auto table = std::make_shared<shell::CommandTable>();
    LlmCommandDeps deps;
    // Reads memory_ at each call, which lets one shell answer for several memory sizes.
    deps.total_memory = [this] { return memory_; };
    // Replaces both sources of this one model with stub paths, the second being the fallback. The
    // stub ignores the path, so both give the same reply.
    deps.builtin_downloads.sources = {{"qwen3.5:2b", {stub_->base_url() + "/a.gguf", stub_->base_url() + "/b.gguf"}}};
    // Pauses requested through this hook take no time, so failing downloads end quickly.
    deps.builtin_downloads.sleep = [](std::chrono::milliseconds) {};
    // A refused entry is a fatal failure in SetUp: gtest then skips the test body but still runs
    // TearDown.
    for (auto& entry : llm_commands(std::move(deps))) ASSERT_TRUE(table->add(std::move(entry)));
    shell::ShellHooks hooks;
    hooks.app_data_dir = [dir = tmp_.path()] { return util::Result<fs::path>(dir); };
    hooks.invoke_handler = shell::Dispatcher(table).handler();
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
    // The state must be registered for the commands to find it; its manager stays empty until a
    // command fills it.
    shell_->state().manage_new<ModelManagerState>();
  }
  // Also runs after a failed SetUp, when shell_ can still be null.
  void TearDown() override {
    // Every download event a test made carries the payload the page reads.
    if (shell_) EXPECT_EVENTS_MATCH_SCHEMAS(shell_->events());
    shell_.reset();
  }

  fs::path models() const { return tmp_.path() / "models" / "summary"; }
  // Makes a file of exactly `mb` MiB without writing its content. The models folder must already
  // exist: the stream creates no directories, and resize_file throws when the file is absent.
  void sized_file(const std::string& name, std::uint64_t mb) {
    std::ofstream(models() / name).close();
    fs::resize_file(models() / name, mb * MIB);
  }

  // Members are destroyed in reverse order: the shell before the stub, the stub before the reply_
  // its handler reads, and this folder last.
  util::testing::TempDir tmp_{"cz-llm-builtin"};
  std::uint64_t memory_ = 0;
  StubReply reply_{404, "", "text/plain"};
  std::unique_ptr<HttpStub> stub_;
  std::unique_ptr<shell::HeadlessShell> shell_;
};

TEST_F(BuiltinAiCommandsTest, RecommendationFollowsWholeGibOfMemory) {
  // The third size is 8.9 GiB: it counts as 8 whole GiB and keeps the smaller model, where
  // rounding to the nearest would give 9 and the larger one.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {8ull << 30, "qwen3.5:2b"}, {9ull << 30, "qwen3.5:4b"}, {(89ull << 30) / 10, "qwen3.5:2b"}};
  for (const auto& [bytes, model] : cases) {
    memory_ = bytes;
    auto answer = shell_->invoke("builtin_ai_get_recommended_model");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, OrderedJson(model)) << bytes;
    EXPECT_ANSWER_MATCHES_SCHEMA("builtin_ai_get_recommended_model", *answer);
  }
  // The real probe, not the hook; its value depends on the machine, so only a non-zero result can
  // be expected.
  EXPECT_GT(system_total_memory_bytes(), 0u);
}

TEST_F(BuiltinAiCommandsTest, StoreOnlyCommandsWaitForTheStoreThatAListCreates) {
  EXPECT_EQ(shell_->invoke("builtin_ai_delete_model", OrderedJson{{"modelName", "qwen3.5:2b"}}).error(),
            OrderedJson("Model manager not initialized"));
  EXPECT_EQ(shell_->invoke("builtin_ai_cancel_download", OrderedJson{{"modelName", "qwen3.5:2b"}}).error(),
            OrderedJson("Model manager not initialized"));
  auto listed = shell_->invoke("builtin_ai_list_models");
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_ANSWER_MATCHES_SCHEMA("builtin_ai_list_models", *listed);
  ASSERT_EQ(listed->size(), 4u);
  EXPECT_EQ((*listed)[0]["status"].dump(), R"({"type":"not_downloaded"})");
  EXPECT_TRUE(fs::is_directory(models()));
  // With a manager in place, deleting a known model that was never downloaded succeeds; only an
  // unknown name is an error.
  EXPECT_TRUE(shell_->invoke("builtin_ai_delete_model", OrderedJson{{"modelName", "qwen3.5:2b"}}));
  EXPECT_EQ(shell_->invoke("builtin_ai_delete_model", OrderedJson{{"modelName", "x"}}).error(),
            OrderedJson("Unknown model: x"));
  auto info = shell_->invoke("builtin_ai_get_model_info", OrderedJson{{"modelName", "gemma3:1b"}});
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["gguf_file"], OrderedJson("gemma-3-1b-it-Q8_0.gguf"));
  EXPECT_ANSWER_MATCHES_SCHEMA("builtin_ai_get_model_info", *info);
  // Null is a valid answer too: the next call gets it for an unknown name, where delete gives an
  // error.
  EXPECT_ANSWER_MATCHES_SCHEMA("builtin_ai_get_model_info", OrderedJson(nullptr));
  EXPECT_TRUE(shell_->invoke("builtin_ai_get_model_info", OrderedJson{{"modelName", "x"}})->is_null());
}

TEST_F(BuiltinAiCommandsTest, ReadinessAndTheAvailableModelComeFromTheFolder) {
  // Runs before any file is written, as sized_file needs the folder to exist.
  auto none = shell_->invoke("builtin_ai_get_available_summary_model");
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());
  // Copied in by hand: unseen until a scan.
  sized_file("gemma-3-4b-it-Q4_K_M.gguf", 2374);
  sized_file("Qwen3.5-2B-Q4_K_M.gguf", 1270);
  EXPECT_EQ(*shell_->invoke("builtin_ai_is_model_ready", OrderedJson{{"modelName", "qwen3.5:2b"}}), OrderedJson(false));
  const auto ready = shell_->invoke("builtin_ai_is_model_ready", OrderedJson{{"modelName", "qwen3.5:2b"}, {"refresh", true}});
  EXPECT_EQ(*ready, OrderedJson(true));
  EXPECT_ANSWER_MATCHES_SCHEMA("builtin_ai_is_model_ready", *ready);
  // The larger Gemma file lies in the folder as well, yet the 2B Qwen model is the one chosen.
  EXPECT_EQ(*shell_->invoke("builtin_ai_get_available_summary_model"), OrderedJson("qwen3.5:2b"));
}

TEST_F(BuiltinAiCommandsTest, DownloadReportsProgressCompletionAndExactlyOneError) {
  reply_ = StubReply{200, "GGUF-body", "application/octet-stream"};
  auto done = shell_->invoke("builtin_ai_download_model", OrderedJson{{"modelName", "qwen3.5:2b"}});
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(done->is_null());
  auto progress = shell_->events_named("builtin-ai-download-progress");
  // Two at least, so that the first event, with its running figures, and the closing one are
  // different events.
  ASSERT_GE(progress.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& [key, value] : progress.front().payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"downloaded_mb", "model", "progress", "speed_mbps", "status", "total_mb"}));
  // The closing event carries three keys only, without the sizes and the speed.
  EXPECT_EQ(progress.back().payload.dump(), R"({"model":"qwen3.5:2b","progress":100,"status":"completed"})");
  EXPECT_TRUE(shell_->events_named("builtin-ai-download-error").empty());

  shell_->clear_events();
  // Succeeds without a list call, so the download has created the manager. The delete also removes
  // the finished model before the next attempt.
  ASSERT_TRUE(shell_->invoke("builtin_ai_delete_model", OrderedJson{{"modelName", "qwen3.5:2b"}}));
  reply_ = StubReply{404, "", "text/plain"};
  // Both sources answer 404; the text names the fallback, by host without its port.
  const std::string text =
      "Failed to download from all sources: fallback source (127.0.0.1) returned status 404 Not Found";
  EXPECT_EQ(shell_->invoke("builtin_ai_download_model", OrderedJson{{"modelName", "qwen3.5:2b"}}).error(),
            OrderedJson(text));
  auto errors = shell_->events_named("builtin-ai-download-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload, (OrderedJson{{"error", text}, {"model", "qwen3.5:2b"}}));

  shell_->clear_events();
  // No download is running here, yet the cancel succeeds and sends one event with progress 0.
  ASSERT_TRUE(shell_->invoke("builtin_ai_cancel_download", OrderedJson{{"modelName", "qwen3.5:2b"}}));
  auto cancelled = shell_->events_named("builtin-ai-download-progress");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].payload.dump(), R"({"model":"qwen3.5:2b","progress":0,"status":"cancelled"})");
}

TEST_F(BuiltinAiCommandsTest, StartUpFillsTheSlotOnlyWhileEmpty) {
  auto state = shell_->state().try_get<ModelManagerState>();
  ASSERT_TRUE(state);
  ASSERT_TRUE(shell_->invoke("builtin_ai_list_models"));
  // Taken before the start-up routine runs, to show afterwards that the slot was not refilled.
  const auto first = state->manager;
  ASSERT_TRUE(first);
  std::promise<util::Status> result;
  shell_->runtime().spawn_task([&]() -> shell::Task<void> {
    auto done = co_await init_model_manager_at_startup(*shell_);
    result.set_value(done);
  });
  // Blocks until the task has delivered its status, so the slot is compared after the routine has
  // finished.
  auto done = result.get_future().get();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(state->manager, first);
}

}  // namespace
}  // namespace corvane::llm
