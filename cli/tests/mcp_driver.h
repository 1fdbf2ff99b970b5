// Test support: JSON lines over pipes to an MCP server — the built program as a child (`McpChild`) or `mcp::serve`
// on a thread of this process (`InProcessMcp`). Both read the server's messages one line at a time with a deadline.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "gateway_stub.h"
#include "mcp/server.h"
#include "program_support.h"

namespace corvane::cli::testing {

// Lines read from a descriptor with a deadline.
class LineSource {
 public:
  // Borrows the descriptor and never closes it; the owner must keep it open as long as lines are
  // read.
  explicit LineSource(int fd) : fd_(fd) {}
  // Returns a buffered line first, even when no time is left. Gives nullopt at the deadline, at
  // end of stream and on a read error alike. An unfinished line stays in the buffer for the next
  // call and is never returned without its newline.
  std::optional<std::string> next(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      // The cast rounds down, so less than 1 ms counts as none. That keeps zero and negative
      // values from `poll`, where a negative one would wait forever.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{fd_, POLLIN, 0};
      // A timeout and an interrupted call both go round again, and the top of the loop works out
      // the time left.
      if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      // One read may bring half a line or several; the buffer evens this out.
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::optional<nlohmann::json> message(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto line = next(timeout);
    if (!line) return std::nullopt;
    // Throws when the line is not JSON, so stray output on the server's stdout fails the test.
    return nlohmann::json::parse(*line);
  }

 private:
  int fd_;
  std::string buffer_;
};

// `dump()` without an indent escapes line breaks inside strings, so a request is always a single
// line, as the transport needs.
inline std::string request(int id, const std::string& method, const nlohmann::json& params = nlohmann::json::object()) {
  return nlohmann::json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump();
}

class McpChild {
 public:
  McpChild(const ProgramHome& home, std::vector<std::string> args) : err_path_(home.root() / "mcp-stderr.txt") {
    int in[2], out[2];
    // Close-on-exec keeps the parent's ends out of the child. If it inherited in[1], it would hold
    // its own stdin open and never see the end of input. The copies that adddup2 makes on 0 and 1
    // stay open.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    args.insert(args.begin(), CORVANE_CLI_PROGRAM);
    auto argv = spawn_list(args);
    auto env_text = environment_texts(home.environment());
    auto envp = spawn_list(env_text);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Stderr goes to a file, so a server that logs a lot cannot block on a pipe that nobody reads.
    posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    // The child has its own copies by now, so the parent drops its ends. With out[1] still open
    // here, reading would never reach end of stream after the child ended.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) throw std::runtime_error("posix_spawn failed");
    input_ = in[1];
    output_ = out[0];
    lines_.emplace(output_);
  }
  ~McpChild() {
    close_input();
    // After `wait()` has reaped the child, its pid may belong to another process and must not be
    // signalled.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    close_output();
  }

  void send(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      throw std::runtime_error("write to the server failed");
    }
  }
  std::optional<nlohmann::json> message(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return lines_->message(timeout);
  }
  std::optional<std::string> line(std::chrono::milliseconds timeout) { return lines_->next(timeout); }
  // Tells the server that its input has ended. The -1 makes a second call, such as the
  // destructor's, do nothing.
  void close_input() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  // Stops reading the server's messages: its writes fail from then on.
  void close_output() {
    if (output_ >= 0) ::close(output_);
    output_ = -1;
  }
  // The exit code, or -1 when it did not end within the limit.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      // `exited_` stays false here, so the destructor still kills and reaps the child.
      if (std::chrono::steady_clock::now() > give_up) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    exited_ = true;
    // Death by a signal also gives -1, the same as running out of time.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string err() const {
    std::ifstream in(err_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path err_path_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int input_ = -1;
  int output_ = -1;
  std::optional<LineSource> lines_;
};

// The program serving MCP against a loopback gateway whose answers are scripted by "METHOD target" (whoami answers
// `scopes`; anything else 200 "{}"), with a token file and its own HOME.
class ScriptedMcp {
 public:
  explicit ScriptedMcp(std::vector<std::string> flags = {},
                       nlohmann::json scopes = nlohmann::json{"read", "record", "write", "delete"})
      : scopes_(std::move(scopes)), stub_([this](const StubRequest& r) {
          // The handler and `on()` share the replies, and a test may script an answer while the
          // server is running.
          std::lock_guard lock(mutex_);
          if (r.target == "/v1/whoami") return StubReply::json(200, nlohmann::json{{"scopes", scopes_}}.dump());
          auto found = replies_.find(r.method + " " + r.target);
          return found == replies_.end() ? StubReply::json(200, "{}") : found->second;
        }) {
    home_.write_file(home_.root() / "token", "tok");
    std::vector<std::string> args = {"mcp", "--server", stub_.base_url(), "--token-file",
                                     (home_.root() / "token").string()};
    args.insert(args.end(), flags.begin(), flags.end());
    child_ = std::make_unique<McpChild>(home_, args);
    // The handshake comes first, and reading its answer here leaves the pipe empty for the next
    // call.
    call(0, "initialize");
  }

  void on(const std::string& method_and_target, StubReply reply) {
    std::lock_guard lock(mutex_);
    replies_[method_and_target] = std::move(reply);
  }
  // Takes the next line as the answer without comparing ids, so there must be only one request in
  // flight.
  nlohmann::json call(int id, const std::string& method, const nlohmann::json& params = nlohmann::json::object()) {
    child_->send(request(id, method, params));
    auto answer = child_->message();
    if (!answer) throw std::runtime_error("no answer to " + method);
    return *answer;
  }
  // A tool call's result.
  nlohmann::json tool(const std::string& name, const nlohmann::json& arguments = nlohmann::json::object()) {
    // Ids count up from 101, clear of the small ones that tests pass to `call`. If the answer is a
    // JSON-RPC error, there is no `result` and this returns null.
    return call(++next_id_, "tools/call", {{"name", name}, {"arguments", arguments}})["result"];
  }
  // The requests other than the scope probes.
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : stub_.requests()) {
      if (r.target != "/v1/whoami") out.push_back(r.method + " " + r.target);
    }
    return out;
  }
  std::vector<StubRequest> requests() const { return stub_.requests(); }
  // The copy in `url_` gives the returned reference something that lives as long as this object.
  const std::string& base_url() const { return url_ = stub_.base_url(); }

 private:
  // The order of the members matters. The handler uses `scopes_`, `mutex_` and `replies_`, so they
  // are built before `stub_` and destroyed after it. `child_` comes later still, so the server is
  // stopped before its gateway and its home go away.
  ProgramHome home_;
  nlohmann::json scopes_;
  std::mutex mutex_;
  std::map<std::string, StubReply> replies_;
  GatewayStub stub_;
  std::unique_ptr<McpChild> child_;
  int next_id_ = 100;
  mutable std::string url_;
};

}  // namespace corvane::cli::testing
