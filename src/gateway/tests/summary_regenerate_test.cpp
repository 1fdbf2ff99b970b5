#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <vector>

#include "database/app_state.h"
#include "database/database_manager.h"
#include "gateway/host/summary_regeneration.h"
#include "gateway/routes/summary_regenerate.h"
#include "gateway/tests/meeting_routes_support.h"
#include "gateway/tests/sent_events.h"
#include "summary/commands.h"
#include "summary/summary_service.h"
#include "util/testing/log_capture.h"

namespace corvane::gateway {
namespace {

using summary::SummaryService;
using testing::MeetingRoutesTest;
using util::OrderedJson;
using Cell = std::shared_ptr<std::atomic<std::uint64_t>>;

constexpr std::string_view OUTCOME_EVENT = "automation_summary_run_outcome";

// The outcomes counted while `sent` lived, as "outcome/attempt".
std::vector<std::string> outcomes(testing::SentEvents& sent) {
  std::vector<std::string> out;
  for (const auto& event : sent.sent()) {
    if (event.name == OUTCOME_EVENT) out.push_back(event.properties.at("outcome") + "/" + event.properties.at("attempt"));
  }
  return out;
}

class RegenerateTest : public MeetingRoutesTest {
 protected:
  void SetUp() override {
    MeetingRoutesTest::SetUp();
    writer_ = provision({"write"}).token.raw;
    add_meeting("m1", "Weekly");
    add_segment({.id = "t1", .meeting = "m1", .text = "first", .start = 0.0});
    add_segment({.id = "t2", .meeting = "m1", .text = "second", .start = 5.0});
    deps_->fake_host->regenerate_answer = {};
  }
  void TearDown() override {
    // A job that threw leaves its registration behind, as the summary job would; the next test starts clean.
    for (const auto& id : registrations_) SummaryService::cleanup_cancellation_token("m1", id);
    MeetingRoutesTest::TearDown();
  }

  void set_model_config(const std::string& provider, const std::string& model) {
    exec("INSERT INTO settings (id, provider, model, whisperModel) VALUES ('1', ?, ?, 'base')", {provider, model});
  }
  GatewayResponse send_json(http::verb method, const std::string& target, std::string body) {
    GatewayRequest request = make_request(method, target, std::move(body));
    request.head.set(http::field::content_type, "application/json");
    request.head.set(http::field::authorization, "Bearer " + writer_);
    request.peer = boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 50000);
    return send(std::move(request));
  }
  GatewayResponse regenerate(std::string body, const std::string& id = "m1") {
    return send_json(http::verb::post, "/v1/meetings/" + id + "/summary/regenerate", std::move(body));
  }
  // The first column of the first row ("NULL" for a null, "<none>" without a row).
  std::string stored(const std::string& sql, const std::string& id = "m1") {
    auto rows = texts(sql, {id});
    return rows.empty() ? "<none>" : rows.front();
  }
  std::string row_of(const std::string& id = "m1") {
    return stored(
        "SELECT status || '|' || IFNULL(error, '-') || '|' || regeneration_failed || '|' || IFNULL(result, '-') "
        "FROM summary_processes WHERE meeting_id = ?",
        id);
  }
  void prepare(const std::string& attempt, const std::string& id = "m1") {
    ASSERT_TRUE(summary::prepare_summary_processing(pool_, {id, attempt, "first\nsecond", "openai", "gpt", 40000, 1000}));
  }
  std::vector<std::string> summary_events() {
    std::vector<std::string> out;
    for (const auto& event : shell_->events()) {
      if (event.event.starts_with("summary-")) out.push_back(event.event + " " + util::to_compact(event.payload));
    }
    return out;
  }
  // Registers a run of "m1" as the summary job does; removed again when the test ends.
  std::uint64_t register_run() {
    const auto id = SummaryService::register_cancellation_token("m1").id;
    registrations_.push_back(id);
    return id;
  }

