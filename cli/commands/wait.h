// The one-shot event wait that recording wait, summary wait and jobs wait share: GET a server-sent event route,
// read the whole body (the gateway closes the stream after its one terminal event), take the first complete
// event and turn it into output and an exit code: "timeout" 2, "access_ended" 4, the caller's failure event (jobs
// wait: "job.failed") 1, so that `jobs wait J && …` goes on only after success, every other event 0.
//
// The request deadline is the wait timeout plus 5 seconds, not the global --timeout. Failures: the doctor's
// two-line hint for a gateway that is off or refuses (exit 3 or 4), else the ClientError's text and exit code; a
// body without any event "the wait ended without an event", exit 1. Blocking, on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "client/client.h"
#include "commands/client_context.h"
#include "output/output.h"

namespace corvane::cli::commands::wait {

// The first complete event of a wait stream.
struct Frame {
  std::string event;  // the last "event:" line's value, trimmed; may be empty
  std::string data;   // the trimmed "data:" values joined with "\n"; empty without data lines

  bool operator==(const Frame&) const = default;
};

// Lines end at "\n" (trailing "\r"s dropped); an empty line completes an event that has a name and discards data
// gathered without one (keep-alive comments, stray data); comments, "id:", "retry:" and other fields are
// ignored; a name still open at the end of the body completes with the data so far. Nothing without a name.
std::optional<Frame> parse_frame(std::string_view body);

// How the body is fetched: `client::get_text`, or a stand-in in tests.
using Fetch = std::function<client::Result<std::string>(const std::string& url, const client::Token& token,
                                                        std::chrono::milliseconds timeout)>;

// The request deadline of a wait of `timeout` seconds.
std::chrono::milliseconds deadline(std::uint64_t timeout);

// `path` is the route with its query; `timeout` the wait timeout in seconds that the path asks the gateway for;
// `failure_event`, when not empty, the event that reports the awaited work as failed.
int run(const ClientContext& context, const output::OutputFlags& flags, const std::string& path, std::uint64_t timeout,
        const Fetch& fetch = client::get_text, std::string_view failure_event = {});

}  // namespace corvane::cli::commands::wait
