/*
 * Feeds progress lines to the stream reader by hand, then runs whole pulls and deletions against a
 * loopback stub. The reader tests cover cut lines, values that don't count and a line without end.
 * The pull tests compare what a caller can observe: the returned result, the events recorded in
 * `events_`, and whether the name is still marked as downloading. That mark is not part of the
 * fixture, so a pull that left it behind would block later pulls of the same model.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "llm/ollama_pull.h"
#include "llm/tests/ollama_support.h"

namespace corvane::llm::ollama {
namespace {

using namespace std::chrono_literals;
using util::testing::HttpStub;
using util::testing::StubReply;
using util::testing::StubRequest;

// The reader keeps its state between calls, so a later call continues the same stream. Feeding
// goes on after a failure, and `error` ends up with the last one reported; without the pointer a
// failure is dropped.
std::vector<int> feed_all(PullStreamReader& reader, std::initializer_list<std::string_view> pieces,
                          std::optional<std::string>* error = nullptr) {
  std::vector<int> seen;
  for (auto piece : pieces) {
    auto failed = reader.feed(piece, [&](std::uint8_t p) { seen.push_back(p); });
    if (failed && error) *error = failed;
  }
  return seen;
}

TEST(PullStreamReader, ReportsEachNewWholePercentage) {
  // One reader serves the whole test, so each step builds on the last percentage and the
  // unfinished line left by the step before. Reordering the steps changes the expected values.
  PullStreamReader reader;
  // 0 of 1000 is 0 percent, which is not news to a reader that has reported nothing yet.
  EXPECT_EQ(feed_all(reader, {R"({"status":"pulling","completed":0,"total":1000})" "\n"}), std::vector<int>{});
  EXPECT_EQ(feed_all(reader, {R"({"completed":500,"total":1000})" "\n", R"({"completed":500,"total":1000})" "\n"}),
            std::vector<int>{50});
  // The next layer starts lower: reported. Lines that do not count change nothing.
  EXPECT_EQ(feed_all(reader, {R"({"completed":10,"total":1000})" "\n"
                              R"({"completed":10,"total":0})" "\n"
                              R"({"completed":1.5,"total":1000})" "\n"
                              R"({"total":1000})" "\n"
                              R"({"completed":-1,"total":1000})" "\n"
                              "not json\n"
                              "   \n"
                              R"({"status":"success"})" "\n"}),
            std::vector<int>{1});
  // One line split over two pieces is read once, when its line break arrives.
  EXPECT_EQ(feed_all(reader, {R"({"completed":99)", R"(9,"total":1000})"}), std::vector<int>{});
  // 999 of 1000 is 99.9 percent, rounded down to 99, so 100 appears only when the layer is
  // complete. The carriage return before the line break does no harm.
  EXPECT_EQ(feed_all(reader, {"\r\n"}), std::vector<int>{99});
  // More done than the total: capped at 255.
  EXPECT_EQ(feed_all(reader, {R"({"completed":1000000,"total":10})" "\n"}), std::vector<int>{255});

  std::optional<std::string> error;
  // Reading stops at the error line: the line after it, 1 of 2, would be a new 50 percent, yet
  // nothing is reported.
  EXPECT_EQ(feed_all(reader, {R"({"error":"pull model manifest: file does not exist"})" "\n" R"({"completed":1,"total":2})" "\n"},
                     &error),
            std::vector<int>{});
  EXPECT_EQ(error, "pull model manifest: file does not exist");
}

// A stream that sends no line break holds at most the cap; the line past it is skipped and the next one counts.
TEST(PullStreamReader, ALineWithoutEndIsCappedAndSkipped) {
  PullStreamReader reader;
  // 48 of these 64 KiB pieces make 3 MiB of a single line. The limit is checked after each piece,
  // since a peak in between would not show at the end.
  const std::string piece(64 * 1024, 'x');
  std::vector<int> seen;
  for (int i = 0; i < 48; ++i) {
    EXPECT_FALSE(reader.feed(piece, [&](std::uint8_t p) { seen.push_back(p); }));
    EXPECT_LE(reader.pending(), PullStreamReader::MAX_PENDING_LINE);
  }
  // "xx}" is the tail of the overlong line, and its line break ends the skipping. The 40 shows
  // that nothing of the long line was left in front of the next one.
  EXPECT_EQ(feed_all(reader, {"xx}\n" R"({"completed":40,"total":100})" "\n"}), std::vector<int>{40});
  // `seen` is filled only by the loop above; `feed_all` collects into a vector of its own.
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(reader.pending(), 0u);
}

// GoogleTest builds a new fixture object for each test, so `events_` starts empty, but it keeps
// growing over several pulls within one test.
class OllamaPullTest : public testing::OllamaTest {
 protected:
  testing::RecordingEmitter events_;
};

TEST_F(OllamaPullTest, StreamedPullReportsProgressThenCompletes) {
  StubReply reply{200, ""};
  reply.content_type = "application/x-ndjson";
  // Only two of these lines lead to events: 0 percent is silent, the cut line gives 50, the
  // repeated 500 adds nothing, and 1000 gives 100.
  reply.pieces = std::vector<std::string>{
      R"({"status":"pulling manifest"})" "\n" R"({"status":"downloading","completed":0,"total":1000})" "\n",
      R"({"completed":50)", R"(0,"total":1000})" "\n",  // one line over two pieces
      R"({"completed":500,"total":1000})" "\n" R"({"completed":1000,"total":1000})" "\n",
      R"({"status":"success"})" "\n" R"({"completed":1,"total":2})",  // no final line break: not read
  };
  // The pause keeps the pieces from running together on the way, so that the cut line reaches the
  // client in two parts.
  reply.piece_gap = 20ms;
  HttpStub stub([&](const StubRequest&) { return reply; });
  ASSERT_TRUE(pull_ollama_model(events_, "llama3:8b", stub.base_url()));
  // Had the unfinished last line been read, a 50 would follow the 100.
  EXPECT_EQ(events_.lines(), (std::vector<std::string>{
                                 R"(ollama-model-download-progress {"modelName":"llama3:8b","progress":50})",
                                 R"(ollama-model-download-progress {"modelName":"llama3:8b","progress":100})",
                                 R"(ollama-model-download-complete {"modelName":"llama3:8b"})",
                             }));
  const auto request = stub.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/pull");
  EXPECT_EQ(request.body, R"({"name":"llama3:8b","stream":true})");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_FALSE(is_downloading("llama3:8b"));
}

TEST_F(OllamaPullTest, ServerFailuresEndThePullAndFreeTheName) {
  StubReply reply{404, "body", "text/plain"};
  HttpStub stub([&](const StubRequest&) { return reply; });
  // The caller and the page get different texts for one failure: the returned error has the
  // "Failed to pull model" wording, the event only the status and the body.
  EXPECT_EQ(pull_ollama_model(events_, "m", stub.base_url()).error(), "Failed to pull model (HTTP 404 Not Found): body");
  EXPECT_EQ(events_.lines(),
            std::vector<std::string>{R"(ollama-model-download-error {"modelName":"m","error":"HTTP 404 Not Found: body"})"});
  EXPECT_FALSE(is_downloading("m"));

  // The handler captures `reply` by reference, so this changes the answer of the next pull. It is
  // done between pulls, when no request is reading it.
  reply = StubReply{200, ""};
  reply.pieces = std::vector<std::string>{R"({"completed":1,"total":4})" "\n" R"({"error":"disk full"})" "\n",
                                          R"({"completed":4,"total":4})" "\n"};
  // A status of 200 doesn't settle the outcome, because the server can still report an error
  // inside the stream.
  EXPECT_EQ(pull_ollama_model(events_, "m", stub.base_url()).error(), "Ollama error: disk full");
  EXPECT_EQ(events_.lines().back(), R"(ollama-model-download-error {"modelName":"m","error":"Ollama error: disk full"})");
  // Index 0 is still the event of the 404 above. The pull adds 25 percent (1 of 4) and the error,
  // three in all: the later 4 of 4 gives neither progress nor completion.
  EXPECT_EQ(events_.lines().at(1), R"(ollama-model-download-progress {"modelName":"m","progress":25})");
  EXPECT_EQ(events_.lines().size(), 3u);
  EXPECT_FALSE(is_downloading("m"));

  const auto before = events_.lines().size();
  EXPECT_EQ(pull_ollama_model(events_, "m", closed_).error(),
            "Cannot connect to " + closed_ + ". Please check if the Ollama server is running.");
  EXPECT_EQ(events_.lines().size(), before);  // no answer: no event
  EXPECT_FALSE(is_downloading("m"));
}

TEST_F(OllamaPullTest, NoDataLimitCountsFromTheLastByteAndRefusesASecondPull) {
  // Data keeps coming for longer than the limit: the pull succeeds.
  StubReply flowing{200, ""};
  flowing.pieces = std::vector<std::string>{};
  for (int i = 1; i <= 6; ++i) flowing.pieces->push_back(fmt::format(R"({{"completed":{},"total":6}})" "\n", i));
  // Six pieces with 400 ms between them take about 2 s, twice the limit below, though no single
  // gap comes near it. A limit on the whole pull would fail here.
  flowing.piece_gap = 400ms;
  StubReply stalled{200, ""};
  stalled.pieces = std::vector<std::string>{R"({"completed":1,"total":2})" "\n", "never sent"};
  // The stream stops after the first piece, at index 0, and the connection stays open without
  // data.
  stalled.stall_after = 0;
  // One stub serves both models and tells them apart by the name in the request body.
  HttpStub stub([&](const StubRequest& r) { return r.body.find("stall") != std::string::npos ? stalled : flowing; });
  const PullOptions options{.no_data_timeout = 1000ms};
  ASSERT_TRUE(pull_ollama_model(events_, "flowing", stub.base_url(), options));

  // A stream that stops sending fails after the limit; meanwhile a second pull of the model is refused.
  auto first = std::async(std::launch::async, [&] { return pull_ollama_model(events_, "stall", stub.base_url(), options); });
  // Waits up to 1 s (200 times 5 ms) until the first pull has taken the name. Without this the
  // second call could get there first, and the wrong one would be refused.
  for (int i = 0; i < 200 && !is_downloading("stall"); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pull_ollama_model(events_, "stall", stub.base_url(), options).error(),
            "Model stall is already being downloaded");
  auto ended = first.get();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().starts_with("Failed to read stream: ")) << ended.error();
  // The end of the error text comes from the transport and isn't fixed, so the event is compared
  // with the returned error. Building it as JSON applies the same escaping.
  EXPECT_EQ(events_.lines().back(),
            util::OrderedJson({{"modelName", "stall"}, {"error", ended.error()}}).dump().insert(0, "ollama-model-download-error "));
  EXPECT_FALSE(is_downloading("stall"));
  // One request for "flowing" and one for "stall": the refused pull never reached the server.
  EXPECT_EQ(stub.request_count(), 2u);
}

TEST_F(OllamaPullTest, DeleteSendsTheNameAndReportsTheServersAnswer) {
  StubReply reply{200, ""};
  HttpStub stub([&](const StubRequest&) { return reply; });
  ASSERT_TRUE(delete_ollama_model("llama3:8b", stub.base_url()));
  const auto request = stub.requests().at(0);
  EXPECT_EQ(request.method, "DELETE");
  EXPECT_EQ(request.target, "/api/delete");
  EXPECT_EQ(request.body, R"({"name":"llama3:8b"})");

  reply = StubReply{404, R"({"error":"model 'nope' not found"})"};
  // The server's body goes into the error as it came, JSON included; its `error` field is not
  // picked out.
  EXPECT_EQ(delete_ollama_model("nope", stub.base_url()).error(),
            R"(Failed to delete model (HTTP 404 Not Found): {"error":"model 'nope' not found"})");
  EXPECT_EQ(delete_ollama_model("m", closed_).error(),
            "Cannot connect to " + closed_ + ". Please check if the Ollama server is running.");
  // The answer is held for 5 s against a limit of 200 ms. Running out of time has its own text
  // with the model's name, apart from the one for a failed connection.
  reply = StubReply{200, "", "application/json", 5s};
  EXPECT_EQ(delete_ollama_model("slow", stub.base_url(), {.delete_timeout = 200ms}).error(),
            "Delete request timed out for model: slow");
}

}  // namespace
}  // namespace corvane::llm::ollama
