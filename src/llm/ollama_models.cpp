/*
 * Lists the models of an Ollama server, first over HTTP and, for the default server only, through
 * the `ollama` program. `http_route` runs the attempts against one deadline and hands each outcome
 * to `classify`, which sorts it into an error kind or a parsed list. A `RouteFailure` keeps the
 * end of the time limit apart from other failures, because `get_ollama_models` tries the program
 * after the latter but not after the former. Both routes produce the same `OllamaModel` rows, and
 * errors leave as display texts.
 */
#include "llm/ollama_models.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <expected>
#include <utility>

#include "llm/ollama_server.h"
#include "net/http_client.h"
#include "util/json_fields.h"
#include "util/log.h"
#include "util/process.h"
#include "util/program_launch.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::llm::ollama {
namespace {

constexpr std::string_view kLogTarget = "corvane::llm::ollama_models";
// Retries after the first attempt: the loop runs for attempts 0, 1 and 2, so up to three requests
// are sent.
constexpr int RETRIES = 2;

using Clock = std::chrono::steady_clock;
using Models = std::vector<OllamaModel>;

// The HTTP route's failure: its display text, or the end of the call's time limit.
struct RouteFailure {
  // When set, `text` is empty and the callers put `timeout_text()` in its place.
  bool timed_out = false;
  std::string text;
};

OllamaError network(std::string detail) { return {OllamaError::Kind::Network, std::move(detail)}; }

// One attempt's outcome, as the route reports it.
std::expected<Models, OllamaError> classify(const net::HttpOutcome& sent, const std::string& address) {
  // The stage reached decides the kind: no headers is Network, a status outside 200 to 299 is
  // Server, and a good status with a broken or unreadable body is Parse.
  if (!sent && !sent.error().after_headers) {
    const auto& error = sent.error();
    if (error.is_timeout()) return std::unexpected(network("Connection timed out"));
    if (error.is_connect()) {
      return std::unexpected(network(fmt::format("Cannot connect to {}. Please check if the server is running.", address)));
    }
    return std::unexpected(network(error.message));
  }
  // Holds just the status, so that `status_line()` can render it also when the body failed and
  // there is no response object.
  net::HttpResponse head;
  head.status = sent ? sent->status : sent.error().status;
  if (head.status < 200 || head.status > 299) {
    return std::unexpected(
        OllamaError{OllamaError::Kind::Server, fmt::format("HTTP {}: Server returned an error", head.status_line())});
  }
  if (!sent) return std::unexpected(OllamaError{OllamaError::Kind::Parse, sent.error().message});
  auto models = read_tag_list(sent->body);
  if (!models) return std::unexpected(OllamaError{OllamaError::Kind::Parse, models.error()});
  return std::move(*models);
}

// With the default options and a silent server: attempt 1 ends at 3.0 s, the wait at 3.3 s, and
// attempt 2 gets min(3000, 1700) = 1700 ms. It ends at the 5 s limit, so the call reports a
// time-out without a third attempt.
shell::Task<std::expected<Models, RouteFailure>> http_route(shell::Runtime& runtime,
                                                           const std::optional<std::string>& endpoint,
                                                           const ListOptions& options) {
  auto client = ollama_http_client();
  if (!client) co_return std::unexpected(RouteFailure{false, client.error()});
  const std::string address = server_address(endpoint);
  // These lambdas capture by reference; what they refer to lives in the coroutine frame or with
  // the caller, and so survives each `co_await`.
  auto now = [&] { return options.now ? options.now() : Clock::now(); };
  const auto deadline = now() + options.total_limit;
  // The cast drops fractions, so less than one millisecond left counts as none.
  auto remaining = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now()); };
  std::string last_error;
  auto backoff = options.first_backoff;
  for (int attempt = 0; attempt <= RETRIES; ++attempt) {
    const auto left = remaining();
    if (left.count() <= 0) co_return std::unexpected(RouteFailure{true, {}});
    net::HttpRequest request;
    request.url = address + "/api/tags";
    request.total_timeout = std::min(options.attempt_timeout, left);
    auto shared_client = *client;
    // The work owns copies of the client handle and the request, so the blocking thread does not
    // reach into this frame.
    auto work = [shared_client, request] { return shared_client->send(request); };
    net::HttpOutcome sent = co_await runtime.spawn_blocking(std::move(work));
    // An attempt cut short by the call's limit (rather than by its own) ends the call.
    const bool capped = *request.total_timeout < options.attempt_timeout;
    // Once the limit has run out, a failed attempt of whatever cause is reported as the time-out.
    // An answer that did arrive is still classified, even if late.
    if (!sent && (remaining().count() <= 0 || (capped && sent.error().is_timeout()))) {
      co_return std::unexpected(RouteFailure{true, {}});
    }
    auto outcome = classify(sent, address);
    if (outcome) co_return std::move(*outcome);
    last_error = outcome.error().display();
    CZ_DEBUG("Ollama model list attempt {} failed: {}", attempt + 1, last_error);
    // A server that answers "not found" or refuses the address will answer the same again; judged on the answer
    // itself, never on the text (a port such as 34047 holds "404").
    const long status = sent ? sent->status : sent.error().status;
    if (outcome.error().kind == OllamaError::Kind::InvalidEndpoint ||
        (outcome.error().kind == OllamaError::Kind::Server && status == 404)) {
      co_return std::unexpected(RouteFailure{false, last_error});
    }
    // No wait follows the last attempt; control drops to the "Failed after" text, which carries
    // only the last error.
    if (attempt == RETRIES) break;
    // May be zero or negative when the limit has passed; the sleep is then skipped.
    const auto wait = std::min(backoff, remaining());
    if (wait.count() > 0) {
      if (options.sleep) {
        auto sleeping = options.sleep(wait);
        co_await std::move(sleeping);
      } else {
        co_await shell::sleep_for(wait);
      }
    }
    // A shortened wait means that the limit ends before the next attempt could start. With 300 ms
    // due and 120 ms left, the call sleeps 120 ms and reports the time-out.
    if (wait < backoff) co_return std::unexpected(RouteFailure{true, {}});
    backoff *= 2;
  }
  co_return std::unexpected(RouteFailure{false, fmt::format("Failed after {} retries: {}", RETRIES, last_error)});
}

