#include "mcp/server.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>

#include "mcp/calls.h"
#include "mcp/manifest.h"
#include "mcp/progress.h"
#include "mcp/resources.h"
#include "mcp/scopes.h"
#include "mcp/tools.h"
#include "mcp/work_pool.h"

#ifndef CORVANE_CLI_VERSION
#error "CORVANE_CLI_VERSION must be defined by the build"
#endif

namespace corvane::cli::mcp {
namespace {

using nlohmann::json;

constexpr const char* INSTRUCTIONS =
    "Corvane's local MCP server: read and control on-device meeting recordings, transcripts, and summaries via the "
    "local gateway. Meeting ids look like 'meeting-...' and are passed as the 'id' argument. Await long operations "
    "with wait_for_recording and wait_for_job.";

// Whole lines in, split at "\n" (a "\r" before it dropped). A line longer than the cap is skipped to its end
// without being held, and reported as such.
class LineReader {
 public:
  struct Line {
    std::string text;
    bool too_long = false;
  };

  LineReader(int fd, std::size_t max_bytes) : fd_(fd), max_bytes_(max_bytes) {}
  std::optional<Line> next() {
    bool skipping = false;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        Line line{buffer_.substr(0, end), skipping};
        buffer_.erase(0, end + 1);
        if (skipping) line.text.clear();
        if (!line.text.empty() && line.text.back() == '\r') line.text.pop_back();
        if (!skipping && line.text.size() > max_bytes_) line = Line{{}, true};
        return line;
      }
      if (buffer_.size() > max_bytes_) {
        skipping = true;
        buffer_.clear();
      }
      char chunk[65536];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (skipping) {
          buffer_.clear();
          return Line{{}, true};
        }
        if (buffer_.empty()) return std::nullopt;
        return Line{std::exchange(buffer_, {}), false};
      }
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::size_t max_bytes_;
  std::string buffer_;
};

// One lock over the output: a message is one whole line.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  // Nothing on success, else the system's description.
  std::optional<std::string> write(const json& message) {
    std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
    line += '\n';
    std::lock_guard lock(mutex_);
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::string(std::strerror(errno));
      done += static_cast<std::size_t>(n);
    }
    return std::nullopt;
  }

 private:
  int fd_;
  std::mutex mutex_;
};

// Diagnostics from several threads, one whole text at a time.
class Diagnostics {
 public:
  explicit Diagnostics(std::ostream& out) : out_(out) {}
  void write(const std::string& text) {
    std::lock_guard lock(mutex_);
    out_ << text << std::flush;
  }

 private:
  std::ostream& out_;
  std::mutex mutex_;
};

json error_object(int code, const std::string& message) { return {{"code", code}, {"message", message}}; }

json response(const json& id, json result) { return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}}; }
json error_response(const json& id, int code, const std::string& message) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"error", error_object(code, message)}};
}

bool valid_id(const json& id) { return id.is_string() || id.is_number_integer() || id.is_number_unsigned() || id.is_null(); }

// The state the loop, the workers and the re-probe share; it outlives `serve` while a re-probe runs.
struct Session {
  Session(const ServerOptions& options, int out_fd, std::ostream& err, ScopeState initial)
      : options(options),
        writer(out_fd),
        diagnostics(err),
        scopes(std::move(initial)),
        progress(options.progress_interval, [this](const json& message) { writer.write(message); }),
        pool(options.max_workers, options.max_queued) {}

  const ServerOptions options;
  LineWriter writer;
  Diagnostics diagnostics;
  SharedScopes scopes;
  ProgressTicker progress;
  WorkPool pool;

  std::mutex stop_mutex;
  std::condition_variable stop_signal;
  bool stopping = false;  // under stop_mutex
  bool probing = false;   // under stop_mutex: the re-probe is asking the gateway
};

json initialize_answer(const json& id, const json& params) {
  return response(id, initialize_result(negotiate_protocol_version(params.value("protocolVersion", json()))));
}

// The catalogue; a malformed embedded document throws (a build defect, answered as a worker failure).
json tools_list(Session& session) {
  auto operations = manifest::operations();
  if (!operations) throw std::runtime_error(operations.error());
  const auto snapshot = session.scopes.snapshot();
  const std::vector<manifest::Scope> held =
      snapshot.unknown ? std::vector<manifest::Scope>{manifest::Scope::Read} : snapshot.scopes;
  std::ostringstream warnings;
  auto tools = tools::advertised_tools(*operations, held, session.options.read_only, warnings);
  if (!warnings.str().empty()) session.diagnostics.write(warnings.str());
  if (!session.options.allow_webhooks) tools = tools::gate_webhook_tools(std::move(tools));
  return {{"tools", tools}};
}

