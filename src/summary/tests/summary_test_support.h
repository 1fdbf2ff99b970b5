// Shared by the summary tests: a runtime to await the calls on, a client, the provider table pointed at a
// loopback stub for the length of a test, and the chat reply such a stub answers with.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "net/http_client.h"
#include "net/provider_utils.h"
#include "shell/runtime.h"
#include "util/json.h"
#include "util/testing/http_stub.h"

namespace corvane::summary::testing {

// An OpenAI-style chat completion whose one choice says `text` and ended for `finish`.
inline std::string openai_reply(const std::string& text, const std::string& finish = "stop") {
  return util::to_compact(util::OrderedJson{
      {"choices", util::OrderedJson::array({{{"message", {{"content", text}}}, {"finish_reason", finish}}})}});
}

class SummaryCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_hosts_ = net::provider_hosts();
    client_ = net::HttpClient::create().value();
  }
  void TearDown() override { ASSERT_TRUE(net::set_provider_hosts(saved_hosts_).has_value()); }

  void route_providers_to(const util::testing::HttpStub& stub) {
    const std::string base = stub.base_url();
    ASSERT_TRUE(net::set_provider_hosts({base, base, base, base, base}).has_value());
  }

  // Awaits the task made by `make` on the runtime and hands back its result.
  template <class T>
  T run(std::function<shell::Task<T>()> make) {
    std::promise<T> done;
    auto future = done.get_future();
    runtime_.spawn_task([&done, make]() -> shell::Task<void> {
      auto pending = make();
      done.set_value(co_await std::move(pending));
    });
    return future.get();
  }

  shell::Runtime runtime_{2, 2};
  std::shared_ptr<net::HttpClient> client_;
  net::ProviderHosts saved_hosts_;
};

}  // namespace corvane::summary::testing
