// Shared by the Ollama tests: a runtime to await tasks on (the summary tests' fixture), the default server pointed at an address the test
// picks (a closed loopback port unless told otherwise), a closed port, and an event recorder.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "net/provider_utils.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "summary/tests/summary_test_support.h"
#include "util/testing/http_stub.h"

namespace corvane::llm::testing {

// The address of a loopback port that nothing listens on (a stub's, after it stopped).
inline std::string closed_port_url() {
  util::testing::HttpStub gone([](const util::testing::StubRequest&) { return util::testing::StubReply{}; });
  return gone.base_url();
}

// The summary tests' fixture keeps the provider table and gives the runtime with `run`.
class OllamaTest : public summary::testing::SummaryCallTest {
 protected:
  void SetUp() override {
    SummaryCallTest::SetUp();
    closed_ = closed_port_url();
    point_default_at(closed_);
  }

  void point_default_at(const std::string& address) {
    auto hosts = net::provider_hosts();
    hosts.ollama = address;
    ASSERT_TRUE(net::set_provider_hosts(hosts));
  }

  std::string closed_;
};

struct Emitted {
  std::string event;
  util::OrderedJson payload;
};

class RecordingEmitter : public shell::EventEmitter {
 public:
  util::Status emit(std::string_view event, const util::OrderedJson& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
    return util::ok();
  }
  util::Status emit_to(std::string_view, std::string_view event, const util::OrderedJson& payload) override {
    return emit(event, payload);
  }
  std::vector<Emitted> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // "event payload" lines, compact.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.event + " " + e.payload.dump());
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Emitted> events_;
};

}  // namespace corvane::llm::testing