  std::string writer_;
  std::vector<std::uint64_t> registrations_;  // touched only by the test thread
};

TEST_F(RegenerateTest, TheRunTakesTheRequestOrTheStoredChoicesAndTheDefaults) {
  struct Case {
    std::string body;
    bool settings_row;
    // The run handed to the host: provider, model, template, language; empty when refused with 500.
    std::vector<std::string> run;
  };
  const Case cases[] = {
      {"{}", true, {"ollama", "llama3", "daily_standup", "auto-translate"}},
      {R"({"model":"OpenAI","model_name":"x","template_id":"standard_meeting","language":"EN"})", false,
       {"OpenAI", "x", "standard_meeting", "en"}},
      {R"({"model_name":"gemma3:1b","language":""})", true, {"ollama", "gemma3:1b", "daily_standup", "auto-translate"}},
      {R"({"model":"LocalLLama","model_name":"gemma3:4b","language":"ÉTÉ"})", false,
       {"LocalLLama", "gemma3:4b", "daily_standup", "été"}},
      {R"({"model":"openai"})", false, {}},
      {R"({"model_name":"x"})", false, {}},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM settings");
    exec("DELETE FROM summary_processes");
    if (c.settings_row) set_model_config("ollama", "llama3");
    deps_->fake_host->regenerate_runs.clear();
    util::testing::LogCapture logs;
    auto response = regenerate(c.body);
    if (c.run.empty()) {
      EXPECT_EQ(response.message.result(), http::status::internal_server_error) << c.body;
      EXPECT_EQ(error_message(response), "internal error");
      EXPECT_EQ(logs.count_containing("no model configuration found"), 1u) << c.body;
      EXPECT_EQ(row_of(), "<none>");
      EXPECT_TRUE(deps_->fake_host->regenerate_runs.empty());
      continue;
    }
    ASSERT_EQ(response.message.result(), http::status::accepted) << c.body << " " << response.message.body();
    ASSERT_EQ(deps_->fake_host->regenerate_runs.size(), 1u);
    const auto& run = deps_->fake_host->regenerate_runs.front();
    EXPECT_EQ((std::vector<std::string>{run.provider, run.model_name, run.template_id, run.language}), c.run);
    EXPECT_EQ(run.meeting_id, "m1");
    EXPECT_EQ(run.transcript_text, "first\nsecond");
    EXPECT_EQ(run.attempt_token, body_json(response)["operation_id"].get<std::string>());
  }
}

TEST_F(RegenerateTest, RefusalsAnswerBeforeAnythingIsWritten) {
  set_model_config("openai", "gpt");
  add_meeting("blank");
  add_segment({.id = "b1", .meeting = "blank", .text = "  \n\t"});
  add_meeting("importing");
  add_segment({.id = "i1", .meeting = "importing", .text = "words"});
  deps_->live_import_meetings.push_back("importing");
  struct Case {
    std::string meeting;
    std::string body;
    http::status status;
    std::string code;
    std::string message;
    bool counted_failed;
  };
  const Case cases[] = {
      {"m1", R"({"template_id":""})", http::status::unprocessable_entity, "invalid_request",
       "unknown summary template ''", false},
      {"m1", R"({"template_id":"Daily_Standup"})", http::status::unprocessable_entity, "invalid_request",
       "unknown summary template 'Daily_Standup'", false},
      {"m1", R"({"model":"gemini"})", http::status::unprocessable_entity, "invalid_request",
       "unknown summary provider 'gemini'", false},
      {"m1", R"({"model":"builtin-ai","model_name":"x"})", http::status::unprocessable_entity, "invalid_request",
       "unknown summary model 'x'", true},
      {"m1", R"({"model":"LocalLLama","model_name":"x"})", http::status::unprocessable_entity, "invalid_request",
       "unknown summary model 'x'", true},
      {"blank", "{}", http::status::unprocessable_entity, "invalid_request", std::string(NO_TRANSCRIPT_MESSAGE), false},
      {"importing", "{}", http::status::conflict, "conflict",
       "cannot modify a meeting while an import is in progress; retry after it completes", false},
      {"nope", "{}", http::status::not_found, "not_found", "Not found", false},
  };
  for (const auto& c : cases) {
    testing::SentEvents sent;
    auto response = regenerate(c.body, c.meeting);
    EXPECT_EQ(response.message.result(), c.status) << c.body << " " << response.message.body();
    EXPECT_EQ(error_code(response), c.code) << c.body;
    EXPECT_EQ(error_message(response), c.message) << c.body;
    EXPECT_EQ(outcomes(sent), c.counted_failed ? std::vector<std::string>{"failed/1"} : std::vector<std::string>{})
        << c.body;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM summary_processes"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcript_chunks"), 0);
  EXPECT_TRUE(deps_->fake_host->regenerate_runs.empty());
  EXPECT_EQ(deps_->fake_host->tracked_as("import_guard_rejected"),
            (std::vector<std::map<std::string, std::string>>{{{"route", "regenerate_summary"}}}));
}