CallContext call_context(const ServerOptions& options) {
  return {options.server, options.token, options.timeout, options.read_only, options.allow_webhooks};
}

// One request after `initialize`: the answer message. May throw: the caller turns that into a worker failure.
json answer(Session& session, const std::string& method, const json& id, const json& params) {
  if (method == "ping") return response(id, json::object());
  if (method == "initialize") return initialize_answer(id, params);
  if (method == "tools/list") return response(id, tools_list(session));
  if (method == "tools/call") {
    if (params.contains("task")) return error_response(id, -32603, "Task processing not implemented");
    const auto name = params.find("name");
    if (name == params.end() || !name->is_string()) return error_response(id, -32602, "tools/call needs a tool name");
    const json arguments = params.value("arguments", json::object());
    return response(id, call_tool(call_context(session.options), session.scopes.snapshot(), name->get<std::string>(),
                                  arguments));
  }
  if (method == "resources/list") return response(id, resources::resource_list());
  if (method == "resources/templates/list") return response(id, resources::resource_templates());
  if (method == "resources/read") {
    const auto uri = params.find("uri");
    if (uri == params.end() || !uri->is_string()) return error_response(id, -32602, "resources/read needs a uri");
    auto read = read_resource(call_context(session.options), uri->get<std::string>());
    if (auto* failed = std::get_if<RpcError>(&read)) return error_response(id, failed->code, failed->message);
    return response(id, std::get<json>(std::move(read)));
  }
  if (method == "prompts/list") return response(id, prompts::prompts());
  if (method == "prompts/get") {
    const auto name = params.find("name");
    std::string error = "prompts/get needs a prompt name";
    std::optional<json> rendered;
    if (name != params.end() && name->is_string()) {
      rendered = prompts::render(name->get<std::string>(), params.value("arguments", json()), error);
    }
    if (!rendered) return error_response(id, -32602, error);
    return response(id, std::move(*rendered));
  }
  if (method == "completion/complete") return response(id, {{"completion", {{"values", json::array()}}}});
  // Subscriptions, logging, tasks and anything else.
  return error_response(id, -32601, method);
}

void reprobe(const std::shared_ptr<Session>& session) {
  for (;;) {
    {
      std::unique_lock lock(session->stop_mutex);
      if (session->stop_signal.wait_for(lock, session->options.reprobe_interval, [&] { return session->stopping; })) {
        break;
      }
      // Marked under the same lock as the stop decision: the server never ends believing nothing runs while a
      // probe is about to call the gateway.
      session->probing = true;
    }
    std::ostringstream warning;
    auto state = fetch_scopes(session->options.server, session->options.token, session->options.timeout, warning);
    {
      std::lock_guard lock(session->stop_mutex);
      session->probing = false;
    }
    if (!warning.str().empty()) session->diagnostics.write(warning.str());
    if (!session->scopes.publish(std::move(state))) continue;
    {
      std::lock_guard lock(session->stop_mutex);
      if (session->stopping) break;
    }
    if (auto failure = session->writer.write({{"jsonrpc", "2.0"}, {"method", "notifications/tools/list_changed"}})) {
      session->diagnostics.write("mcp: could not tell the client its tool list changed: " + *failure + "\n");
      break;
    }
  }
}

// Requests whose answer needs the gateway; they run on the pool.
bool calls_gateway(const std::string& method) { return method == "tools/call" || method == "resources/read"; }

json answer_or_failure(Session& session, const std::string& method, const json& id, const json& params) {
  try {
    return answer(session, method, id, params);
  } catch (const std::exception& e) {
    return error_response(id, -32603, std::string("task join error: ") + e.what());
  }
}

// True when the reading end of `fd` is gone (a pipe or socket whose peer closed).
bool output_gone(int fd) {
  pollfd pfd{fd, 0, 0};
  return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

}  // namespace

std::string negotiate_protocol_version(const json& requested) {
  if (requested.is_string()) {
    for (const auto version : PROTOCOL_VERSIONS) {
      if (requested.get_ref<const std::string&>() == version) return std::string(version);
    }
  }
  return std::string(PROTOCOL_VERSIONS[0]);
}

json initialize_result(std::string_view protocol_version) {
  return {{"protocolVersion", protocol_version},
          {"capabilities", {{"prompts", json::object()}, {"resources", json::object()}, {"tools", {{"listChanged", true}}}}},
          {"serverInfo", {{"name", "corvane-zyle"}, {"version", CORVANE_CLI_VERSION}}},
          {"instructions", INSTRUCTIONS}};
}

