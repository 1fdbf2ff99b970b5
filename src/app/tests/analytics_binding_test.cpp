/*
 * Follows usage events from the code that raises them to the HTTP request that leaves the process.
 * SetUp builds a headless shell, points the analytics configuration at a loopback stub, binds the
 * application's reporters and identifies a user; each test then raises one event and polls the
 * stub until a capture of that name shows up. The bindings and the analytics state outlive a
 * fixture, so TearDown unbinds and resets them before the shell goes.
 */
#include "app/analytics_binding.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "analytics/commands.h"
#include "database/app_state.h"
#include "database/database_manager.h"
#include "finalize/analytics_events.h"
#include "shell/headless/headless_shell.h"
#include "util/json.h"
#include "util/testing/http_stub.h"
#include "util/testing/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The application's bindings on a headless shell, with analytics switched on against a loopback stub.
class AnalyticsBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app_data());
    shell::ShellHooks hooks;
    hooks.app_data_dir = [dir = app_data()] { return util::Result<fs::path>(dir); };
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
    // State left by an earlier test in this process is dropped first, and the stub's configuration
    // is in place before init_analytics runs.
    analytics::reset_analytics_state();
    analytics::AnalyticsSetup setup;
    setup.config = [base = stub_.base_url()] { return analytics::analytics_config("phc_key", base); };
    analytics::set_analytics_setup(std::move(setup));
    bind_product_analytics(*shell_);
    analytics::init_analytics();
    analytics::stored_client()->identify("user-1", std::nullopt);
  }
  void TearDown() override {
    unbind_product_analytics();
    analytics::reset_analytics_state();
    analytics::set_analytics_setup({});
    // Null in a test that opened no database. The pool is closed while the temporary folder still
    // exists.
    if (state_) state_->database_manager.pool().close();
    shell_.reset();
  }

  fs::path app_data() const { return tmp_.path() / "app"; }

  // The first capture of `event`, waiting for it (no timing is asserted).
  std::optional<util::OrderedJson> captured(std::string_view event) {
    // Up to 1000 rounds of 10 ms, so about 10 s before giving up; bodies that do not parse as JSON
    // or carry another event name are skipped.
    for (int i = 0; i < 1000; ++i) {
      for (const auto& request : stub_.requests()) {
        auto body = util::parse_strict(request.body);
        if (body && (*body)["event"] == event) return *body;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  util::testing::TempDir tmp_;
  util::testing::HttpStub stub_{[](const util::testing::StubRequest&) { return util::testing::StubReply{200, "{}"}; }};
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<database::AppState> state_;
};

TEST_F(AnalyticsBindingTest, LowerAreasUsageEventsReachTheService) {
  finalize::track_event_best_effort("meeting_finalized", {{"status", "completed"}});
  auto body = captured("meeting_finalized");
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["properties"]["status"], "completed");
}

TEST_F(AnalyticsBindingTest, TheStopsReportReadsTheModelsFromTheDatabase) {
  auto manager = database::DatabaseManager::open((app_data() / "corvane_meetings.sqlite").string(),
                                                 (app_data() / "corvane_meetings.db").string());
  ASSERT_TRUE(manager) << manager.error().text();
  state_ = std::make_shared<database::AppState>(database::AppState{std::move(*manager)});
  shell_->state().manage(state_);
  ASSERT_TRUE(state_->database_manager.pool().execute(
      "INSERT INTO settings (id, provider, model, whisperModel) VALUES ('1', 'ollama', 'llama3', 'base')"));
  audio::session::MeetingEndedMetrics metrics;
  metrics.active_duration_s = 3600.0;
  metrics.provider = "localWhisper";
  // The metrics carry just the duration and the transcription provider; the summary provider and
  // model expected below come from the settings row inserted above.
  meeting_ended_reporter()(*shell_, metrics);
  auto body = captured("meeting_ended");
  ASSERT_TRUE(body);
  const auto& props = (*body)["properties"];
  EXPECT_EQ(props["summary_provider"], "ollama");
  EXPECT_EQ(props["summary_model"], "llama3");
  EXPECT_EQ(props["transcription_provider"], "localWhisper");
  // Properties travel as text: 3600.0 seconds arrives as the string "3600".
  EXPECT_EQ(props["active_duration_seconds"], "3600");
  EXPECT_TRUE(props["transcription_model"].is_string());
}

}  // namespace
}  // namespace corvane::app
