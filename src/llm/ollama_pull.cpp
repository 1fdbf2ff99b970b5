/*
 * Downloads and deletes models on an Ollama server, blocking the calling thread for the whole
 * request. A pull claims the model's name in a process-wide set, then streams the answer through
 * `PullStreamReader`, which turns lines of JSON into progress callbacks or a server error. The
 * callbacks become events; after the transfer the collected state is judged in a fixed order:
 * server error, failure before the headers, status, broken stream, success. The name is released
 * before the closing event is emitted.
 */
#include "llm/ollama_pull.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "llm/ollama_server.h"
#include "util/json.h"
#include "util/log.h"
#include "util/utf8.h"

namespace corvane::llm::ollama {
namespace {

constexpr std::string_view kLogTarget = "corvane::llm::ollama_pull";
// What of an error answer's body is kept for its message.
constexpr std::size_t MAX_ERROR_BODY = 64 * 1024;

// `mutex` guards `names`. Names are compared as given, so "llama3" and "llama3:latest" count as
// two models.
struct DownloadingModels {
  std::mutex mutex;
  std::set<std::string> names;
};

DownloadingModels& downloading() {
  static DownloadingModels models;
  return models;
}

bool start_tracking(const std::string& model) {
  auto& set = downloading();
  std::lock_guard lock(set.mutex);
  // Test and insertion happen under one lock, so of two simultaneous pulls of a name just one gets
  // true.
  return set.names.insert(model).second;
}

void stop_tracking(const std::string& model) {
  auto& set = downloading();
  std::lock_guard lock(set.mutex);
  // Erasing a name that is not in the set does nothing.
  set.names.erase(model);
}

// Removes the name however the pull ends.
struct Tracking {
  // A reference, so the string must outlive this object.
  const std::string& model;
  ~Tracking() { stop_tracking(model); }
};

void emit(shell::EventEmitter& events, std::string_view event, const util::OrderedJson& payload) {
  // A failed emit is logged and goes no further; it does not change the result of the pull.
  if (auto sent = events.emit(event, payload); !sent) CZ_WARN("Failed to emit {} event: {}", event, sent.error());
}

void emit_error(shell::EventEmitter& events, const std::string& model, const std::string& error) {
  util::OrderedJson payload = util::OrderedJson::object();
  payload["modelName"] = model;
  payload["error"] = error;
  emit(events, DOWNLOAD_ERROR_EVENT, payload);
}

// The value of a member that is a non-negative JSON integer.
std::optional<std::uint64_t> count_member(const util::Json& line, const char* key) {
  auto found = line.find(key);
  if (found == line.end()) return std::nullopt;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  // The sign is tested before the unsigned read, since a negative value would otherwise turn into
  // a huge count.
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) return found->get<std::uint64_t>();
  return std::nullopt;
}

}  // namespace

