// Pulling a model through an Ollama server and deleting one from it. A pull streams the server's progress lines
// and reports them to the page as events ("ollama-model-download-progress" when the whole percentage changes,
// then "ollama-model-download-complete" or "ollama-model-download-error"); the command answers when the pull has
// ended. A pull may last as long as the server keeps sending: its limit is 600 s without any data, not a limit
// on the whole exchange. A process-wide set of the model names being pulled refuses a second pull of the same
// model while the first runs; a name leaves it whatever way its pull ends.
//
// Errors are texts: "Model {} is already being downloaded", the failure texts of a request that got no answer
// (time-out, no connection, other), "Failed to pull model (HTTP {status}): {body}", "Ollama error: {}" for a
// failure the server reports inside the stream, "Failed to read stream: {}", and for a delete "Failed to delete
// model (HTTP {status}): {body}". Events are best-effort: a failed emit is logged and changes no result.
//
// Concurrency: pulls of different models run side by side, each blocking its own thread (commands run them on
// the blocking pool); the set's lock is held only to test-and-insert or remove a name. Deletes share nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/shell.h"
#include "util/result.h"

namespace corvane::llm::ollama {

inline constexpr std::string_view DOWNLOAD_PROGRESS_EVENT = "ollama-model-download-progress";
inline constexpr std::string_view DOWNLOAD_COMPLETE_EVENT = "ollama-model-download-complete";
inline constexpr std::string_view DOWNLOAD_ERROR_EVENT = "ollama-model-download-error";

struct PullOptions {
  std::chrono::milliseconds no_data_timeout{600'000};  // a pull that receives nothing for this long fails
  std::chrono::milliseconds delete_timeout{30'000};
};

// Reads the pull's stream: pieces are joined, complete lines parsed as JSON (lines that do not parse are
// skipped). A line whose `completed` and `total` are non-negative integers (total not 0) gives the whole
// percentage (cut toward zero, at most 255), reported when it differs from the last one reported (which starts
// at 0). A line whose `error` is a text ends the reading with that text. Text after the last line break waits
// for the next piece; a line that grows past MAX_PENDING_LINE bytes is skipped up to its line break, so a stream
// without line breaks holds at most that much.
class PullStreamReader {
 public:
  static constexpr std::size_t MAX_PENDING_LINE = 1024 * 1024;
  // The server's error text when a line carried one; the caller stops reading then.
  std::optional<std::string> feed(std::string_view piece, const std::function<void(std::uint8_t)>& on_progress);
  // The bytes of the line that waits for its line break.
  std::size_t pending() const { return buffer_.size(); }

 private:
  std::string buffer_;
  bool skipping_ = false;  // inside a line past the cap
  std::uint8_t last_percent_ = 0;
};

// True while a pull of this model is in progress.
bool is_downloading(const std::string& model);

// Pulls the model (blocking until the pull ends); see the header comment.
util::Status pull_ollama_model(shell::EventEmitter& events, const std::string& model,
                               const std::optional<std::string>& endpoint, const PullOptions& options = {});

// Deletes the model from the server (blocking, 30 s limit).
util::Status delete_ollama_model(const std::string& model, const std::optional<std::string>& endpoint,
                                 const PullOptions& options = {});

}  // namespace corvane::llm::ollama
