// llama-helper: runs one GGUF language model for the desktop application, which starts it (through "nice") with
// pipes on its standard input and output and speaks newline-delimited JSON with it, one compact object a line:
//
//   {"type":"generate","prompt":…,"max_tokens":…,"context_size":…,"model_path":…,"temperature":…,"top_k":…,
//    "top_p":…,"presence_penalty":…,"repeat_penalty":…,"penalty_last_n":…,"stop_tokens":[…]}
//       → {"type":"response","text":…,"error":null} or {"type":"error","message":…}
//   {"type":"ping"} → {"type":"pong"} at once;  {"type":"shutdown"} or the end of input → exit.
//
// The model file is loaded once, by the first "generate" (all requests of one process name the same file); the
// context is made for the request's context size, and the prompt is tokenised with its special tokens parsed.
// Decoding samples with the request's values (greedy at temperature 0) and stops at an end-of-generation token,
// at a stop text (which is left out of the reply) or after max_tokens. Standard output carries protocol lines
// only; everything else (llama.cpp's own log included) goes to standard error.
#include <ggml.h>
#include <llama.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

void log_line(const std::string& text) { std::fprintf(stderr, "llama-helper: %s\n", text.c_str()); }

// llama.cpp's own messages: warnings and errors only, on standard error.
void forward_llama_log(ggml_log_level level, const char* text, void*) {
  if (level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

void reply(const Json& message) {
  // A piece cut inside a UTF-8 sequence (at max_tokens) must not break the line: invalid bytes become U+FFFD.
  std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void reply_error(const std::string& message) { reply(Json{{"type", "error"}, {"message", message}}); }

struct Request {
  std::string prompt;
  std::optional<std::int64_t> max_tokens;
  std::optional<std::uint32_t> context_size;
  std::string model_path;
  std::optional<float> temperature, top_p, presence_penalty, repeat_penalty;
  std::optional<std::int32_t> top_k, penalty_last_n;
  std::vector<std::string> stop_tokens;
};

template <class T>
std::optional<T> number(const Json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || it->is_null() || !it->is_number()) return std::nullopt;
  return it->get<T>();
}

std::optional<std::string> parse_request(const Json& message, Request& request) {
  auto prompt = message.find("prompt");
  auto path = message.find("model_path");
  if (prompt == message.end() || !prompt->is_string()) return "generate needs a text `prompt`";
  if (path == message.end() || !path->is_string()) return "generate needs a text `model_path`";
  request.prompt = prompt->get<std::string>();
  request.model_path = path->get<std::string>();
  request.max_tokens = number<std::int64_t>(message, "max_tokens");
  request.context_size = number<std::uint32_t>(message, "context_size");
  request.temperature = number<float>(message, "temperature");
  request.top_k = number<std::int32_t>(message, "top_k");
  request.top_p = number<float>(message, "top_p");
  request.presence_penalty = number<float>(message, "presence_penalty");
  request.repeat_penalty = number<float>(message, "repeat_penalty");
  request.penalty_last_n = number<std::int32_t>(message, "penalty_last_n");
  if (auto stops = message.find("stop_tokens"); stops != message.end() && stops->is_array()) {
    for (const auto& stop : *stops) {
      if (stop.is_string() && !stop.get<std::string>().empty()) request.stop_tokens.push_back(stop.get<std::string>());
    }
  }
  return std::nullopt;
}

class Engine {
 public:
  ~Engine() {
    if (context_) llama_free(context_);
    if (model_) llama_model_free(model_);
  }

  // The generated text, or the reason none could be made.
  std::pair<std::optional<std::string>, std::string> generate(const Request& request) {
    if (auto failed = load(request)) return {std::nullopt, *failed};
    const llama_vocab* vocab = llama_model_get_vocab(model_);
    const int n_ctx = static_cast<int>(llama_n_ctx(context_));

    std::vector<llama_token> tokens(request.prompt.size() + 16);
    int n = llama_tokenize(vocab, request.prompt.data(), static_cast<int>(request.prompt.size()), tokens.data(),
                           static_cast<int>(tokens.size()), true, true);
    if (n < 0) {
      tokens.resize(static_cast<std::size_t>(-n));
      n = llama_tokenize(vocab, request.prompt.data(), static_cast<int>(request.prompt.size()), tokens.data(),
                         static_cast<int>(tokens.size()), true, true);
    }
    if (n <= 0) return {std::nullopt, "The prompt could not be tokenized"};
    tokens.resize(static_cast<std::size_t>(n));
    if (n >= n_ctx) {
      return {std::nullopt, "Prompt is too long: " + std::to_string(n) + " tokens, the context holds " +
                                std::to_string(n_ctx)};
    }

    llama_memory_clear(llama_get_memory(context_), true);
    const auto started = std::chrono::steady_clock::now();
    const int n_batch = static_cast<int>(llama_n_batch(context_));
    for (int at = 0; at < n; at += n_batch) {
      llama_batch batch = llama_batch_get_one(tokens.data() + at, std::min(n_batch, n - at));
      if (llama_decode(context_, batch) != 0) return {std::nullopt, "Decoding the prompt failed"};
    }
    const auto prompt_done = std::chrono::steady_clock::now();

    llama_sampler* sampler = make_sampler(request, vocab);
    std::string text;
    int generated = 0;
    const std::int64_t limit = request.max_tokens && *request.max_tokens > 0 ? *request.max_tokens : INT64_MAX;
    std::optional<std::string> failure;
    for (int position = n; generated < limit && position < n_ctx; ++position) {
      llama_token token = llama_sampler_sample(sampler, context_, -1);
      if (llama_vocab_is_eog(vocab, token)) break;
      ++generated;
      char piece[256];
      int length = llama_token_to_piece(vocab, token, piece, sizeof piece, 0, false);
      if (length > 0) text.append(piece, static_cast<std::size_t>(length));
      if (cut_at_stop(text, request.stop_tokens, static_cast<std::size_t>(std::max(length, 0)))) break;
      llama_batch next = llama_batch_get_one(&token, 1);
      if (llama_decode(context_, next) != 0) {
        failure = "Decoding failed after " + std::to_string(generated) + " tokens";
        break;
      }
    }
    llama_sampler_free(sampler);
    const auto done = std::chrono::steady_clock::now();
    using ms = std::chrono::duration<double, std::milli>;
    log_line("prompt " + std::to_string(n) + " tokens in " + std::to_string(ms(prompt_done - started).count()) +
             " ms; generated " + std::to_string(generated) + " tokens in " +
             std::to_string(ms(done - prompt_done).count()) + " ms; decode " +
             std::to_string(ms(done - started).count()) + " ms");
    if (failure) return {std::nullopt, *failure};
    return {text, {}};
  }

 private:
  // The model (once) and a context of the requested size; the reason when either cannot be had.
  std::optional<std::string> load(const Request& request) {
    if (model_ && request.model_path != model_path_) {
      return "This helper serves " + model_path_ + "; start another one for " + request.model_path;
    }
    if (!model_) {
      log_line("loading model " + request.model_path);
      llama_model_params params = llama_model_default_params();
      model_ = llama_model_load_from_file(request.model_path.c_str(), params);
      if (!model_) return "Failed to load model: " + request.model_path;
      model_path_ = request.model_path;
    }
    const std::uint32_t wanted = request.context_size.value_or(0);
    if (!context_ || (wanted != 0 && wanted != context_size_)) {
      if (context_) llama_free(context_);
      llama_context_params params = llama_context_default_params();
      params.n_ctx = wanted;  // 0: the model's own
      params.n_batch = wanted != 0 ? std::min<std::uint32_t>(wanted, 2048) : 2048;
      // Threads meet at a barrier after every operation: a small model spends more there than it computes.
      const bool small = llama_model_n_params(model_) < 100'000'000;
      const int threads =
          small ? 1 : static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 1u, 4u));
      params.n_threads = threads;
      params.n_threads_batch = threads;
      context_ = llama_init_from_model(model_, params);
      if (!context_) return "Failed to create a context of " + std::to_string(wanted) + " tokens";
      context_size_ = wanted;
    }
    return std::nullopt;
  }

  static llama_sampler* make_sampler(const Request& request, const llama_vocab* vocab) {
    llama_sampler* chain = llama_sampler_chain_init(llama_sampler_chain_default_params());
    const std::int32_t last_n = request.penalty_last_n.value_or(0);
    const float repeat = request.repeat_penalty.value_or(1.0f);
    const float presence = request.presence_penalty.value_or(0.0f);
    if (last_n != 0 && (repeat != 1.0f || presence != 0.0f)) {
      llama_sampler_chain_add(chain, llama_sampler_init_penalties(llama_vocab_n_tokens(vocab), last_n, repeat, 0.0f,
                                                                  presence));
    }
    const float temperature = request.temperature.value_or(0.0f);
    if (temperature <= 0.0f) {
      llama_sampler_chain_add(chain, llama_sampler_init_greedy());
      return chain;
    }
    if (request.top_k && *request.top_k > 0) llama_sampler_chain_add(chain, llama_sampler_init_top_k(*request.top_k));
    if (request.top_p && *request.top_p < 1.0f) llama_sampler_chain_add(chain, llama_sampler_init_top_p(*request.top_p, 1));
    llama_sampler_chain_add(chain, llama_sampler_init_temp(temperature));
    llama_sampler_chain_add(chain, llama_sampler_init_dist(LLAMA_DEFAULT_SEED));
    return chain;
  }

  // Cuts `text` before the first stop text that the last piece completed; true when one was found.
  static bool cut_at_stop(std::string& text, const std::vector<std::string>& stops, std::size_t piece) {
    std::size_t cut = std::string::npos;
    for (const auto& stop : stops) {
      std::size_t from = text.size() > piece + stop.size() ? text.size() - piece - stop.size() : 0;
      if (auto at = text.find(stop, from); at != std::string::npos) cut = std::min(cut, at);
    }
    if (cut == std::string::npos) return false;
    text.resize(cut);
    return true;
  }

  llama_model* model_ = nullptr;
  std::string model_path_;
  llama_context* context_ = nullptr;
  std::uint32_t context_size_ = 0;
};

}  // namespace

int main() {
  llama_log_set(forward_llama_log, nullptr);
  llama_backend_init();
  log_line("ready");
  int code = 0;
  {
    Engine engine;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      Json message = Json::parse(line, nullptr, false);
      if (message.is_discarded() || !message.is_object() || !message.contains("type") ||
          !message["type"].is_string()) {
        reply_error("Unreadable message");
        continue;
      }
      const std::string type = message["type"].get<std::string>();
      if (type == "ping") {
        reply(Json{{"type", "pong"}});
      } else if (type == "shutdown") {
        log_line("shutdown requested");
        break;
      } else if (type == "generate") {
        Request request;
        if (auto invalid = parse_request(message, request)) {
          reply_error(*invalid);
          continue;
        }
        try {
          auto [text, failure] = engine.generate(request);
          if (text) {
            reply(Json{{"type", "response"}, {"text", *text}, {"error", nullptr}});
          } else {
            reply_error(failure);
          }
        } catch (const std::exception& e) {
          reply_error(std::string("Generation failed: ") + e.what());
        }
      } else {
        reply_error("Unknown message type: " + type);
      }
    }
  }
  llama_backend_free();
  return code;
}