// Pieces may end at any byte. The piece {"completed":1,"to is held back, and when tal":4} and a
// line break follow, 25 is reported. Text is decoded per whole line, so a character split between
// two pieces is joined first.
std::optional<std::string> PullStreamReader::feed(std::string_view piece,
                                                  const std::function<void(std::uint8_t)>& on_progress) {
  if (skipping_) {
    // The rest of a line past the cap: dropped up to its line break.
    const auto end = piece.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    skipping_ = false;
    piece.remove_prefix(end + 1);
  }
  // Only the new text can hold a line break: what the buffer held was scanned already.
  std::size_t from = buffer_.size();
  buffer_.append(piece);
  std::size_t start = 0;
  std::optional<std::string> server_error;
  // `start` marks the first byte not yet consumed, `from` where the search goes on. The step also
  // runs after the line that set the error, so that line is consumed too, while later lines stay
  // unread.
  for (std::size_t end; !server_error && (end = buffer_.find('\n', from)) != std::string::npos;
       start = from = end + 1) {
    const std::string text = util::utf8_lossy(std::string_view(buffer_).substr(start, end - start));
    const std::string_view line = util::utf8_trim(text);
    if (line.empty()) continue;
    const util::Json parsed = util::Json::parse(line, nullptr, false);
    // Parsing without exceptions marks bad input as discarded; such a line, or one that is not an
    // object, is passed over and the stream goes on.
    if (parsed.is_discarded() || !parsed.is_object()) continue;
    const auto completed = count_member(parsed, "completed");
    const auto total = count_member(parsed, "total");
    // The zero test prevents a division by zero.
    if (completed && total && *total != 0) {
      const double percent = static_cast<double>(*completed) / static_cast<double>(*total) * 100.0;
      // Fractions are cut off: 999 of 1000 gives 99. The cap at 255 is needed because converting a
      // larger double to this type is undefined; values from 101 to 255 pass unchanged.
      const auto whole = static_cast<std::uint8_t>(percent >= 255.0 ? 255.0 : percent);
      // Repeats of the same percentage are dropped, but a change in either direction is reported,
      // so progress can fall when a line brings a new total.
      if (whole != last_percent_) {
        last_percent_ = whole;
        on_progress(whole);
      }
    }
    if (auto error = parsed.find("error"); error != parsed.end() && error->is_string()) {
      server_error = error->get<std::string>();
    }
  }
  // Only the unfinished last line remains for the next piece, or the unread lines after an error.
  buffer_.erase(0, start);
  // Measured after the complete lines are gone, so the cap bounds the text carried over between
  // calls. The buffer is empty while skipping, which lets the next kept text start at offset 0.
  if (!server_error && buffer_.size() > MAX_PENDING_LINE) {
    CZ_WARN("Ollama pull stream: a line longer than {} bytes was skipped", MAX_PENDING_LINE);
    buffer_.clear();
    buffer_.shrink_to_fit();
    skipping_ = true;
  }
  return server_error;
}

bool is_downloading(const std::string& model) {
  auto& set = downloading();
  std::lock_guard lock(set.mutex);
  return set.names.contains(model);
}

