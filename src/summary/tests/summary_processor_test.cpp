/*
 * Runs the summary pipeline against a local HTTP stub that plays the chat provider. A transcript
 * goes either straight to one report call or through chunk calls, combine calls if several
 * summaries come back, and then the report. ChatStub sorts the requests into these stages and
 * records them, while the fixture records progress and back-off delays without really waiting. The
 * tests compare the sequence of calls, the prompts and the outcome, then cover failures,
 * cancellation and the mapping of errors to reasons.
 */
#include "summary/summary_processor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "summary/context_window.h"
#include "summary/summary_prompts.h"
#include "summary/tests/summary_test_support.h"
#include "summary/token_estimate.h"
#include "util/testing/log_capture.h"

namespace corvane::summary {
namespace {

using testing::openai_reply;
using util::testing::HttpStub;
using util::testing::StubReply;
using util::testing::StubRequest;

enum class Stage { Chunk, Combine, Report };

struct SeenCall {
  Stage stage;
  std::string system;
  std::string user;
  util::OrderedJson body;
};

// A chat service that tells the three stages apart by their system prompts and answers through `answer`.
class ChatStub {
 public:
  using Answer = std::function<StubReply(Stage stage, int nth_of_stage, const std::string& user)>;
  explicit ChatStub(Answer answer)
      : answer_(std::move(answer)), stub_([this](const StubRequest& request) { return handle(request); }) {}

  const HttpStub& http() const { return stub_; }
  // Returns a copy made under the lock, so a test can inspect it while the stub goes on recording.
  std::vector<SeenCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Stage> stages() const {
    std::vector<Stage> out;
    for (const auto& c : calls()) out.push_back(c.stage);
    return out;
  }

 private:
  StubReply handle(const StubRequest& request) {
    auto body = util::parse_strict(request.body).value();
    const std::string system = body["messages"][0]["content"];
    const std::string user = body["messages"][1]["content"];
    // Report is the fallback: a system prompt with neither opening below counts as a report call.
    // Rewording the start of the chunk or combine prompt therefore needs a matching change here.
    Stage stage = Stage::Report;
    if (system.starts_with("You are an expert meeting summarizer. Ignore")) stage = Stage::Chunk;
    if (system.starts_with("You are an expert at synthesizing")) stage = Stage::Combine;
    int nth = 0;
    {
      std::lock_guard lock(mutex_);
      // Zero-based, as the count is taken before this call is added. Retries are requests too and
      // raise it: a second chunk tried three times after a first success sees 1, 2 and 3.
      for (const auto& c : calls_) nth += c.stage == stage ? 1 : 0;
      calls_.push_back({stage, system, user, body});
    }
    // Called after the lock is released, so an answer may itself use calls() or stages(); the
    // mutex is not recursive.
    return answer_(stage, nth, user);
  }

  Answer answer_;
  mutable std::mutex mutex_;
  std::vector<SeenCall> calls_;
  // Declared last on purpose. Its handler uses the members above, which must exist before the stub
  // can receive a request and must outlive it on destruction.
  HttpStub stub_;
};

class SummaryProcessorTest : public testing::SummaryCallTest {
 protected:
  // A request that is valid for OpenAI; tests override single fields. The parameter t is the token
  // budget that the estimate is measured against.
  MeetingSummaryRequest request(std::string transcript, std::uint64_t t) {
    MeetingSummaryRequest req;
    req.client = client_;
    req.provider = LLMProvider::OpenAI;
    req.model = "gpt-4o";
    req.api_key = "sk-test-key-0001";
    req.transcript = std::move(transcript);
    req.template_id = "standard_meeting";
    req.language = "auto-translate";
    req.token_budget = t;
    req.progress = [this](std::uint64_t current, std::uint64_t total) {
      std::lock_guard lock(mutex_);
      progress_.emplace_back(current, total);
    };
    // Stands in for the back-off wait: it notes the delay and returns at once. True means the wait
    // ran its course, false that it was cut short by cancellation.
    req.sleep = [this](std::chrono::milliseconds delay, const std::optional<shell::CancelToken>&) -> shell::Task<bool> {
      {
        std::lock_guard lock(mutex_);
        backoffs_.push_back(delay);
      }
      co_return true;
    };
    return req;
  }
  GenerationResult generate(const MeetingSummaryRequest& req) {
    // Capturing by reference is enough because run() returns the finished result, so the request
    // outlives the task.
    return run<GenerationResult>([&req] { return generate_meeting_summary(req); });
  }