TEST_F(RegenerateTest, TheReceiptNamesTheOperationThatOwnsThePreparedRow) {
  set_model_config("openai", "gpt");
  add_summary("m1", "completed", R"({"markdown":"old"})");
  testing::SentEvents sent;
  auto first = regenerate("{}");
  auto second = regenerate(R"({"model_name":"gpt-2"})");
  ASSERT_EQ(first.message.result(), http::status::accepted) << first.message.body();
  ASSERT_EQ(second.message.result(), http::status::accepted) << second.message.body();

  const OrderedJson receipt = body_json(second);
  const std::string op = receipt["operation_id"].get<std::string>();
  std::vector<std::string> keys;
  for (const auto& [key, value] : receipt.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"operation_id", "app_instance_id", "meeting_id", "state", "run_id",
                                            "status_url", "wait_url", "process_id"}));
  EXPECT_EQ(op.size(), 36u);
  EXPECT_EQ(op[14], '4');
  EXPECT_EQ(receipt["state"], "preparing");
  EXPECT_TRUE(receipt["run_id"].is_null());
  EXPECT_EQ(receipt["meeting_id"], "m1");
  EXPECT_EQ(receipt["process_id"], "m1");
  EXPECT_EQ(receipt["status_url"], "/v1/meetings/m1/summary/operations/" + op);
  EXPECT_EQ(receipt["wait_url"], "/v1/meetings/m1/summary/operations/" + op + "/wait");
  EXPECT_NE(body_json(first)["operation_id"], receipt["operation_id"]);
  EXPECT_EQ(body_json(first)["app_instance_id"], receipt["app_instance_id"]);

  // The second run owns the row; the summary of before stays readable and is kept as the backup.
  EXPECT_EQ(row_of(), R"(PENDING|-|0|{"markdown":"old"})");
  EXPECT_EQ(stored("SELECT current_attempt FROM summary_processes WHERE meeting_id = ?"), op);
  EXPECT_EQ(stored("SELECT result_backup FROM summary_processes WHERE meeting_id = ?"), R"({"markdown":"old"})");
  EXPECT_EQ(stored("SELECT transcript_text || '|' || model || '|' || model_name || '|' || chunk_size || '|' || "
                   "overlap FROM transcript_chunks WHERE meeting_id = ?"),
            "first\nsecond|openai|gpt-2|40000|1000");
  EXPECT_TRUE(outcomes(sent).empty());
}

