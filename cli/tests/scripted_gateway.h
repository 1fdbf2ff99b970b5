// Test support: the built corvane-zyle run against a loopback gateway stub whose answers are scripted by
// "METHOD target" (anything else answers 200 "{}"), with the token "t" in the environment and its own HOME.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "gateway_stub.h"
#include "program_support.h"

namespace corvane::cli::testing {

class ScriptedGateway {
 public:
  ScriptedGateway()
      : stub_([this](const StubRequest& r) {
          std::lock_guard lock(mutex_);
          auto found = replies_.find(r.method + " " + r.target);
          return found == replies_.end() ? StubReply::json(200, "{}") : found->second;
        }) {}

  void on(const std::string& method_and_target, StubReply reply) {
    std::lock_guard lock(mutex_);
    replies_[method_and_target] = std::move(reply);
  }
  std::vector<StubRequest> requests() const { return stub_.requests(); }
  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : stub_.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  ProgramRun run(std::vector<std::string> args, bool stdin_terminal = false, const std::string& input = "") {
    args.insert(args.begin(), {"--server", stub_.base_url()});
    return home_.run(args, {{"CORVANE_ZYLE_TOKEN", "t"}}, stdin_terminal, input);
  }
  const ProgramHome& home() const { return home_; }

 private:
  ProgramHome home_;
  std::mutex mutex_;
  std::map<std::string, StubReply> replies_;
  GatewayStub stub_;
};

}  // namespace corvane::cli::testing
