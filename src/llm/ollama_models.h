// The models installed on an Ollama server, for the settings page. The HTTP route asks "/api/tags" up to three
// times (3 s per attempt, 300 ms then 600 ms between attempts, no retry after an error that names "404" or
// "Invalid endpoint"), all of it inside one 5 s limit. When that fails and the endpoint is the default local
// server, the `ollama` program's "list" table is read instead. Nothing is cached; every call asks again.
//
// Errors are texts: the display texts of `OllamaError`, "Failed after 2 retries: …" after three failed attempts,
// and "{http error}\n\nAlso tried CLI: {cli error}" when both routes failed.
//
// Concurrency: calls share nothing. The attempts of one call are sequential, each on the runtime's blocking
// pool; the program run occupies one blocking thread until the program ends (it has no limit of its own).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/runtime.h"
#include "util/json.h"
#include "util/result.h"

namespace corvane::llm::ollama {

struct OllamaModel {
  std::string name;
  std::string id;
  std::string size;
  std::string modified;
  bool operator==(const OllamaModel&) const = default;
};

util::OrderedJson to_json(const OllamaModel& model);

// The error kinds of the list and their display texts.
struct OllamaError {
  enum class Kind { Timeout, Network, InvalidEndpoint, Server, NoModels, Parse };
  Kind kind;
  std::string detail;  // the carried text (Network, InvalidEndpoint, Server, Parse)

  std::string display() const;
};

// "{b} B" below 1024 (negative values included), else KB, MB or GB (powers of 1024) with one decimal.
std::string format_size(std::int64_t bytes);

// The tag list (`models` of `name`, `model`, `modified_at` texts and a signed 64-bit `size`, all required) mapped
// in the server's order; the error is the reader's description.
util::Result<std::vector<OllamaModel>> read_tag_list(std::string_view body);

// The "ollama list" table: the header line skipped, each further line split on runs of white space, lines of
// fewer than four fields skipped (name, id, size of two fields, modified of the rest). None when no line held
// a model.
std::vector<OllamaModel> read_cli_table(std::string_view output);

struct ListOptions {
  std::chrono::milliseconds total_limit{5000};
  std::chrono::milliseconds attempt_timeout{3000};
  std::chrono::milliseconds first_backoff{300};  // doubled after each further failure
  // Waits between attempts; shell::sleep_for when empty.
  std::function<shell::Task<void>(std::chrono::milliseconds)> sleep;
  // The program's run; `get_models_via_cli` when empty.
  std::function<util::Result<std::vector<OllamaModel>>()> run_cli;
  // The clock that `total_limit` is counted on; std::chrono::steady_clock when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
};

// The HTTP route, within `limit` from its start; the retries as above. A call whose limit ran out answers
// the Timeout kind's text.
shell::Task<util::Result<std::vector<OllamaModel>>> get_models_via_http_with_retry(
    shell::Runtime& runtime, const std::optional<std::string>& endpoint, const ListOptions& options);

// Runs "ollama list" (the program found on PATH) and reads its table. Blocking.
util::Result<std::vector<OllamaModel>> get_models_via_cli();

// The command's road: the scheme check of a given endpoint, the HTTP route, then for the default server the
// program's table. The arguments of these tasks are references that the caller keeps alive until the task ends.
shell::Task<util::Result<std::vector<OllamaModel>>> get_ollama_models(shell::Runtime& runtime,
                                                                      const std::optional<std::string>& endpoint,
                                                                      const ListOptions& options);

}  // namespace corvane::llm::ollama