TEST_F(RegenerateTest, AFailedHandOverEndsTheRunSoTheSummaryCanBeWrittenAgain) {
  // The application's own host, over a shell whose database state is not there.
  deps_->other_host = std::make_shared<RealHost>(*shell_, nullptr);
  set_model_config("openai", "gpt");
  add_meeting("m2");
  add_segment({.id = "u1", .meeting = "m2", .text = "words"});
  add_summary("m2", "completed", R"({"markdown":"kept"})");
  util::testing::LogCapture logs;

  auto fresh = regenerate("{}");
  EXPECT_EQ(fresh.message.result(), http::status::internal_server_error) << fresh.message.body();
  EXPECT_EQ(row_of(), std::string("failed|") + std::string(HAND_OVER_FAILED_MESSAGE) + "|0|-");
  auto again = regenerate("{}", "m2");
  EXPECT_EQ(again.message.result(), http::status::internal_server_error) << again.message.body();
  EXPECT_EQ(row_of("m2"), R"(completed|-|1|{"markdown":"kept"})");
  EXPECT_EQ(logs.count_containing("app state is not available"), 2u);
  EXPECT_TRUE(summary_events().empty());

  auto overwrite = send_json(http::verb::put, "/v1/meetings/m1/summary", R"({"text":"by hand"})");
  EXPECT_EQ(overwrite.message.result(), http::status::ok) << overwrite.message.body();
}

// ---- The supervisor ------------------------------------------------------------------------------------------

enum class JobEnd { Clean, Throws, Aborted };

class SupervisorTest : public RegenerateTest {
 protected:
  // A job that registers for "m1" and fills the cell as the summary job does, runs `before_end`, then ends as
  // told (an aborted job waits until it is cancelled).
  shell::TaskHandle start_job(JobEnd end, const Cell& cell, std::function<void()> before_end = {}) {
    const auto registration = register_run();
    auto job = shell::spawn_joinable(
        shell_->runtime(), [end, cell, registration, before_end](shell::CancelToken token) -> shell::Task<void> {
          cell->store(registration);
          if (before_end) before_end();
          if (end == JobEnd::Throws) throw std::runtime_error("boom");
          if (end == JobEnd::Aborted) co_await shell::sleep_for(token, std::chrono::hours(1));
        });
    if (end == JobEnd::Aborted) job.cancel();
    return job;
  }
  void supervise(shell::TaskHandle job, const Cell& cell, const std::string& operation = "op-1") {
    SummaryTaskWatch watch{shell_.get(), pool_, "m1", operation, cell, std::move(job)};
    testing::run_task(shell_->runtime(), [&watch] { return supervise_summary_task(watch); });
  }
};

TEST_F(SupervisorTest, AThrownJobThatStillOwnsTheRunEndsItFailed) {
  struct Case {
    std::optional<std::string> previous;
    std::string row;
    std::string event;
  };
  const Case cases[] = {
      {R"({"markdown":"old"})", R"(completed|-|1|{"markdown":"old"})",
       R"(summary-completed {"meetingId":"m1","regenerationFailed":true})"},
      {std::nullopt, "failed|summary task panicked|0|-", R"(summary-failed {"meetingId":"m1"})"},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM summary_processes");
    shell_->clear_events();
    if (c.previous) add_summary("m1", "completed", *c.previous);
    prepare("op-1");
    testing::SentEvents sent;
    util::testing::LogCapture logs;
    auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
    supervise(start_job(JobEnd::Throws, cell), cell);
    EXPECT_EQ(row_of(), c.row);
    EXPECT_EQ(summary_events(), std::vector<std::string>{c.event});
    EXPECT_EQ(outcomes(sent), std::vector<std::string>{"failed/1"});
    EXPECT_EQ(logs.count_containing("background summary task for meeting m1 did not complete cleanly: \"boom\""), 1u);
  }
}