std::string timeout_text() { return OllamaError{OllamaError::Kind::Timeout, {}}.display(); }

// Splits on runs of Unicode white space.
std::vector<std::string> fields_of(std::string_view line) {
  std::vector<std::string> fields;
  std::string current;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t start = pos;
    // Moves `pos` past one whole character, so the bytes from `start` to `pos` are copied
    // unchanged, whatever their number.
    const char32_t cp = util::utf8_next(line, pos);
    if (util::is_unicode_whitespace(cp)) {
      if (!current.empty()) fields.push_back(std::move(current));
      // A moved-from string has an unspecified value; clearing makes it a defined start for the
      // next field.
      current.clear();
    } else {
      current.append(line.substr(start, pos - start));
    }
  }
  if (!current.empty()) fields.push_back(std::move(current));
  return fields;
}

// Takes the half-open range from `from` up to but not including `to`; an empty range gives "".
std::string joined(const std::vector<std::string>& fields, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += fields[i];
  }
  return out;
}

}  // namespace

util::OrderedJson to_json(const OllamaModel& model) {
  util::OrderedJson out = util::OrderedJson::object();
  out["name"] = model.name;
  out["id"] = model.id;
  out["size"] = model.size;
  out["modified"] = model.modified;
  return out;
}

std::string OllamaError::display() const {
  switch (kind) {
    case Kind::Timeout:
      // The 5 is literal text that agrees with the default `total_limit` of 5000 ms; a change of
      // that default has to be made here too.
      return "Request timed out after 5 seconds. Please check if the Ollama server is running.";
    case Kind::Network:
      return fmt::format("Network error: {}. Please check your connection and endpoint URL.", detail);
    case Kind::InvalidEndpoint:
      return fmt::format("Invalid endpoint: {}. Please check the URL format.", detail);
    case Kind::Server:
      return fmt::format("Ollama server error: {}", detail);
    case Kind::NoModels:
      return "No models found on the Ollama server. Please pull models using 'ollama pull <model>'.";
    case Kind::Parse:
      return fmt::format("Failed to parse server response: {}", detail);
  }
  // Reached only if `kind` holds a value outside the enumeration. The switch has no default label,
  // which lets compilers warn when a new kind lacks its text.
  return {};
}

std::string format_size(std::int64_t bytes) {
  constexpr double KB = 1024.0, MB = KB * 1024.0, GB = MB * 1024.0;
  if (bytes < 1024) return fmt::format("{} B", bytes);
  const double b = static_cast<double>(bytes);
  // The unit is picked before rounding: 1536 gives "1.5 KB", while 1048575, one byte short of a
  // megabyte, gives "1024.0 KB".
  if (b < MB) return fmt::format("{:.1f} KB", b / KB);
  if (b < GB) return fmt::format("{:.1f} MB", b / MB);
  // The largest unit, so 2048 GB is shown as "2048.0 GB".
  return fmt::format("{:.1f} GB", b / GB);
}

util::Result<std::vector<OllamaModel>> read_tag_list(std::string_view body) {
  auto document = util::parse_strict(body);
  if (!document) return util::fail(document.error());
  auto list = util::require_field(*document, "models");
  if (!list) return util::fail(list.error());
  if (!(*list)->is_array()) return util::fail(util::invalid_type(**list, "a sequence"));
  Models models;
  // One entry with a missing or mistyped field fails the whole list. An empty array is a success
  // with no models, unlike an empty table in `get_models_via_cli`.
  for (const auto& item : **list) {
    auto name = util::field_string(item, "name");
    if (!name) return util::fail(name.error());
    auto model = util::field_string(item, "model");
    if (!model) return util::fail(model.error());
    auto modified = util::field_string(item, "modified_at");
    if (!modified) return util::fail(modified.error());
    auto size = util::field_i64(item, "size");
    if (!size) return util::fail(size.error());
    // The `id` is the server's `model` text here, whereas `read_cli_table` fills it from the
    // second column.
    models.push_back({std::move(*name), std::move(*model), format_size(*size), std::move(*modified)});
  }
  return models;
}