  std::mutex mutex_;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress_;
  std::vector<std::chrono::milliseconds> backoffs_;
};

// 2,000 characters without a blank: two chunks under T = 600.
const std::string LONG_TRANSCRIPT = [] {
  std::string text;
  while (text.size() < 2000) text += "abcdefghij";
  return text;
}();

TEST_F(SummaryProcessorTest, AChunkThatKeepsFailingIsDroppedAndNoted) {
  // The first chunk request succeeds and the later ones get 503, so chunk two uses up its three
  // attempts: four chunk calls in all, then the report.
  ChatStub chat([](Stage stage, int nth, const std::string&) {
    if (stage == Stage::Chunk) return nth == 0 ? StubReply{200, openai_reply("first part")} : StubReply{503, "{}"};
    return StubReply{200, openai_reply("# Weekly\nBody")};
  });
  route_providers_to(chat.http());
  auto req = request(LONG_TRANSCRIPT, 600);
  auto outcome = generate(req);
  ASSERT_TRUE(outcome) << outcome.error().message;

  EXPECT_EQ(chat.stages(), (std::vector<Stage>{Stage::Chunk, Stage::Chunk, Stage::Chunk, Stage::Chunk, Stage::Report}));
  // Three attempts have two gaps, and the delay doubles. No wait follows the last attempt.
  EXPECT_EQ(backoffs_, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(400),
                                                               std::chrono::milliseconds(800)}));
  // Progress counts chunks that are finished with, dropped or not, so it reaches 2 of 2 while
  // chunks_done stays at 1.
  EXPECT_EQ(progress_, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 2}, {2, 2}}));
  // The one chunk summary is the report's source: no combine call.
  EXPECT_NE(chat.calls().back().user.find("<transcript_chunks>\nfirst part\n</transcript_chunks>"), std::string::npos);
  EXPECT_EQ(outcome->markdown,
            "# Weekly\nBody\n\n> _Note: summarized 1 of 2 sections; some content may be missing due to a transient "
            "error._");
  EXPECT_EQ(outcome->chunks_done, 1u);
  EXPECT_EQ(outcome->chunk_total, 2u);
  EXPECT_EQ(outcome->estimated_tokens, estimate_tokens(LONG_TRANSCRIPT));
  // No context size is reported for this provider; the Ollama test below gets one.
  EXPECT_EQ(outcome->context_sent, 0u);
  // A dropped chunk is told through the note in the markdown, not through this flag.
  EXPECT_FALSE(outcome->truncated);
}

TEST_F(SummaryProcessorTest, TheBudgetDecidesBetweenOnePassAndChunks) {
  ChatStub chat([](Stage, int, const std::string&) { return StubReply{200, openai_reply("# T\nBody")}; });
  route_providers_to(chat.http());
  const std::string text = "[00:01 Alice] hi\n[00:02 Bob] hello\n[00:03 Alice] bye";
  const std::uint64_t estimate = estimate_tokens(text);

  // An estimate equal to the budget already takes the chunk path; one pass needs an estimate
  // strictly below it. The text still fits a single chunk, so one chunk call and the report
  // follow, with nothing to combine.
  auto at_budget = request(text, estimate);
  ASSERT_TRUE(generate(at_budget));
  EXPECT_EQ(chat.stages(), (std::vector<Stage>{Stage::Chunk, Stage::Report}));
  EXPECT_EQ(progress_, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 1}}));

  // The fixture's list carries over from the first run and must be emptied. The stub's calls are
  // kept, which is why the second run's only request is at index 2.
  progress_.clear();
  auto above = request(text, estimate + 1);
  auto outcome = generate(above);
  ASSERT_TRUE(outcome);
  ASSERT_EQ(chat.stages().size(), 3u);
  EXPECT_EQ(chat.stages()[2], Stage::Report);
  // One pass reports no progress, although the outcome counts it as 1 of 1 chunks.
  EXPECT_TRUE(progress_.empty());
  EXPECT_EQ(outcome->chunks_done, 1u);
  EXPECT_EQ(outcome->chunk_total, 1u);
  EXPECT_EQ(outcome->markdown, "# T\nBody");
  // The roster comes from the transcript, each speaker once.
  EXPECT_EQ(chat.calls()[2].user,
            report_user_prompt(std::nullopt, {"Alice", "Bob"}, text, ""));
}

