// The llama-helper program of this build on a random-weight GGUF model made for the test (2 layers, width 64,
// llama.cpp's SPM vocabulary): real loading, tokenising and greedy decoding through the manager.
#include <gtest/gtest.h>

#include <future>
#include <sstream>

#include "llm/client.h"
#include "util/json.h"
#include "util/process.h"
#include "util/testing/temp_dir.h"

namespace corvane::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The model file is made once and shared by the tests of the suite, hence the static pointers. The
// helper process belongs to a manager outside the fixture, so it is stopped before and after each
// test.
class RealHelper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new util::testing::TempDir("cz-real-helper");
    // `generate` passes only the app data folder and the model's name, so folder and file name
    // must be just what the lookup for "qwen3.5:4b" expects.
    model_path_ = new fs::path(tmp_->path() / "app-data" / "models" / "summary" / "Qwen3.5-4B-Q4_K_M.gguf");
    fs::create_directories(model_path_->parent_path());
    auto made = util::ChildGuard::spawn({CORVANE_MAKE_TINY_GGUF_BIN, CORVANE_LLAMA_VOCAB, model_path_->string()},
                                        {.pipe_stdout = true, .pipe_stderr = true});
    ASSERT_TRUE(made) << made.error();
    auto output = std::move(*made).wait_with_output();
    ASSERT_TRUE(output && output->status.exited() && output->status.code() == 0)
        << (output ? output->stderr_data : output.error());
  }
  static void TearDownTestSuite() {
    delete model_path_;
    delete tmp_;
  }
  void SetUp() override {
    // Stops a helper left over from earlier before the variable names this build's program; one
    // still running would go on answering in its place.
    force_shutdown_sidecar();
    env_.set("CORVANE_LLAMA_HELPER", CORVANE_LLAMA_HELPER_BIN);
  }
  void TearDown() override { force_shutdown_sidecar(); }

  util::Result<std::string> generate(const std::string& user) {
    std::promise<util::Result<std::string>> done;
    auto answer = done.get_future();
    const fs::path app_data = tmp_->path() / "app-data";
    const std::string model = "qwen3.5:4b";
    const std::string system = "Summarise the meeting.";
    const std::optional<shell::CancelToken> token;
    // The coroutine refers to the locals of this function. They stay alive because `answer.get()`
    // holds the function until the result is set, which is the last thing the coroutine does with
    // them.
    runtime_.spawn_task([&]() -> shell::Task<void> {
      auto task = generate_with_builtin(app_data, model, system, user, token);
      auto result = co_await std::move(task);
      done.set_value(std::move(result));
    });
    return answer.get();
  }

  static inline util::testing::TempDir* tmp_ = nullptr;
  static inline fs::path* model_path_ = nullptr;
  util::testing::ScopedEnv env_;
  shell::Runtime runtime_{2, 4};
};

TEST_F(RealHelper, GreedyValuesGiveOneTextTwiceAndAStopTextCutsTheReply) {
  auto first = generate("Alice and Bob talked about the budget.");
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->empty());
  // The model's own sampling is greedy (temperature 0, top_k 1), so random weights still give the
  // same text each time.
  EXPECT_EQ(generate("Alice and Bob talked about the budget."), *first);

  // The same request with a stop text taken from the middle of that reply ends just before it.
  ASSERT_GE(first->size(), 6u);
  // With at least 6 bytes the middle is at 3 or later and three bytes follow it, so the stop text
  // is never empty or short.
  const std::size_t middle = first->size() / 2;
  const std::string stop = first->substr(middle, 3);
  auto model = *get_model_by_name("qwen3.5:4b");
  auto sampling = model.sampling;
  sampling.stop_tokens = {stop};
  // The same prompt that `generate` led to, so the stop text is the only difference between the
  // two requests.
  auto prompt = *format_prompt(model.template_name, "Summarise the meeting.", "Alice and Bob talked about the budget.");
  std::shared_ptr<SidecarManager> m;
  {
    // The pointer is copied under the lock and the lock is released before the request. The copy
    // keeps the manager alive, and the slot isn't blocked for up to 120 s.
    std::lock_guard lock(sidecar_manager_slot().mutex);
    m = sidecar_manager_slot().manager;
  }
  ASSERT_TRUE(m);
  auto line = m->send_request(build_generate_request(prompt, model, sampling, *model_path_), 120s);
  ASSERT_TRUE(line) << line.error().message;
  auto cut = read_generate_reply(*line);
  ASSERT_TRUE(cut) << cut.error();
  // The stop text may occur before the middle, so the cut is at its first occurrence. For
  // "abcabcabc" the middle is 4 and the stop text "bca", but the reply ends after "a".
  EXPECT_EQ(*cut, first->substr(0, first->find(stop)));
}

TEST_F(RealHelper, APromptOverTheContextIsTheHelpersError) {
  std::string transcript;
  // 40,000 times 7 bytes makes 280,000 bytes of prompt. The "Sidecar error" in front of the
  // expected text shows that the helper itself counted the tokens and refused.
  for (int i = 0; i < 40'000; ++i) transcript += "budget ";
  auto result = generate(transcript);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("Sidecar error: Prompt is too long: ")) << result.error();
  // The helper is still there for the next request.
  EXPECT_TRUE(generate("Short."));
}

TEST_F(RealHelper, StandardOutputCarriesProtocolLinesOnly) {
  auto model = *get_model_by_name("qwen3.5:4b");
  auto request = build_generate_request("<|im_start|>user\nHello<|im_end|>\n", model, model.sampling, *model_path_);
  // Starts the helper without the manager, so that the raw standard output can be looked at.
  auto child = util::ChildGuard::spawn({CORVANE_LLAMA_HELPER_BIN}, {.pipe_stdin = true, .pipe_stdout = true,
                                                                   .pipe_stderr = true});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(child->write_stdin("{\"type\":\"ping\"}\n\nnot json\n{\"type\":\"reboot\"}\n" + request +
                                 "\n{\"type\":\"shutdown\"}\n"));
  auto output = std::move(*child).wait_with_output();
  ASSERT_TRUE(output) << output.error();
  EXPECT_TRUE(output->status.exited() && output->status.code() == 0) << output->stderr_data;
  std::istringstream lines(output->stdout_data);
  std::vector<std::string> types;
  for (std::string line; std::getline(lines, line);) {
    auto parsed = util::parse_strict(line);
    // A log line of llama.cpp that strayed onto standard output would fail here.
    ASSERT_TRUE(parsed && parsed->is_object()) << line;
    types.push_back((*parsed)["type"].get<std::string>());
  }
  // Six lines went in and four answers come out: the empty line is passed over and the shutdown
  // ends the helper without a reply. The bad lines each give an error and don't stop the request
  // after them.
  EXPECT_EQ(types, (std::vector<std::string>{"pong", "error", "error", "response"}));
  EXPECT_NE(output->stderr_data.find("generated"), std::string::npos);
}

}  // namespace
}  // namespace corvane::llm
