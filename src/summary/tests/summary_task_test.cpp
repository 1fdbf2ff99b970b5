// The summary commands and the run behind them, end to end: a headless shell answering the summary commands, a
// migrated meetings database, the chat providers pointed at a loopback stub that can hold its reply, and fakes
// for the local-model hooks.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "database/app_state.h"
#include "database/credential_store.h"
#include "database/database_manager.h"
#include "database/secret_sealing.h"
#include "database/settings_repository.h"
#include "net/provider_utils.h"
#include "shell/headless/headless_shell.h"
#include "summary/commands.h"
#include "summary/hosted_summary.h"
#include "summary/local_models.h"
#include "summary/summary_service.h"
#include "summary/tests/summary_test_support.h"
#include "util/json.h"
#include "util/testing/answer_schema.h"
#include "util/testing/http_stub.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::summary {
namespace {

namespace fs = std::filesystem;
using testing::openai_reply;
using util::OrderedJson;
using util::testing::HttpStub;
using util::testing::StubReply;
using util::testing::StubRequest;

// Has the form that is_default_title accepts, so a finished run may replace it with the report's
// heading.
constexpr std::string_view DEFAULT_TITLE = "Meeting 2025-01-02_03-04-05";

// A chat service answering every provider's path with `answer`'s text; while held, replies wait for release().
class HoldingStub {
 public:
  explicit HoldingStub(std::function<std::string(const StubRequest&)> answer)
      : answer_(std::move(answer)), http_([this](const StubRequest& r) { return handle(r); }) {}
  // Opens the gate first, so that no request is left to wait out its time limit while the server
  // goes down.
  ~HoldingStub() { release(); }

  const HttpStub& http() const { return http_; }
  // Holds back requests that come in from now on; one that is already past the wait still gets its
  // reply. Call it before the start whose request is to be held.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  // The gate stays open for later requests too, until hold() is called again.
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  std::size_t seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  StubReply handle(const StubRequest& request) {
    std::unique_lock lock(mutex_);
    // Counted on arrival, before the wait. So seen() == 1 while held tells a test that the run is
    // inside its model call.
    ++seen_;
    // The limit keeps a test that never releases from hanging; after it the reply goes out anyway.
    changed_.wait_for(lock, std::chrono::seconds(20), [this] { return !held_; });
    // The answer is worked out without the lock, so other requests can come in and seen() can be
    // read meanwhile. It is also worked out after the wait, so a held request gets the text as it
    // stands at release.
    lock.unlock();
    const std::string text = answer_(request);
    // The path decides the shape of the reply, because each kind of client parses its own. What
    // matches neither path gets the OpenAI form, which the other providers share here.
    if (request.target.find("/api/chat") != std::string::npos) {
      return {200, util::to_compact(OrderedJson{{"message", {{"content", text}}}, {"done_reason", "stop"}})};
    }
    if (request.target.find("generate-hosted-summary") != std::string::npos) {
      return {200, util::to_compact(OrderedJson{{"success", true}, {"markdown", text}})};
    }
    return {200, openai_reply(text)};
  }