ServeOutcome serve(int in_fd, int out_fd, const ServerOptions& options, std::ostream& err) {
  std::ostringstream warning;
  auto initial = fetch_scopes(options.server, options.token, options.timeout, warning);
  auto session = std::make_shared<Session>(options, out_fd, err, std::move(initial));
  if (!warning.str().empty()) session->diagnostics.write(warning.str());

  LineReader reader(in_fd, options.max_line_bytes);
  bool initialized = false;
  std::thread reprobe_thread;
  while (auto line = reader.next()) {
    if (line->too_long) {
      session->writer.write(error_response(nullptr, -32600, "Invalid Request: message longer than " +
                                                                std::to_string(options.max_line_bytes) + " bytes"));
      continue;
    }
    if (line->text.find_first_not_of(" \t\r") == std::string::npos) continue;
    json message;
    try {
      message = json::parse(line->text);
    } catch (const json::exception&) {
      session->writer.write(error_response(nullptr, -32700, "Parse error"));
      continue;
    }
    const json id = message.is_object() && message.contains("id") ? message["id"] : json(nullptr);
    const bool valid = message.is_object() && message.value("jsonrpc", json()) == "2.0" && message.contains("method") &&
                       message["method"].is_string() && valid_id(id);
    if (!valid) {
      session->writer.write(error_response(valid_id(id) ? id : json(nullptr), -32600, "Invalid Request"));
      continue;
    }
    const std::string method = message["method"].get<std::string>();
    if (!message.contains("id")) continue;  // a notification: nothing to answer
    const json params = message.contains("params") && message["params"].is_object() ? message["params"] : json::object();

    if (!initialized) {
      if (method == "ping") {
        session->writer.write(response(id, json::object()));
      } else if (method == "initialize") {
        session->writer.write(initialize_answer(id, params));
        initialized = true;
        try {
          reprobe_thread = std::thread([session] { reprobe(session); });
        } catch (const std::system_error& e) {
          session->diagnostics.write(std::string("mcp: scopes will not be probed again: ") + e.what() + "\n");
        }
      } else {
        session->writer.write(error_response(id, -32600, "server not initialized"));
      }
      continue;
    }
    if (!calls_gateway(method)) {
      session->writer.write(answer_or_failure(*session, method, id, params));
      continue;
    }
    // Progress runs from the moment the request is read, also while it waits for a worker, and ends before the
    // answer is written.
    auto progress = std::make_shared<ProgressTicker::Guard>(session->progress.track(progress_token_of(params)));
    Session* shared = session.get();
    auto accepted = session->pool.submit([shared, method, id, params, progress]() mutable {
      json reply = answer_or_failure(*shared, method, id, params);
      progress.reset();
      shared->writer.write(reply);
    });
    if (!accepted) {
      progress.reset();
      session->writer.write(error_response(id, -32603, "task join error: " + accepted.error()));
    }
  }
  if (!initialized) {
    session->diagnostics.write("mcp: failed to start server: the input ended before initialize\n");
    return {1, false};
  }
  // Every request already read is answered before the end, unless nobody is left to read the answers.
  while (!session->pool.wait_idle(std::chrono::milliseconds(200))) {
    if (options.on_output_gone && output_gone(out_fd)) options.on_output_gone();
  }
  session->pool.drain();
  bool probing = false;
  {
    std::lock_guard lock(session->stop_mutex);
    session->stopping = true;
    probing = session->probing;
  }
  session->stop_signal.notify_all();
  if (reprobe_thread.joinable()) {
    // A probe in the middle of a gateway call is not awaited: it holds the session, and the caller ends the
    // process without the exit-time clean-up of the libraries the probe uses.
    if (probing) reprobe_thread.detach();
    else reprobe_thread.join();
  }
  return {0, probing};
}

int run(const std::string& server, const std::optional<std::string>& token, std::uint64_t timeout, bool read_only,
        bool allow_webhooks) {
  // A client gone away must show as a failed write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  ServerOptions options{server, token, timeout, read_only, allow_webhooks};
  // Calls still running once the client has closed both ends have nobody to answer: they are abandoned, and must
  // not meet the process's exit-time clean-up of the libraries they use.
  options.on_output_gone = [] {
    std::cerr.flush();
    std::_Exit(0);
  };
  const auto outcome = serve(STDIN_FILENO, STDOUT_FILENO, options, std::cerr);
  if (outcome.work_left) {
    std::cerr.flush();
    std::_Exit(outcome.exit_code);
  }
  return outcome.exit_code;
}

}  // namespace corvane::cli::mcp