TEST_F(SupervisorTest, OtherEndsWriteAndSendNothing) {
  struct Case {
    std::string name;
    JobEnd end;
    bool newer_registration;
    bool newer_attempt;
    std::vector<std::string> counted;
  };
  const Case cases[] = {
      {"clean", JobEnd::Clean, false, false, {"succeeded/1"}},
      {"aborted", JobEnd::Aborted, false, false, {}},
      {"newer registration", JobEnd::Throws, true, false, {"failed/1"}},
      {"newer attempt", JobEnd::Throws, false, true, {"failed/1"}},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM summary_processes");
    shell_->clear_events();
    prepare("op-1");
    if (c.newer_attempt) prepare("op-2");
    testing::SentEvents sent;
    auto cell = std::make_shared<std::atomic<std::uint64_t>>(0);
    // A newer regeneration registers while this job still runs.
    auto newer = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::function<void()> register_newer;
    if (c.newer_registration) {
      register_newer = [newer] { newer->store(SummaryService::register_cancellation_token("m1").id); };
    }
    supervise(start_job(c.end, cell, register_newer), cell);
    if (newer->load() != 0) registrations_.push_back(newer->load());
    EXPECT_EQ(row_of(), "PENDING|-|0|-") << c.name;
    EXPECT_EQ(stored("SELECT current_attempt FROM summary_processes WHERE meeting_id = ?"),
              c.newer_attempt ? "op-2" : "op-1")
        << c.name;
    EXPECT_TRUE(summary_events().empty()) << c.name;
    EXPECT_EQ(outcomes(sent), c.counted) << c.name;
  }
}

// ---- The host ------------------------------------------------------------------------------------------------

TEST_F(SupervisorTest, TheHostStartsTheJobWithTheRunAndSupervisesIt) {
  RegenerateSummaryRun run{"m1", "first\nsecond", "OpenAI", "gpt", "standard_meeting", "en", "op-1"};
  auto missing = start_summary_regeneration(*shell_, run);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), GatewayError::internal("app state is not available"));

  auto manager = database::DatabaseManager::new_from_app_handle(*shell_);
  ASSERT_TRUE(manager) << manager.error().text();
  const database::Pool app_pool = manager->pool();
  ASSERT_TRUE(app_pool.execute("INSERT INTO meetings (id, title, created_at, updated_at) VALUES ('m1', 'T', 'c', 'u')", {}));
  ASSERT_TRUE(summary::prepare_summary_processing(app_pool, {"m1", "op-1", "first\nsecond", "OpenAI", "gpt"}));
  shell_->state().manage(std::make_shared<database::AppState>(database::AppState{std::move(*manager)}));

  summary::SummaryRunInput seen;
  SummaryJob job = [&seen, this](shell::Shell&, database::Pool, summary::SummaryRunInput input) -> shell::Task<void> {
    seen = input;
    const auto registration = register_run();
    input.run_id_cell->store(registration);
    throw std::runtime_error("boom");
    co_return;
  };
  testing::SentEvents sent;
  auto supervisor = start_summary_regeneration(*shell_, run, job);
  ASSERT_TRUE(supervisor);
  const auto end = testing::run_task(shell_->runtime(), [&supervisor] { return supervisor->join(); });
  EXPECT_TRUE(end.completed());

  EXPECT_EQ((std::vector<std::string>{seen.meeting_id, seen.text, seen.provider_name, seen.model_name,
                                      seen.custom_prompt, seen.template_id, seen.language, seen.attempt_id}),
            (std::vector<std::string>{"m1", "first\nsecond", "OpenAI", "gpt", "", "standard_meeting", "en", "op-1"}));
  EXPECT_EQ(seen.process_id.size(), 36u);
  // The supervisor read the registration the job made through the shared cell, so the failure was written.
  auto rows = app_pool.acquire();
  ASSERT_TRUE(rows);
  auto status = (*rows)->query_optional<std::string>("SELECT status FROM summary_processes WHERE meeting_id = 'm1'",
                                                     {}, [](const database::Statement& s) { return s.get_text(0); });
  ASSERT_TRUE(status && *status);
  EXPECT_EQ(**status, "failed");
  EXPECT_EQ(summary_events(), std::vector<std::string>{R"(summary-failed {"meetingId":"m1"})"});
  EXPECT_EQ(outcomes(sent), std::vector<std::string>{"failed/1"});
}

}  // namespace
}  // namespace corvane::gateway