std::vector<OllamaModel> read_cli_table(std::string_view output) {
  Models models;
  bool header = true;
  while (!output.empty()) {
    const auto end = output.find('\n');
    const std::string_view line = output.substr(0, end);
    // Without a line break `end` is npos: the last line is the whole rest, and the empty view ends
    // the loop.
    output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
    // Drops the first line unseen, whatever it holds.
    if (std::exchange(header, false)) continue;
    const auto fields = fields_of(line);
    if (fields.size() < 4) continue;
    // "phi3:mini  abc123  2.2 GB  2 days ago" gives size "2.2 GB" and modified "2 days ago". A
    // line of exactly four fields gets an empty `modified`.
    models.push_back({fields[0], fields[1], fields[2] + " " + fields[3], joined(fields, 4, fields.size())});
  }
  return models;
}

shell::Task<util::Result<std::vector<OllamaModel>>> get_models_via_http_with_retry(
    shell::Runtime& runtime, const std::optional<std::string>& endpoint, const ListOptions& options) {
  auto pending = http_route(runtime, endpoint, options);
  auto routed = co_await std::move(pending);
  if (routed) co_return std::move(*routed);
  co_return util::fail(routed.error().timed_out ? timeout_text() : routed.error().text);
}

util::Result<std::vector<OllamaModel>> get_models_via_cli() {
  auto program = util::find_program_on_path("ollama");
  if (!program) {
    // The search yields no system error of its own, so the platform's text for a missing file is
    // used.
    return util::fail(network(fmt::format("Ollama CLI not found or not in PATH: {}", std::strerror(ENOENT))).display());
  }
  auto child = util::ChildGuard::spawn({program->string(), "list"},
                                       {.pipe_stdout = true, .inherit_stderr = false, .pipe_stderr = true});
  if (!child) return util::fail(network(fmt::format("Ollama CLI not found or not in PATH: {}", child.error())).display());
  auto output = std::move(*child).wait_with_output();
  if (!output) return util::fail(network(fmt::format("Ollama CLI not found or not in PATH: {}", output.error())).display());
  // A program ended by a signal has no exit code, so `exited()` is asked first.
  if (!output->status.exited() || output->status.code() != 0) {
    return util::fail(
        OllamaError{OllamaError::Kind::Server, fmt::format("Ollama CLI error: {}", util::utf8_lossy(output->stderr_data))}
            .display());
  }
  // The decoded text is a temporary that lasts until the end of this statement; that is enough
  // because the rows own copies of their fields.
  auto models = read_cli_table(util::utf8_lossy(output->stdout_data));
  if (models.empty()) return util::fail(OllamaError{OllamaError::Kind::NoModels, {}}.display());
  return models;
}

shell::Task<util::Result<std::vector<OllamaModel>>> get_ollama_models(shell::Runtime& runtime,
                                                                      const std::optional<std::string>& endpoint,
                                                                      const ListOptions& options) {
  if (endpoint && !endpoint->empty() && !endpoint->starts_with("http://") && !endpoint->starts_with("https://")) {
    co_return util::fail(OllamaError{OllamaError::Kind::InvalidEndpoint, "URL must start with http:// or https://"}.display());
  }
  auto pending = http_route(runtime, endpoint, options);
  auto routed = co_await std::move(pending);
  if (routed) co_return std::move(*routed);
  // A time-out ends the call here, for the default server too; the program is tried only after
  // other failures.
  if (routed.error().timed_out) co_return util::fail(timeout_text());
  const std::string http_error = routed.error().text;
  if (!is_default_endpoint(endpoint)) co_return util::fail(http_error);
  CZ_INFO("Ollama HTTP model list failed, trying the ollama program: {}", util::redact_urls_in_text(http_error));
  auto run = options.run_cli ? options.run_cli : std::function<util::Result<Models>()>(get_models_via_cli);
  auto work = [run]() -> util::Result<Models> {
    // Turns an exception from the run into an ordinary error, so that it too ends in the joined
    // text below.
    try {
      return run();
    } catch (const std::exception& e) {
      return util::fail(e.what());
    }
  };
  auto listed = co_await runtime.spawn_blocking(std::move(work));
  if (listed) co_return std::move(*listed);
  co_return util::fail(fmt::format("{}\n\nAlso tried CLI: {}", http_error, listed.error()));
}

}  // namespace corvane::llm::ollama
