/*
 * Checks in-process how a wait reads the event in a response body and what it asks the HTTP client
 * for. The recording, summary and job waits take their fetch as a parameter, so a recorder
 * replaces the network, notes each URL and timeout and answers with a timeout event. The waits
 * turn that event into exit code 2.
 */
#include <gtest/gtest.h>

#include "commands/jobs.h"
#include "commands/recording.h"
#include "commands/summary_wait.h"
#include "commands/wait.h"

namespace corvane::cli::commands {
namespace {

using namespace std::chrono_literals;
using wait::Frame;

TEST(CliWait, TheFirstNamedEventOfTheBodyIsTheFrame) {
  struct Case {
    std::string body;
    std::optional<Frame> frame;
  };
  // Values are trimmed and data lines joined by a newline: "data: 1" and "data:  2 " give "1\n2",
  // and event b after the blank line is not read.
  const std::vector<Case> cases = {
      {":\n\nevent: timeout\ndata: {}\n\n", Frame{"timeout", "{}"}},
      {"event: a\ndata: 1\ndata:  2 \n\nevent: b\ndata: 3\n\n", Frame{"a", "1\n2"}},
      {"event: a\r\ndata:{\"x\":1}\r\r\n\r\n", Frame{"a", "{\"x\":1}"}},
      {"event: job.completed", Frame{"job.completed", ""}},
      {"event: old\nevent:  new \ndata: d", Frame{"new", "d"}},  // the last name wins, the open event completes
      {"event:\n\n", Frame{"", ""}},                             // an empty name is still a name
      {"data: stray\n\nevent: e\n\n", Frame{"e", ""}},            // data before a blank line without a name is dropped
      {"id: 7\nretry: 10\n: comment\nevents: no\nevent: e\ndata: x\n\n", Frame{"e", "x"}},
      {"data: {}\n\ndata: x\n", std::nullopt},
      {"", std::nullopt},
      {"eventx\ndata\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(wait::parse_frame(c.body), c.frame) << c.body;
}

// Records what a wait asked the client for, and answers a timeout event.
struct FetchRecord {
  std::vector<std::pair<std::string, std::chrono::milliseconds>> calls;
  // The returned function holds this, so the record must outlive it.
  wait::Fetch fetch() {
    return [this](const std::string& url, const client::Token&, std::chrono::milliseconds timeout) {
      calls.emplace_back(url, timeout);
      return client::Result<std::string>("event: timeout\ndata: {}\n\n");
    };
  }
};

TEST(CliWait, EachWaitAsksForItsTimeoutAndAllowsFiveSecondsMore) {
  const ClientContext context{"http://127.0.0.1:1", "t", 10};
  const output::OutputFlags quiet{false, true};
  FetchRecord record;
  EXPECT_EQ(recording::wait(context, quiet, "started", 0, record.fetch()), 2);
  // The 300 seconds asked for are capped at 60 in the URL, and the client's limit follows the
  // capped value: 60 + 5 = 65.
  EXPECT_EQ(summary_wait::wait(context, quiet, "m1", "op 1", 300, record.fetch()), 2);
  EXPECT_EQ(summary_wait::wait(context, quiet, "m1", "op", 10, record.fetch()), 2);
  // The slash in the id is escaped, so it stays one path segment.
  EXPECT_EQ(jobs::wait(context, quiet, "j/1", 42, record.fetch()), 2);
  ASSERT_EQ(record.calls.size(), 4u);
  EXPECT_EQ(record.calls[0].first, "http://127.0.0.1:1/v1/recording/wait?until=started&timeout=0");
  EXPECT_EQ(record.calls[0].second, 5s);
  EXPECT_EQ(record.calls[1].first, "http://127.0.0.1:1/v1/meetings/m1/summary/operations/op%201/wait?timeout_ms=60000");
  EXPECT_EQ(record.calls[1].second, 65s);
  EXPECT_EQ(record.calls[2].first, "http://127.0.0.1:1/v1/meetings/m1/summary/operations/op/wait?timeout_ms=10000");
  EXPECT_EQ(record.calls[2].second, 15s);
  EXPECT_EQ(record.calls[3].first, "http://127.0.0.1:1/v1/jobs/j%2F1/wait?timeout=42");
  EXPECT_EQ(record.calls[3].second, 47s);
  // Adding five seconds here would overflow, so the deadline saturates at the largest value.
  EXPECT_EQ(wait::deadline(UINT64_MAX), std::chrono::milliseconds::max());
}

}  // namespace
}  // namespace corvane::cli::commands