util::Status pull_ollama_model(shell::EventEmitter& events, const std::string& model,
                               const std::optional<std::string>& endpoint, const PullOptions& options) {
  // Must return before `Tracking` exists: its destructor would otherwise remove the name that the
  // running pull holds.
  if (!start_tracking(model)) {
    CZ_WARN("Model {} is already being downloaded, ignoring duplicate request", model);
    return util::fail(fmt::format("Model {} is already being downloaded", model));
  }
  Tracking tracking{model};
  CZ_INFO("Started download tracking for model: {}", model);
  auto client = ollama_http_client();
  if (!client) return util::fail(fmt::format("Failed to download model: {}", client.error()));

  const std::string address = server_address(endpoint);
  util::OrderedJson body = util::OrderedJson::object();
  body["name"] = model;
  body["stream"] = true;
  auto request = json_request(net::HttpMethod::Post, address, "/api/pull", util::to_compact(body));
  // Sets a limit on silence, not on the whole transfer, so a long download goes on while data
  // keeps coming.
  request.no_data_timeout = options.no_data_timeout;

  long status = 0;
  std::string error_body;
  PullStreamReader reader;
  std::optional<std::string> server_error;
  auto on_progress = [&](std::uint8_t percent) {
    CZ_INFO("Ollama download progress for {}: {}%", model, percent);
    util::OrderedJson payload = util::OrderedJson::object();
    payload["modelName"] = model;
    payload["progress"] = percent;
    emit(events, DOWNLOAD_PROGRESS_EVENT, payload);
  };
  request.on_head = [&](const net::HttpResponse& head) {
    // `body_sink` depends on this value: with the initial 0, the data would be collected as an
    // error body instead of being read as progress.
    status = head.status;
    return true;
  };
  request.body_sink = [&](std::string_view piece) {
    if (status < 200 || status > 299) {
      // Takes what still fits: with 65000 bytes held, at most 536 more. The inner minimum keeps
      // the unsigned subtraction from wrapping.
      error_body.append(piece.substr(0, MAX_ERROR_BODY - std::min(MAX_ERROR_BODY, error_body.size())));
      return true;
    }
    server_error = reader.feed(piece, on_progress);
    return !server_error;
  };
  auto sent = (*client)->send(request);

  // Comes before the checks of `sent`, so the server's own message wins whatever the transfer
  // reports after the sink returned false.
  if (server_error) {
    const std::string message = fmt::format("Ollama error: {}", *server_error);
    // Released before the event, so a listener that reacts by calling `is_downloading` does not
    // find this pull's entry.
    stop_tracking(model);
    emit_error(events, model, message);
    return util::fail(message);
  }
  // No event is emitted on these paths; the caller learns of the failure from the returned status
  // alone.
  if (!sent && !sent.error().after_headers) {
    stop_tracking(model);
    const auto& error = sent.error();
    if (error.is_timeout()) {
      return util::fail(fmt::format(
          "Download timed out. The model may be large, please try using the Ollama CLI: ollama pull {}", model));
    }
    if (error.is_connect()) {
      return util::fail(fmt::format("Cannot connect to {}. Please check if the Ollama server is running.", address));
    }
    return util::fail(fmt::format("Failed to download model: {}", error.message));
  }
  net::HttpResponse head;
  head.status = sent ? sent->status : sent.error().status;
  if (head.status < 200 || head.status > 299) {
    // A body that broke off is replaced by a fixed text, even if part of it was collected.
    const std::string text = sent ? util::utf8_lossy(error_body) : std::string("Unknown error");
    stop_tracking(model);
    emit_error(events, model, fmt::format("HTTP {}: {}", head.status_line(), text));
    return util::fail(fmt::format("Failed to pull model (HTTP {}): {}", head.status_line(), text));
  }
  // The status was good but the body did not arrive whole.
  if (!sent) {
    const std::string message = fmt::format("Failed to read stream: {}", sent.error().message);
    stop_tracking(model);
    emit_error(events, model, message);
    return util::fail(message);
  }
  // Success means a status from 200 to 299, a body read to its end and no error line.
  stop_tracking(model);
  CZ_INFO("Removed {} from downloading set", model);
  util::OrderedJson payload = util::OrderedJson::object();
  payload["modelName"] = model;
  emit(events, DOWNLOAD_COMPLETE_EVENT, payload);
  CZ_INFO("Ollama model {} downloaded successfully", model);
  return util::ok();
}

// Works without the tracking set and without events; the returned status is the whole outcome.
util::Status delete_ollama_model(const std::string& model, const std::optional<std::string>& endpoint,
                                 const PullOptions& options) {
  CZ_INFO("Deleting Ollama model: {}", model);
  auto client = ollama_http_client();
  if (!client) return util::fail(fmt::format("Failed to delete model: {}", client.error()));
  const std::string address = server_address(endpoint);
  util::OrderedJson body = util::OrderedJson::object();
  body["name"] = model;
  auto request = json_request(net::HttpMethod::Delete, address, "/api/delete", util::to_compact(body));
  request.total_timeout = options.delete_timeout;
  auto sent = (*client)->send(request);
  if (!sent && !sent.error().after_headers) {
    const auto& error = sent.error();
    if (error.is_timeout()) return util::fail(fmt::format("Delete request timed out for model: {}", model));
    if (error.is_connect()) {
      return util::fail(fmt::format("Cannot connect to {}. Please check if the Ollama server is running.", address));
    }
    return util::fail(fmt::format("Failed to delete model: {}", error.message));
  }
  net::HttpResponse head;
  head.status = sent ? sent->status : sent.error().status;
  // The status alone decides, so a deletion answered with 200 counts as done even when the rest of
  // the answer was lost.
  if (head.status >= 200 && head.status <= 299) {
    CZ_INFO("Successfully deleted Ollama model: {}", model);
    return util::ok();
  }
  const std::string text = sent ? util::utf8_lossy(sent->body) : std::string("Unknown error");
  return util::fail(fmt::format("Failed to delete model (HTTP {}): {}", head.status_line(), text));
}

}  // namespace corvane::llm::ollama
