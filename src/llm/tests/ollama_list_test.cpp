/*
 * Checks how the models of an Ollama server are listed: first over HTTP with retries and then, for
 * the default server only, through the `ollama` program. The fixture replaces the pause, the clock
 * and the program run with functions that record their use, so retry timing is checked without
 * waiting. A test sets up the stub's answer, calls list() and compares the models or the full
 * error text, then the requests, pauses and program runs counted. Two tests put real parts back:
 * one uses real time, the other starts a script named `ollama`.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "llm/ollama_models.h"
#include "llm/ollama_server.h"
#include "llm/tests/ollama_support.h"
#include "util/testing/temp_dir.h"

namespace corvane::llm::ollama {
namespace {

using namespace std::chrono_literals;
using util::testing::HttpStub;
using util::testing::StubReply;
using util::testing::StubRequest;
using Models = std::vector<OllamaModel>;
using Listed = util::Result<Models>;

// The second entry has no digest and is still accepted, while an entry without a size is refused
// further down.
constexpr std::string_view TAGS =
    R"({"models":[{"name":"llama3:8b","model":"llama3:8b","modified_at":"2024-05-01T10:00:00Z","size":4661224676,"digest":"x"},
                  {"name":"tiny:latest","model":"tiny:latest","modified_at":"2024-05-02T10:00:00Z","size":1535}]})";

const std::string CONNECT_TEXT_TAIL = ". Please check if the server is running.. Please check your connection and endpoint URL.";

TEST(OllamaFormats, SizesEndpointsAndTables) {
  const std::pair<std::int64_t, std::string_view> sizes[] = {
      {-5, "-5 B"},          {0, "0 B"},          {1023, "1023 B"},          {1024, "1.0 KB"},
      {1535, "1.5 KB"},      {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},   {4661224676, "4.3 GB"},
  };
  // The unit is chosen before rounding. 1048575 is below one MB, so it is divided by 1024 and
  // 1023.999 is then rounded up to "1024.0 KB". A negative size is printed as plain bytes.
  for (auto [bytes, text] : sizes) EXPECT_EQ(format_size(bytes), text) << bytes;

  // Blanks around the address and slashes at its end are ignored, but nothing else is evened out:
  // host letter case, scheme and port have to match. " / " is not the default even though nothing
  // is left after trimming; only an absent or truly empty value counts as not set.
  const std::pair<std::optional<std::string>, bool> endpoints[] = {
      {std::nullopt, true},
      {"", true},
      {"http://localhost:11434", true},
      {"http://127.0.0.1:11434///", true},
      {"  http://localhost:11434/ \t", true},
      {"http://LOCALHOST:11434", false},
      {"https://localhost:11434", false},
      {"http://localhost:11435", false},
      {" / ", false},
  };
  for (const auto& [endpoint, expected] : endpoints) {
    EXPECT_EQ(is_default_endpoint(endpoint), expected) << endpoint.value_or("<none>");
  }

  EXPECT_TRUE(read_cli_table("NAME    ID    SIZE    MODIFIED\n").empty());
  // The size keeps its unit, so "4.7 GB" is one value although it contains a blank. Lines with too
  // few fields are skipped without an error. The last row shows that the modified text may be
  // absent and that a carriage return does not end up in the size.
  EXPECT_EQ(read_cli_table("NAME ID SIZE MODIFIED\n"
                           "mymodel:latest    a1b2c3d4e5f6    4.7 GB    2 days ago\n"
                           "short line only\n"
                           "\n"
                           "bare:1  ffff  12 MB\r\n"),
            (Models{{"mymodel:latest", "a1b2c3d4e5f6", "4.7 GB", "2 days ago"}, {"bare:1", "ffff", "12 MB", ""}}));

  auto read = read_tag_list(TAGS);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(*read, (Models{{"llama3:8b", "llama3:8b", "4.3 GB", "2024-05-01T10:00:00Z"},
                           {"tiny:latest", "tiny:latest", "1.5 KB", "2024-05-02T10:00:00Z"}}));
  EXPECT_TRUE(read_tag_list(R"({"models":[]})").value().empty());
  EXPECT_EQ(read_tag_list(R"({"models":[{"name":"a","model":"a","modified_at":"t"}]})").error(), "missing field `size`");
}

class OllamaListTest : public testing::OllamaTest {
 protected:
  // Runs the coroutine to its end and returns its result, so a test can treat the listing as an
  // ordinary call and check the counters straight afterwards.
  Listed list(std::optional<std::string> endpoint) {
    return run<Listed>([this, endpoint]() -> shell::Task<Listed> {
      auto pending = get_ollama_models(runtime_, endpoint, options_);
      auto listed = co_await std::move(pending);
      co_return listed;
    });
  }

  // Time moves only when the test moves it (the pauses, a stub's answer): a loaded machine's slow attempts never
  // run out the call's limit.
  void advance(std::chrono::milliseconds d) { clock_ms_ += d.count(); }

  // The lambdas capture only `this` and use clock_ms_, sleeps_ and the program fields when they
  // are called, so it does not matter that those are declared below. The sleep returns at once but
  // moves the clock by the requested pause, which keeps the time limit meaningful.
  ListOptions options_{
      .sleep = [this](std::chrono::milliseconds d) -> shell::Task<void> {
        sleeps_.push_back(d);
        advance(d);
        co_return;
      },
      .run_cli = [this]() -> Listed {
        ++cli_runs_;
        return cli_answer_;
      },
      .now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms_.load())); },
  };
  // Atomic because a stub's handler moves it as well as the sleep, while the code under test reads
  // it through `now`.
  std::atomic<std::int64_t> clock_ms_{1'000'000};
  std::vector<std::chrono::milliseconds> sleeps_;
  std::atomic<int> cli_runs_{0};
  Listed cli_answer_ = util::fail(std::string("no CLI here"));
};

TEST_F(OllamaListTest, ServerModelsAreListedInOrder) {
  HttpStub stub([](const StubRequest&) { return StubReply{200, std::string(TAGS)}; });
  auto listed = list(stub.base_url());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_EQ(util::to_compact(to_json((*listed)[1])),
            R"({"name":"tiny:latest","id":"tiny:latest","size":"1.5 KB","modified":"2024-05-02T10:00:00Z"})");
  EXPECT_EQ(stub.requests().at(0).method, "GET");
  EXPECT_EQ(stub.requests().at(0).target, "/api/tags");
}

TEST_F(OllamaListTest, BadSchemeIsRefusedBeforeAnyRequest) {
  // The second address differs from a valid one only by its leading blank. is_default_endpoint
  // ignores such blanks, but the request path does not.
  for (const std::string endpoint : {"ftp://x", " http://localhost:11434", "localhost:11434"}) {
    EXPECT_EQ(list(endpoint).error(), "Invalid endpoint: URL must start with http:// or https://. Please check the URL format.");
  }
  EXPECT_EQ(cli_runs_, 0);
}

TEST_F(OllamaListTest, ClosedPortIsTriedThreeTimesWithGrowingPauses) {
  auto listed = list(closed_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "Failed after 2 retries: Network error: Cannot connect to " + closed_ + CONNECT_TEXT_TAIL);
  // Three attempts have two pauses between them, the second twice as long as the first. There is
  // none after the last attempt, and "2 retries" in the text leaves out the first try.
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{300ms, 600ms}));
  EXPECT_EQ(cli_runs_, 0);  // not the default server
}

TEST_F(OllamaListTest, APortNumberHolding404IsRetriedLikeAnyClosedPort) {
  std::optional<std::uint16_t> port;
  // Each candidate contains the digits 404, and the address is part of the connection error's
  // text. A 404 answer is not retried, so finding it by searching the message would end this case
  // after one attempt.
  for (std::uint16_t candidate : {34047, 40401, 14043, 44045, 24049}) {
    boost::asio::io_context io;
    boost::system::error_code ec;
    boost::asio::ip::tcp::acceptor acceptor(io);
    acceptor.open(boost::asio::ip::tcp::v4(), ec);
    // A successful bind shows that the port is free. The acceptor never listens and is closed at
    // the end of each round, so the port refuses connections by the time list() uses it.
    if (!ec) acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), candidate}, ec);
    if (!ec) {
      port = candidate;
      break;
    }
  }
  if (!port) GTEST_SKIP() << "every candidate port is taken";
  const std::string address = "http://127.0.0.1:" + std::to_string(*port);
  auto listed = list(address);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "Failed after 2 retries: Network error: Cannot connect to " + address + CONNECT_TEXT_TAIL);
  EXPECT_EQ(sleeps_.size(), 2u);
}

// The request count runs on through the test and shows which failures are retried: the 404 takes
// one request, the 500 three more (4), and the body without a size another three (7). The text
// sent with the 404 does not appear in its error.
TEST_F(OllamaListTest, NotFoundAndBadBodiesAreClassified) {
  unsigned status = 404;
  std::string body = "404 page not found";
  HttpStub stub([&](const StubRequest&) { return StubReply{status, body, "text/plain"}; });
  EXPECT_EQ(list(stub.base_url()).error(), "Ollama server error: HTTP 404 Not Found: Server returned an error");
  EXPECT_EQ(stub.request_count(), 1u);
  EXPECT_TRUE(sleeps_.empty());

  status = 500;
  EXPECT_EQ(list(stub.base_url()).error(),
            "Failed after 2 retries: Ollama server error: HTTP 500 Internal Server Error: Server returned an error");
  EXPECT_EQ(stub.request_count(), 4u);

  status = 200;
  body = R"({"models":[{"name":"a","model":"a","modified_at":"t"}]})";
  EXPECT_EQ(list(stub.base_url()).error(), "Failed after 2 retries: Failed to parse server response: missing field `size`");
  EXPECT_EQ(stub.request_count(), 7u);
}

// The first attempt ends at 300 ms, the pause at 600 and the second attempt at 900. The next pause
// of 600 ms would pass the limit of 1000, so there is no third request. The message names 5
// seconds whatever total_limit is set to. Running out of time does not lead to the program, even
// for the default server.
TEST_F(OllamaListTest, ServerThatNeverAnswersRunsOutTheLimitWithoutTheProgram) {
  HttpStub stub([](const StubRequest&) { return StubReply{200, "{}", "application/json", 30s}; });
  point_default_at(stub.base_url());
  options_.attempt_timeout = 300ms;
  options_.total_limit = 1000ms;
  options_.sleep = {};  // real pauses on the real clock: the limit counts them
  options_.now = {};
  auto listed = list(std::nullopt);
  EXPECT_EQ(listed.error(), "Request timed out after 5 seconds. Please check if the Ollama server is running.");
  EXPECT_EQ(cli_runs_, 0);
  EXPECT_EQ(stub.request_count(), 2u);
}

TEST_F(OllamaListTest, SlowAttemptsRunOutTheLimitAndCutThePauseShort) {
  // Each answer takes 3 s: after the first pause the second answer ends past the 5 s limit.
  HttpStub stub([this](const StubRequest&) {
    // The fake clock moves 3 s per answer: 3.0 after the first, 3.3 after the pause and 6.3 after
    // the second. That is past 5 s, so neither another pause nor a third request follows.
    advance(3000ms);
    return StubReply{500, "down", "text/plain"};
  });
  EXPECT_EQ(list(stub.base_url()).error(), "Request timed out after 5 seconds. Please check if the Ollama server is running.");
  EXPECT_EQ(stub.request_count(), 2u);
  EXPECT_EQ(sleeps_, (std::vector<std::chrono::milliseconds>{300ms}));
}

// The default server here is a closed port, so the program is asked once the HTTP attempts have
// failed. When both fail, the HTTP error comes first and the program's error is added to it.
TEST_F(OllamaListTest, DefaultServerFallsBackToTheProgram) {
  cli_answer_ = Models{{"m", "i", "1 GB", ""}};
  auto listed = list(std::nullopt);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, *cli_answer_);
  // An empty endpoint is the default server too (and is used unchanged for the requests).
  ASSERT_TRUE(list(""));
  EXPECT_EQ(cli_runs_, 2);
  cli_answer_ = util::fail(std::string("boom"));
  auto failed = list(std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "Failed after 2 retries: Network error: Cannot connect to " + closed_ + CONNECT_TEXT_TAIL +
                "\n\nAlso tried CLI: boom");
}

// The real program run, with a fake `ollama` on PATH.
TEST_F(OllamaListTest, ProgramTableIsReadFromAFakeOllama) {
  util::testing::TempDir tmp("cz-ollama");
  util::testing::ScopedEnv env;
  // PATH holds nothing but the temporary folder, so an installed `ollama` cannot be picked up. The
  // scripts therefore name /bin/sh in full and use only commands built into the shell.
  env.set("PATH", tmp.path().string());
  const auto script = tmp.path() / "ollama";
  auto write_script = [&](const std::string& body) {
    util::testing::write_file(script, "#!/bin/sh\n" + body);
    // The written file has to be made executable before it can be started by name.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  };
  options_.run_cli = {};

  // The script exits with 3 unless its first argument is `list`, so a wrong subcommand would fail
  // the test.
  write_script(
      "[ \"$1\" = list ] || exit 3\n"
      "printf 'NAME              ID              SIZE      MODIFIED\\n'\n"
      "printf 'mymodel:latest    a1b2c3d4e5f6    4.7 GB    2 days ago\\n'\n");
  auto listed = list(std::nullopt);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(*listed, (Models{{"mymodel:latest", "a1b2c3d4e5f6", "4.7 GB", "2 days ago"}}));

  const std::string http_error = "Failed after 2 retries: Network error: Cannot connect to " + closed_ + CONNECT_TEXT_TAIL;
  // A table with only its heading is a successful run with no models, and the fallback reports
  // that as an error instead of an empty list.
  write_script("printf 'NAME ID SIZE MODIFIED\\n'\n");
  EXPECT_EQ(list(std::nullopt).error(),
            http_error + "\n\nAlso tried CLI: No models found on the Ollama server. Please pull models using 'ollama pull <model>'.");

  // On a non-zero exit the program's error output becomes the message, including its final
  // newline.
  write_script("echo 'server not responding' >&2\nexit 1\n");
  EXPECT_EQ(list(std::nullopt).error(),
            http_error + "\n\nAlso tried CLI: Ollama server error: Ollama CLI error: server not responding\n");

  std::filesystem::remove(script);
  EXPECT_EQ(list(std::nullopt).error(),
            http_error +
                "\n\nAlso tried CLI: Network error: Ollama CLI not found or not in PATH: No such file or directory. "
                "Please check your connection and endpoint URL.");
}

}  // namespace
}  // namespace corvane::llm::ollama