TEST_F(SummaryProcessorTest, RefusedChunksAreNotRetriedAndFailTheRunWhenNoneSucceeds) {
  ChatStub chat([](Stage, int, const std::string&) { return StubReply{401, R"({"error":{"message":"bad key"}})"}; });
  route_providers_to(chat.http());
  auto req = request(LONG_TRANSCRIPT, 600);
  auto outcome = generate(req);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), (SummaryFailure{"LLM API request failed: bad key", "auth_rejected"}));
  // One request per chunk: a 401 is not retried, but it does not keep the second chunk from being
  // tried either. With no summary to work from, the report is never requested.
  EXPECT_EQ(chat.stages(), (std::vector<Stage>{Stage::Chunk, Stage::Chunk}));
  EXPECT_TRUE(backoffs_.empty());
  EXPECT_EQ(progress_, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 2}, {2, 2}}));
}

TEST_F(SummaryProcessorTest, OllamaGetsTheContextHint) {
  ChatStub chat([](Stage, int, const std::string&) {
    return StubReply{200, R"({"message":{"content":"# T\nBody"},"done_reason":"stop"})"};
  });
  auto req = request("short", 10240);
  req.provider = LLMProvider::Ollama;
  // The stub's address goes in through the request here, instead of through route_providers_to().
  req.ollama_endpoint = chat.http().base_url();
  auto outcome = generate(req);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(outcome->context_sent, 16384u);
  const auto call = chat.calls().at(0);
  // The hint must be computed from both prompts as they were sent, with the reported window of
  // 16384, not the budget of 10240, as the second argument.
  EXPECT_EQ(call.body["options"]["num_ctx"], estimate_num_ctx(call.system + call.user, 16384));
}

TEST_F(SummaryProcessorTest, SummariesTooLargeToMergeAreCombinedOnceAndMarkedTruncated) {
  const std::string big(2000, 'y');  // 700 tokens each, over the 512-token batch budget
  ChatStub chat([&big](Stage stage, int, const std::string&) {
    if (stage == Stage::Chunk) return StubReply{200, openai_reply(big)};
    return StubReply{200, openai_reply(stage == Stage::Combine ? "merged" : "# T\nBody")};
  });
  route_providers_to(chat.http());
  auto req = request(LONG_TRANSCRIPT, 600);
  req.language = "fr";
  auto outcome = generate(req);
  ASSERT_TRUE(outcome) << outcome.error().message;
  // Two summaries of 700 tokens cannot share a 512-token batch, and merging them one by one would
  // never bring the number down. Both go into a single combine call instead, and the outcome is
  // marked truncated.
  EXPECT_EQ(chat.stages(), (std::vector<Stage>{Stage::Chunk, Stage::Chunk, Stage::Combine, Stage::Report}));
  EXPECT_EQ(chat.calls()[2].user, fill_prompt(combine_prompt_template("fr"), big + "\n---\n" + big));
  // The language has to reach the chunk prompt as well as the combine prompt.
  EXPECT_NE(chat.calls()[0].user.find(" Summarize in French."), std::string::npos);
  EXPECT_TRUE(outcome->truncated);
  EXPECT_EQ(outcome->chunks_done, 2u);
  // Both chunks succeeded, so no note about missing sections is appended.
  EXPECT_EQ(outcome->markdown, "# T\nBody");
}

TEST_F(SummaryProcessorTest, CombineLevelsReduceUntilOneNarrativeRemains) {
  std::string transcript;
  while (transcript.size() < 3000) transcript += "abcdefghij";
  const std::string mid(570, 'z');  // about 200 tokens: two fit one batch, three do not
  // Three summaries of about 200 tokens make batches of two and one, which come back as level0 and
  // level1. Those are short enough to share a batch and become level2, the source of the report.
  // The number in the text is nth, which runs on across levels.
  ChatStub chat([&mid](Stage stage, int nth, const std::string&) {
    if (stage == Stage::Chunk) return StubReply{200, openai_reply(mid)};
    if (stage == Stage::Combine) return StubReply{200, openai_reply("level" + std::to_string(nth), nth == 0 ? "length" : "stop")};
    // The code fence around the reply must be gone from the final markdown.
    return StubReply{200, openai_reply("```markdown\n# T\nBody\n```")};
  });
  route_providers_to(chat.http());
  auto req = request(transcript, 600);
  auto outcome = generate(req);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(chat.stages(), (std::vector<Stage>{Stage::Chunk, Stage::Chunk, Stage::Chunk, Stage::Combine,
                                               Stage::Combine, Stage::Combine, Stage::Report}));
  const auto calls = chat.calls();
  EXPECT_EQ(calls[3].user, fill_prompt(combine_prompt_template("auto-translate"), mid + "\n---\n" + mid));
  // A batch holding one summary still gets its own combine call.
  EXPECT_EQ(calls[4].user, fill_prompt(combine_prompt_template("auto-translate"), mid));
  EXPECT_EQ(calls[5].user, fill_prompt(combine_prompt_template("auto-translate"), "level0\n---\nlevel1"));
  EXPECT_NE(calls[6].user.find("<transcript_chunks>\nlevel2\n</transcript_chunks>"), std::string::npos);
  // A cut-off reply in an intermediate stage marks the whole outcome, even though the later
  // replies ended normally.
  EXPECT_TRUE(outcome->truncated);  // the first combine reply hit its length limit
  EXPECT_EQ(outcome->markdown, "# T\nBody");
  EXPECT_EQ(outcome->chunk_total, 3u);
}

TEST_F(SummaryProcessorTest, FailuresOfTheLaterStages) {
  struct Case {
    std::string name;
    StubReply report;
    std::string template_id;
    SummaryFailure failure;
    // Expected number of HTTP requests. It tells retried failures from final ones: 429 is tried
    // three times, 422 once, and an unknown template fails before anything is sent. A 200 reply
    // with nothing outside its think block counts as empty and is not retried.
    std::size_t requests;
  } cases[] = {
      {"thinking only", {200, openai_reply("<think>nothing</think>")}, "standard_meeting",
       {"Summary generation produced no content", "other"}, 1},
      {"rate limited", {429, R"({"error":"slow down"})"}, "standard_meeting",
       {"LLM API request failed: slow down", "rate_limited"}, 3},
      {"bad request", {422, R"({"error":"bad"})"}, "standard_meeting", {"LLM API request failed: bad", "bad_request"}, 1},
      {"no template", {200, openai_reply("# T\nB")}, "no_such_template",
       {"Failed to load template 'no_such_template': ", "other"}, 0},
  };
  for (const auto& c : cases) {
    // A new stub for each case starts the call count at zero, and the providers must then be
    // pointed at it. The transcript "short" stays under the budget, so the report is the only
    // stage that can send requests.
    ChatStub chat([&c](Stage, int, const std::string&) { return c.report; });
    route_providers_to(chat.http());
    auto req = request("short", 1000);
    req.template_id = c.template_id;
    auto outcome = generate(req);
    ASSERT_FALSE(outcome) << c.name;
    if (c.name == "no template") {
      // Only the start is compared, because the rest of the message is the template loader's own
      // text.
      EXPECT_TRUE(outcome.error().message.starts_with(c.failure.message)) << outcome.error().message;
      EXPECT_EQ(outcome.error().reason, "other");
    } else {
      EXPECT_EQ(outcome.error(), c.failure) << c.name;
    }
    EXPECT_EQ(chat.calls().size(), c.requests) << c.name;
  }
}

TEST_F(SummaryProcessorTest, CancellationStopsTheRun) {
  // Fired before the start: no request.
  {
    ChatStub chat([](Stage, int, const std::string&) { return StubReply{200, openai_reply("# T\nB")}; });
    route_providers_to(chat.http());
    auto req = request(LONG_TRANSCRIPT, 600);
    req.cancellation_token.emplace();
    req.cancellation_token->cancel();
    auto outcome = generate(req);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), (SummaryFailure{"Summary generation was cancelled", "other"}));
    EXPECT_TRUE(chat.calls().empty());
  }
  // Fired during a back-off: the run stops there.
  {
    ChatStub chat([](Stage, int, const std::string&) { return StubReply{503, "{}"}; });
    route_providers_to(chat.http());
    auto req = request(LONG_TRANSCRIPT, 600);
    req.cancellation_token.emplace();
    // Acts as a wait interrupted by the user: it fires the run's token and returns false. The run
    // must then send neither a second attempt nor the next chunk, which leaves the one request
    // counted below.
    req.sleep = [](std::chrono::milliseconds, const std::optional<shell::CancelToken>& token) -> shell::Task<bool> {
      token->cancel();
      co_return false;
    };
    auto outcome = generate(req);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), (SummaryFailure{"Summary generation was cancelled", "other"}));
    EXPECT_EQ(chat.calls().size(), 1u);
  }
}

