// Support of the Meetings API tests: a headless shell whose command table holds the Meetings API's entries, a
// migrated meetings database registered as the application state, HOME and XDG_CONFIG_HOME pointed at a private
// temporary folder (where the speaker identification settings are looked for), row helpers and golden files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/commands.h"
#include "database/app_state.h"
#include "database/database_manager.h"
#include "shell/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "util/json.h"
#include "util/testing/answer_schema.h"
#include "util/testing/temp_dir.h"

namespace corvane::api::testing {

using database::Null;
using database::Value;

// The bytes of src/api/tests/golden/<name>.
inline std::string golden(std::string_view name) {
  return util::testing::read_file(std::filesystem::path(CORVANE_SOURCE_DIR) / "src/api/tests/golden" /
                                  std::string(name));
}

// A headless shell answering the Meetings API's commands (and `extra` ones), with no state registered yet.
inline std::unique_ptr<shell::HeadlessShell> api_shell(const std::filesystem::path& app_data,
                                                       std::vector<shell::CommandEntry> extra = {}) {
  auto table = std::make_shared<shell::CommandTable>();
  for (auto& entry : api_commands()) EXPECT_TRUE(table->add(std::move(entry)));
  for (auto& entry : extra) EXPECT_TRUE(table->add(std::move(entry)));
  shell::ShellHooks hooks;
  hooks.app_data_dir = [app_data] { return util::Result<std::filesystem::path>(app_data); };
  hooks.invoke_handler = shell::Dispatcher(table).handler();
  auto built = shell::HeadlessShell::build(std::move(hooks));
  EXPECT_TRUE(built) << built.error();
  return built ? std::move(*built) : nullptr;
}

class MeetingsApiTest : public ::testing::Test {
 protected:
  // Entries the test's shell answers besides the Meetings API's read commands.
  virtual std::vector<shell::CommandEntry> extra_commands() { return {}; }

  void SetUp() override {
    shell_ = api_shell(tmp_.app_data(), extra_commands());
    ASSERT_TRUE(shell_);
    auto manager = database::DatabaseManager::open((tmp_ / "corvane_meetings.sqlite").string(),
                                                   (tmp_ / "corvane_meetings.db").string());
    ASSERT_TRUE(manager) << manager.error().text();
    state_ = std::make_shared<database::AppState>(database::AppState{std::move(*manager)});
    shell_->state().manage(state_);
  }

  void TearDown() override {
    shell_.reset();
    if (state_) pool().close();
  }

  const database::Pool& pool() const { return state_->database_manager.pool(); }
  std::filesystem::path db_file() const { return tmp_ / "corvane_meetings.sqlite"; }

  // The answer's text as the page receives it, or "error: " and the rejection's. Every answer the page reads
  // fields from has the shape of its schema.
  std::string call(const std::string& command, util::OrderedJson args = util::OrderedJson::object()) {
    auto answer = shell_->invoke_written(command, std::move(args));
    if (answer && util::testing::has_answer_schema(command)) EXPECT_ANSWER_MATCHES_SCHEMA(command, *answer);
    return answer ? *answer : "error: " + util::to_compact(answer.error());
  }

  void exec(std::string_view sql, std::initializer_list<Value> params = {}) {
    auto done = pool().execute(sql, params);
    ASSERT_TRUE(done) << done.error().text() << " in " << sql;
  }

  static Value opt(const std::optional<std::string>& v) { return v ? Value(*v) : Value(Null{}); }
  static Value opt(std::optional<double> v) { return v ? Value(*v) : Value(Null{}); }
  static Value opt(std::optional<std::int64_t> v) { return v ? Value(*v) : Value(Null{}); }

  void add_meeting(const std::string& id, const std::string& title, const std::string& created_at,
                   const std::optional<std::string>& folder = std::nullopt) {
    exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, ?, ?, ?, ?)",
         {id, title, created_at, created_at, opt(folder)});
  }

  struct Row {
    std::string id;
    std::string text = "words";
    std::string timestamp = "2025-03-04T09:15:00Z";
    std::optional<double> start;
    std::optional<double> end;
    std::optional<double> duration;
    std::optional<std::string> speaker;
    std::optional<std::int64_t> detected;
    std::optional<std::int64_t> assigned;
    std::optional<std::string> words;
  };
  void add_row(const std::string& meeting, const Row& r) {
    exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, "
         "duration, speaker, detected_meeting_speaker_id, assigned_meeting_speaker_id, words) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
         {r.id, meeting, r.text, r.timestamp, opt(r.start), opt(r.end), opt(r.duration), opt(r.speaker),
          opt(r.detected), opt(r.assigned), opt(r.words)});
  }

  util::testing::TempDir tmp_{"corvane-api", util::testing::TempDir::Home::Isolate};
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<database::AppState> state_;
};

}  // namespace corvane::api::testing
