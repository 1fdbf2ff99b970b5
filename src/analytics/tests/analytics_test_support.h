// Test support of the analytics tests: clocks the tests move by hand, a capture stub that records the JSON body
// of every request, and a headless shell answering the analytics commands with the process-wide slot pointed at
// the stub.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics/commands.h"
#include "analytics/product_notify.h"
#include "shell/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "util/json.h"
#include "util/testing/http_stub.h"
#include "util/testing/temp_dir.h"

namespace corvane::analytics::testing {

// A steady clock and a UTC clock that move only when told.
struct ManualClocks {
  std::shared_ptr<std::atomic<std::int64_t>> elapsed_ns = std::make_shared<std::atomic<std::int64_t>>(0);
  std::chrono::steady_clock::time_point steady_base = std::chrono::steady_clock::now();
  util::TimePoint utc_base = util::now_utc();

  void advance(std::chrono::nanoseconds by) { elapsed_ns->fetch_add(by.count()); }
  MonotonicClock steady() const {
    return [e = elapsed_ns, base = steady_base] { return base + std::chrono::nanoseconds(e->load()); };
  }
  std::function<util::TimePoint()> utc() const {
    return [e = elapsed_ns, base = utc_base] { return base + std::chrono::nanoseconds(e->load()); };
  }
};

// The capture requests' bodies, parsed.
inline std::vector<util::OrderedJson> bodies(const util::testing::HttpStub& stub) {
  std::vector<util::OrderedJson> out;
  for (const auto& request : stub.requests()) {
    auto parsed = util::parse_strict(request.body);
    out.push_back(parsed ? *parsed : util::OrderedJson(request.body));
  }
  return out;
}

// Waits (without asserting any timing) until the stub has seen `count` requests or a generous deadline passed.
inline bool wait_for_requests(const util::testing::HttpStub& stub, std::size_t count,
                              std::chrono::seconds deadline = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (stub.request_count() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The analytics commands on a headless shell; the slot is emptied before and after each test, and init_analytics
// builds clients against `stub` with the manual clocks and a limiter of their own.
class AnalyticsShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_analytics_state();
    configure(analytics_config("phc_testkey", stub_.base_url()));
    auto table = std::make_shared<shell::CommandTable>();
    for (auto& entry : analytics_commands()) ASSERT_TRUE(table->add(std::move(entry)));
    for (auto& entry : product_notify_commands(notify_deps())) ASSERT_TRUE(table->add(std::move(entry)));
    shell::ShellHooks hooks;
    hooks.app_data_dir = [dir = app_data()] { return util::Result<std::filesystem::path>(dir); };
    hooks.invoke_handler = shell::Dispatcher(table).handler();
    std::filesystem::create_directories(app_data());
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
    install_analytics_runtime(&shell_->runtime());
  }

  void TearDown() override {
    install_analytics_runtime(nullptr);
    shell_.reset();
    reset_analytics_state();
    set_analytics_setup({});
  }

  virtual ProductNotifyDeps notify_deps() { return {}; }

  void configure(AnalyticsConfig config, std::chrono::milliseconds best_effort_interval = std::chrono::milliseconds(100)) {
    limiter_ = std::make_shared<Limiter>(clocks_.steady());
    AnalyticsSetup setup;
    setup.config = [config] { return config; };
    setup.client.limiter = limiter_;
    setup.client.utc_now = clocks_.utc();
    setup.best_effort_interval = best_effort_interval;
    set_analytics_setup(std::move(setup));
  }

  std::filesystem::path app_data() const { return tmp_.path() / "app"; }

  // The compact answer, or "error: " and the rejection's text.
  std::string call(const std::string& command, util::OrderedJson args = util::OrderedJson::object()) {
    auto answer = shell_->invoke(command, std::move(args));
    if (answer) return util::to_compact(*answer);
    const auto& error = answer.error();
    return "error: " + (error.is_string() ? error.get<std::string>() : util::to_compact(error));
  }

  // Switched on and identified as "user-1".
  void switch_on() {
    ASSERT_EQ(call("init_analytics"), "null");
    ASSERT_EQ(call("identify_user", {{"userId", "user-1"}}), "null");
  }

  util::testing::TempDir tmp_;
  util::testing::HttpStub stub_{[](const util::testing::StubRequest&) { return util::testing::StubReply{200, "{}"}; }};
  ManualClocks clocks_;
  std::shared_ptr<Limiter> limiter_;
  std::unique_ptr<shell::HeadlessShell> shell_;
};

}  // namespace corvane::analytics::testing