  std::function<std::string(const StubRequest&)> answer_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  std::size_t seen_ = 0;
  // Declared last, so the server starts when the members that handle() uses exist and is destroyed
  // before they are.
  HttpStub http_;
};

// A start command answers before its run is done, so the tests wait for an event, a request at the
// stub or the end of the registration before they look at results. Meeting m1, with a default
// title, is there for each of them.
class SummaryTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be in place before save_key() stores a key. The credentials are held in memory for
    // the length of one test.
    database::install_default_sealer(std::make_shared<database::SecretSealer>(credentials_));
    // Read before the hosts are replaced, as TearDown puts these back.
    saved_hosts_ = net::provider_hosts();
    const std::string base = stub_.http().base_url();
    // All provider addresses lead to the same stub, which tells the providers apart by path.
    ASSERT_TRUE(net::set_provider_hosts({base, base, base, base, base}).has_value());
    fs::create_directories(app_data());
    auto table = std::make_shared<shell::CommandTable>();
    for (auto& entry : summary_commands()) ASSERT_TRUE(table->add(std::move(entry)));
    shell::ShellHooks hooks;
    // Points the commands at the temporary directory, where the database and the hosted settings
    // file of a test are kept.
    hooks.app_data_dir = [dir = app_data()] { return util::Result<fs::path>(dir); };
    hooks.invoke_handler = shell::Dispatcher(table).handler();
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
    auto manager = database::DatabaseManager::open((app_data() / "corvane_meetings.sqlite").string(),
                                                   (app_data() / "corvane_meetings.db").string());
    ASSERT_TRUE(manager) << manager.error().text();
    // Shared between the shell and the fixture: the commands and the SQL in the tests work on the
    // same open database.
    state_ = std::make_shared<database::AppState>(database::AppState{std::move(*manager)});
    shell_->state().manage(state_);
    add_meeting("m1", std::string(DEFAULT_TITLE));
  }

  void TearDown() override {
    // A test may end while replies are held, and its run could not finish then, so the gate opens
    // before the wait for m1.
    stub_.release();
    // The run uses the shell and the pool, so it has to be over before both are taken down below.
    wait_until([] { return !SummaryService::is_summary_generating("m1"); });
    // Every summary event a test made carries the payload the page reads.
    if (shell_) EXPECT_EVENTS_MATCH_SCHEMAS(shell_->events());
    shell_.reset();
    if (state_) pool().close();
    // The hooks are installed for the whole process; an empty set keeps the lambdas of one test
    // out of the next.
    install_local_model_hooks({});
    database::install_default_sealer(nullptr);
    ASSERT_TRUE(net::set_provider_hosts(saved_hosts_).has_value());
  }

  fs::path app_data() const { return tmp_.path() / "app"; }
  const database::Pool& pool() const { return state_->database_manager.pool(); }

  void exec(std::string_view sql, std::initializer_list<database::Value> params = {}) {
    auto done = pool().execute(sql, params);
    ASSERT_TRUE(done) << done.error().text();
  }
  void add_meeting(const std::string& id, const std::string& title) {
    // The fixed time stamps let a test see whether a run touched updated_at.
    exec("INSERT INTO meetings (id, title, created_at, updated_at) VALUES (?, ?, ?, ?)",
         {id, title, "2025-01-02T03:04:05+00:00", "2025-01-02T03:04:05+00:00"});
  }
  void save_key(const std::string& provider = "openai") {
    ASSERT_TRUE(database::SettingsRepository::save_api_key(pool(), provider, "sk-test-key-123456"));
  }
  // Reads the first column of one row, with the id as the sole parameter. No row, a NULL and a
  // database error all give nullopt, so a test that expects a value fails on any of them. Number
  // columns are cast to text in the query.
  std::optional<std::string> text(std::string_view sql, const std::string& id = "m1") {
    auto conn = pool().acquire();
    if (!conn) return std::nullopt;
    std::vector<database::Value> params{id};
    auto v = (*conn)->query_optional<std::optional<std::string>>(
        sql, params, [](database::Statement& s) { return s.get_opt_text(0); });
    return v && *v ? **v : std::nullopt;
  }
  std::string status(const std::string& id = "m1") {
    return text("SELECT status FROM summary_processes WHERE meeting_id = ?", id).value_or("<none>");
  }

  static bool wait_until(const std::function<bool()>& done) {
    // 2000 rounds of 5 ms come to at least 10 seconds, against the stub's hold of 20, so a wait
    // started soon after hold() gives up before the stub replies by itself. One last check follows
    // the loop.
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  bool wait_for_event(std::string_view name, std::size_t count = 1) {
    // Counts the events since the shell was built or last cleared. A second run in one test
    // therefore needs a count of 2, or clear_events() before it.
    return wait_until([&] { return shell_->events_named(name).size() >= count; });
  }
  // The run of m1 has ended (its registration is gone).
  bool wait_run_ended(const std::string& id = "m1") {
    return wait_until([&] { return !SummaryService::is_summary_generating(id); });
  }

  OrderedJson call(const std::string& command, OrderedJson args) {
    // For commands that should succeed: an error is recorded with its text and a null value goes
    // back, so the test runs on. Tests that expect a refusal use invoke directly.
    auto answer = shell_->invoke(command, std::move(args));
    EXPECT_TRUE(answer) << (answer ? "" : util::to_compact(answer.error()));
    return answer ? *answer : OrderedJson();
  }
  OrderedJson start(OrderedJson extra = OrderedJson::object()) {
    OrderedJson args{{"text", "Alice: we agreed on the plan."}, {"model", "openai"}, {"modelName", "gpt-4o"},
                     {"meetingId", "m1"}};
    // Extra arguments replace the defaults key by key, so {"modelName", "gpt-4"} changes the model
    // and keeps the text and the meeting.
    for (auto& [k, v] : extra.items()) args[k] = v;
    return call("api_process_transcript", std::move(args));
  }
  // Every summary record a test reads has the shape the page reads.
  OrderedJson summary(const std::string& id = "m1") {
    OrderedJson record = call("api_get_summary", {{"meetingId", id}});
    EXPECT_ANSWER_MATCHES_SCHEMA("api_get_summary", record);
    return record;
  }

  // Declared first and so destroyed last, after the state that holds the database files in it.
  util::testing::TempDir tmp_{"corvane-summary-task", util::testing::TempDir::Home::Isolate};
  std::shared_ptr<database::MemoryCredentialStore> credentials_ = std::make_shared<database::MemoryCredentialStore>();
  std::string reply_ = "# Weekly sync\n\nWe agreed on the plan.";
  // The lambda reads reply_ when a request is answered, so a test can set another text between
  // runs or while a reply is held.
  HoldingStub stub_{[this](const StubRequest&) { return reply_; }};
  net::ProviderHosts saved_hosts_;
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<database::AppState> state_;
};