TEST_F(SummaryProcessorTest, TheRealBackoffRacesTheToken) {
  ChatStub chat([](Stage, int, const std::string&) { return StubReply{503, "{}"}; });
  route_providers_to(chat.http());
  // The sleep member is left unset, so this call goes through the built-in wait rather than a
  // recorded one.
  ChatCall call;
  call.client = client_;
  call.provider = LLMProvider::OpenAI;
  call.model = "m";
  call.api_key = "sk-test-key-0001";
  call.cancellation_token.emplace();
  // Copies of a token share their state, so cancelling this one from the other thread reaches the
  // call.
  const shell::CancelToken token = *call.cancellation_token;
  util::testing::LogCapture logs;
  // Cancels once the run waits out its first back-off.
  std::thread canceller([token, &logs] {
    auto waiting = [&logs] {
      for (const auto& line : logs.lines()) {
        // The loop ends only when a line with this prefix is logged, so the log wording and this
        // text must change together. Polling every 5 ms leaves most of the 400 ms wait for the
        // cancellation to land in.
        if (line.message.starts_with("Summary call failed (attempt 1 of 3), retrying in 400ms")) return false;
      }
      return true;
    };
    while (waiting()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    token.cancel();
  });
  auto reply = run<LlmOutcome>([&call] { return generate_summary_with_retry(call); });
  // Joined before the checks, since the thread holds a reference to logs.
  canceller.join();
  ASSERT_FALSE(reply);
  EXPECT_TRUE(reply.error().is_cancelled());
  // A second request would mean that the wait ran out or that the cancellation was ignored.
  EXPECT_EQ(chat.calls().size(), 1u);
}

TEST(SummaryFailureClass, ByErrorKindAndStatus) {
  struct Case {
    SummaryError error;
    std::string reason;
  } cases[] = {
      {SummaryError::cancelled(), "cancelled"},     {SummaryError::api("x", 400), "bad_request"},
      {SummaryError::api("x", 404), "bad_request"}, {SummaryError::api("x", 422), "bad_request"},
      {SummaryError::api("x", 401), "auth_rejected"}, {SummaryError::api("x", 403), "auth_rejected"},
      {SummaryError::api("x", 429), "rate_limited"}, {SummaryError::api("x", 500), "provider_5xx"},
      {SummaryError::api("x", 599), "provider_5xx"}, {SummaryError::api("x", 302), "other"},
      {SummaryError::other("boom"), "other"},
  };
  for (const auto& c : cases) {
    const auto failure = summary_failure_from(c.error);
    EXPECT_EQ(failure.reason, c.reason) << c.error.display();
    EXPECT_EQ(failure.message, c.error.display());
  }
  // Without a recorded error a fixed message is used; otherwise the last error's own text is
  // passed on.
  EXPECT_EQ(all_chunks_failed_error(std::nullopt),
            "Multi-level summarization failed: No chunks were processed successfully.");
  EXPECT_EQ(all_chunks_failed_error(SummaryError::other("last")), "last");
}

}  // namespace
}  // namespace corvane::summary