TEST_F(SummaryTaskTest, AStartAnswersAtOnceAndTheRunCompletesWithTheHeadingAsTitle) {
  save_key();
  // Without the hold the run could be finished before the checks on the pending state are made.
  stub_.hold();
  const OrderedJson reply = start();
  EXPECT_EQ(reply["message"], "Summary generation started");
  EXPECT_EQ(reply["process_id"], "m1");
  // The form of a version 4 UUID in lower case: the third group starts with 4, the fourth with 8,
  // 9, a or b.
  EXPECT_TRUE(std::regex_match(reply["run_id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  ASSERT_TRUE(wait_until([&] { return stub_.seen() == 1; }));
  EXPECT_EQ(status(), "PENDING");
  // The chunk size and overlap stored for a start that names neither.
  EXPECT_EQ(text("SELECT chunk_size || '/' || overlap FROM transcript_chunks WHERE meeting_id = ?"), "40000/1000");
  // The row holds "PENDING" in capitals; the command answers in its own lower-case words.
  EXPECT_EQ(summary()["status"], "pending");

  stub_.release();
  ASSERT_TRUE(wait_for_event("summary-completed"));
  EXPECT_EQ(util::to_compact(shell_->events_named("summary-completed")[0].payload), R"({"meetingId":"m1"})");
  // Read right after the event, without another wait, so the row has to be written before the
  // event goes out.
  EXPECT_EQ(status(), "completed");
  // The heading is gone from the body, because it becomes the title of the meeting.
  EXPECT_EQ(text("SELECT result FROM summary_processes WHERE meeting_id = ?"), R"({"markdown":"We agreed on the plan."})");
  EXPECT_EQ(text("SELECT CAST(chunk_count AS TEXT) FROM summary_processes WHERE meeting_id = ?"), "1");
  const auto titled = shell_->events_named("meeting-title-updated");
  ASSERT_EQ(titled.size(), 1u);
  EXPECT_EQ(util::to_compact(titled[0].payload), R"({"meetingId":"m1","title":"Weekly sync"})");
  EXPECT_EQ(text("SELECT title FROM meetings WHERE id = ?"), "Weekly sync");
  // Giving the meeting a new title also moves its updated_at.
  EXPECT_NE(text("SELECT updated_at FROM meetings WHERE id = ?"), "2025-01-02T03:04:05+00:00");

  const OrderedJson read = summary();
  EXPECT_EQ(read["status"], "completed");
  EXPECT_EQ(read["meetingName"], "Weekly sync");
  EXPECT_EQ(util::to_compact(read["data"]), R"({"markdown":"We agreed on the plan."})");
  EXPECT_TRUE(read["start"].get<std::string>().ends_with("+00:00"));
  EXPECT_TRUE(shell_->events_named("summary-failed").empty());
}

TEST_F(SummaryTaskTest, AUsersTitleStaysAndTheHeadingStillGoes) {
  // Not a default title, so the run may not replace it. The heading is cut from the stored body
  // all the same.
  exec("UPDATE meetings SET title = 'Board review' WHERE id = 'm1'");
  save_key();
  start();
  ASSERT_TRUE(wait_for_event("summary-completed"));
  EXPECT_EQ(text("SELECT title FROM meetings WHERE id = ?"), "Board review");
  EXPECT_TRUE(shell_->events_named("meeting-title-updated").empty());
  EXPECT_EQ(text("SELECT result FROM summary_processes WHERE meeting_id = ?"), R"({"markdown":"We agreed on the plan."})");
}

TEST_F(SummaryTaskTest, ALongTranscriptReportsProgressPerChunkInOrder) {
  save_key();
  std::string transcript;
  while (transcript.size() < 60000) transcript += "Alice: the quarterly numbers look fine overall. ";
  // The loop adds 1250 copies of a 48-character sentence, 60000 characters in all, which has to be
  // more than one chunk for this model.
  const OrderedJson reply = start({{"modelName", "gpt-4"}, {"text", transcript}});
  ASSERT_TRUE(wait_for_event("summary-completed"));
  const auto progress = shell_->events_named("summary-progress");
  // Must stop the test here: with no events the loop below would check nothing and pass.
  ASSERT_GE(progress.size(), 2u);
  for (std::size_t i = 0; i < progress.size(); ++i) {
    const auto& p = progress[i].payload;
    EXPECT_EQ(p["meetingId"], "m1");
    // processId is the run_id from the start's answer and not its process_id, which is the id of
    // the meeting.
    EXPECT_EQ(p["processId"], reply["run_id"]);
    // current counts from 1 and total equals the number of events, so no chunk is left out or
    // reported twice.
    EXPECT_EQ(p["current"], i + 1);
    EXPECT_EQ(p["total"], progress.size());
  }
}

TEST_F(SummaryTaskTest, FailedRunsStoreTheirReasonAndEndTheRegistration) {
  struct Case {
    bool key;
    std::string model_reply;
    std::string error;
    std::string reason;
  };
  // The order matters: a saved key stays for the following cases, so the one without a key comes
  // first. In the second reply just a section heading is left once the title is cut off, and that
  // is no usable content.
  const std::vector<Case> cases = {
      {false, "# T\n\nBody", "API key not found for openai", "no_api_key"},
      {true, "# Title\n\n## Section", "Summary generation failed: no usable content", "no_content"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Otherwise the wait below would be met at once by the event of the case before.
    shell_->clear_events();
    if (c.key) save_key();
    reply_ = c.model_reply;
    start();
    ASSERT_TRUE(wait_for_event("summary-failed"));
    // The event alone does not show that the run is over; the next case should begin with no
    // registration left for m1.
    EXPECT_TRUE(wait_run_ended());
    EXPECT_EQ(status(), "failed");
    EXPECT_EQ(text("SELECT error FROM summary_processes WHERE meeting_id = ?"), c.error);
    // The event has the short reason code, while the row has the sentence checked above.
    EXPECT_EQ(shell_->events_named("summary-failed")[0].payload["failureReason"], c.reason);
    EXPECT_EQ(summary()["status"], "failed");
  }
}

TEST_F(SummaryTaskTest, LocalModelLookUpsFallBackToTheirDefaultBudgets) {
  util::testing::LogCapture logs;
  // Both look-ups come back without a number, one as "not known" and one as an error. Neither may
  // stop the run: each falls back to its own default and logs it.
  install_local_model_hooks(
      {.generate_with_builtin = [](const fs::path&, const std::string&, const std::string&, const std::string&,
                                   const std::optional<shell::CancelToken>&) -> shell::Task<util::Result<std::string>> {
         co_return std::string("# Local\n\nA local body.");
       },
       .builtin_context_size = [](const std::string&) { return std::optional<std::uint32_t>(); },
       .ollama_context_length = [](const std::string&, const std::optional<std::string>&) {
         return util::Result<std::uint32_t>(util::fail("connection refused"));
       }});
  // This run gets its text from the stub's "/api/chat" reply; the next one gets it from the hook
  // above.
  start({{"model", "ollama"}, {"modelName", "llama3"}});
  ASSERT_TRUE(wait_for_event("summary-completed"));
  EXPECT_EQ(logs.count_containing("Failed to fetch context for llama3: connection refused. Using default 4000"), 1u);

  start({{"model", "builtin-ai"}, {"modelName", "tiny"}});
  // The event of the first run is still in the list, so the second one is awaited by count.
  ASSERT_TRUE(wait_for_event("summary-completed", 2));
  EXPECT_EQ(logs.count_containing("Unknown model: tiny, using default 2048"), 1u);
  // One each after two runs: the Ollama run sends neither of these events.
  EXPECT_EQ(shell_->events_named("builtin-summary-started").size(), 1u);
  EXPECT_EQ(shell_->events_named("builtin-summary-finished").size(), 1u);
  EXPECT_EQ(text("SELECT result FROM summary_processes WHERE meeting_id = ?"), R"({"markdown":"A local body."})");
}

TEST_F(SummaryTaskTest, CancellingWhileTheModelWorksMarksTheRowCancelledWithoutEvents) {
  // Nothing to cancel is a normal answer with its own message, not an error.
  EXPECT_EQ(util::to_compact(call("api_cancel_summary", {{"meetingId", "m1"}})),
            R"({"message":"No active summary generation to cancel","meeting_id":"m1"})");
  save_key();
  stub_.hold();
  start();
  // Makes sure that the cancel meets a run that is waiting for its model and not one that is still
  // getting ready.
  ASSERT_TRUE(wait_until([&] { return stub_.seen() == 1; }));
  EXPECT_EQ(util::to_compact(call("api_cancel_summary", {{"meetingId", "m1"}})),
            R"({"message":"Summary generation cancelled successfully","meeting_id":"m1"})");
  // The row is marked by the time the command answers, while the stub still holds the model's
  // reply.
  EXPECT_EQ(status(), "cancelled");
  stub_.release();
  ASSERT_TRUE(wait_run_ended());
  // Checked again after the run has ended, as a late reply must not turn the row into completed or
  // failed.
  EXPECT_EQ(status(), "cancelled");
  EXPECT_TRUE(shell_->events_named("summary-failed").empty());
  EXPECT_TRUE(shell_->events_named("summary-completed").empty());
}

TEST_F(SummaryTaskTest, ASecondStartSupersedesTheFirstWhichWritesNothing) {
  save_key();
  stub_.hold();
  start();
  ASSERT_TRUE(wait_until([&] { return stub_.seen() == 1; }));
  // Set while the first request is held. Both requests read reply_ after the release and get this
  // text, so the single completed event below is what shows that one run wrote.
  reply_ = "# Second\n\nThe second run's body.";
  start();
  // The second start does not wait for the first to end: its request arrives while the other is
  // still held.
  ASSERT_TRUE(wait_until([&] { return stub_.seen() == 2; }));
  stub_.release();
  ASSERT_TRUE(wait_for_event("summary-completed"));
  // Events are counted once the registration is gone, since the completed event can come before
  // the end of the run.
  ASSERT_TRUE(wait_run_ended());
  EXPECT_EQ(shell_->events_named("summary-completed").size(), 1u);
  EXPECT_TRUE(shell_->events_named("summary-failed").empty());
  EXPECT_EQ(status(), "completed");
  EXPECT_EQ(text("SELECT result FROM summary_processes WHERE meeting_id = ?"),
            R"({"markdown":"The second run's body."})");
}

TEST_F(SummaryTaskTest, TheHostedRoadStoresOneChunk) {
  // Written after SetUp made the directory and before the start, so the run finds it. The keys
  // come from this file; no save_key() is needed.
  util::testing::write_file(app_data() / HOSTED_SETTINGS_FILE,
                            util::to_compact(OrderedJson{{"base_url", stub_.http().base_url()},
                                                         {"anon_key", "anon-key-1234"},
                                                         {"summary_api_key", "summary-key-1234"}}));
  reply_ = "# Hosted\n\nThe hosted body.";
  start({{"model", "hosted"}, {"modelName", "hosted"}});
  ASSERT_TRUE(wait_for_event("summary-completed"));
  // The hosted service gets the transcript in one request, which is stored as a single chunk.
  EXPECT_EQ(text("SELECT CAST(chunk_count AS TEXT) FROM summary_processes WHERE meeting_id = ?"), "1");
  EXPECT_EQ(text("SELECT result FROM summary_processes WHERE meeting_id = ?"), R"({"markdown":"The hosted body."})");
}

TEST_F(SummaryTaskTest, StartArgumentsAreNormalisedBeforeTheRun) {
  util::testing::LogCapture logs;
  save_key();
  // An empty language is taken as "auto-translate", and "EN" below is put in lower case. The log
  // lines show what the run was given.
  start({{"language", ""}});
  ASSERT_TRUE(wait_for_event("summary-completed"));
  start({{"language", "EN"}});
  ASSERT_TRUE(wait_for_event("summary-completed", 2));
  EXPECT_EQ(logs.count_containing("meeting_id: m1 with language: auto-translate"), 1u);
  EXPECT_EQ(logs.count_containing("meeting_id: m1 with language: en"), 1u);

  // Without a meeting, or for one that does not exist, the start is refused in plain words before anything is
  // written (never the database's foreign-key text).
  util::testing::LogCapture named;
  const OrderedJson base{{"text", "words"}, {"model", "openai"}, {"modelName", "gpt-4o"}};
  struct Case {
    const char* what;
    std::optional<std::string> meeting_id;
    std::string error;
  };
  for (const auto& c : {Case{"absent", std::nullopt, std::string(SUMMARY_NEEDS_MEETING)},
                        Case{"empty", "", std::string(SUMMARY_NEEDS_MEETING)},
                        Case{"unknown", "m9", "Meeting not found: m9"}}) {
    SCOPED_TRACE(c.what);
    OrderedJson args = base;
    // A missing key and an empty id are separate inputs that end in the same refusal.
    if (c.meeting_id) args["meetingId"] = *c.meeting_id;
    auto refused = shell_->invoke("api_process_transcript", args);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().get<std::string>(), c.error);
  }
  // This capture was opened after the two good starts, so it covers the refused ones alone. Zero
  // lines mean they were stopped before a row was reset or a run began.
  EXPECT_EQ(named.count_containing("Creating or resetting summary process"), 0u);
  EXPECT_EQ(named.count_containing("Starting background processing"), 0u);
}

TEST_F(SummaryTaskTest, ReadsShowTheDisplayStatus) {
  // No row: idle with the meeting's title.
  EXPECT_EQ(util::to_compact(summary()),
            R"({"status":"idle","meetingName":"Meeting 2025-01-02_03-04-05","meeting_id":"m1","start":null,)"
            R"("end":null,"data":null,"error":null,"regenerationFailed":false})");
  // A run that died without a terminal write.
  exec("INSERT INTO summary_processes (meeting_id, status, created_at, updated_at) VALUES ('m1', 'PENDING', "
       "'2025-01-02T03:04:05+00:00', '2025-01-02T03:04:05+00:00')");
  // The row says PENDING, but no run is registered for the meeting, so the read answers idle;
  // otherwise the page would wait for a result that never comes.
  EXPECT_EQ(summary()["status"], "idle");
  // An unreadable result, whatever the stored status and error.
  exec("UPDATE summary_processes SET status = 'completed', result = 'not json', error = 'x' WHERE meeting_id = 'm1'");
  const OrderedJson broken = summary();
  // The unreadable result outweighs the stored "completed", and the stored error "x" gives way to
  // the fixed text.
  EXPECT_EQ(broken["status"], "failed");
  EXPECT_EQ(broken["error"], "stored summary could not be read");
  EXPECT_TRUE(broken["data"].is_null());
  // A start over a completed summary reads pending with the old data.
  exec(R"(UPDATE summary_processes SET result = '{"markdown":"old"}', error = NULL WHERE meeting_id = 'm1')");
  save_key();
  stub_.hold();
  start();
  ASSERT_TRUE(wait_until([&] { return stub_.seen() == 1; }));
  const OrderedJson pending = summary();
  // The same stored status as in the dead run above, but this time a registered run stands behind
  // it, so it is shown as pending. The old result stays readable until the new run writes its own.
  EXPECT_EQ(pending["status"], "pending");
  EXPECT_EQ(util::to_compact(pending["data"]), R"({"markdown":"old"})");
}

TEST_F(SummaryTaskTest, EditsKeepThePartialMarkerAndAreStoredWithoutARow) {
  // There is no process row yet, so the save has to create one, and it counts as completed.
  EXPECT_EQ(util::to_compact(call("api_save_meeting_summary", {{"meetingId", "m1"}, {"summary", {{"markdown", "mine"}}}})),
            R"({"message":"Meeting summary saved successfully"})");
  EXPECT_EQ(status(), "completed");
  EXPECT_EQ(text("SELECT result FROM summary_processes WHERE meeting_id = ?"), R"({"markdown":"mine"})");

  exec(R"(UPDATE summary_processes SET result = '{"markdown":"a","partial":{"done":3,"total":4}}' WHERE meeting_id = 'm1')");
  // The edit carries no partial marker, yet the stored 3 of 4 is taken over, so the page can still
  // tell that the report covers part of the transcript.
  call("api_save_meeting_summary", {{"meetingId", "m1"}, {"summary", {{"markdown", "edited"}}}});
  EXPECT_EQ(util::to_compact(summary()["data"]), R"({"markdown":"edited","partial":{"done":3,"total":4}})");

  auto missing = shell_->invoke("api_save_meeting_summary", {{"meetingId", "nope"}, {"summary", {{"x", 1}}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Meeting not found or can't convert the json");
}

}  // namespace
}  // namespace corvane::summary
