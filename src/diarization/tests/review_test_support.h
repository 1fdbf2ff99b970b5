// Support of the speaker review tests: a headless shell answering the review commands, a migrated meetings
// database registered as the application state, HOME and XDG folders in a private temporary folder (where the
// diarization switch and the recordings root are kept), and helpers that write meetings, speakers, profiles and
// transcript rows as diarization would have left them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/recording_preferences.h"
#include "config/speaker_diarization_config.h"
#include "database/app_state.h"
#include "database/database_manager.h"
#include "database/repository_sql.h"
#include "diarization/review_commands.h"
#include "shell/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "util/json.h"
#include "util/testing/temp_dir.h"

namespace corvane::diarization::testing {

using database::Null;
using database::Value;

inline constexpr std::string_view T0 = "2025-01-01T00:00:00+00:00";

// The bytes of src/diarization/tests/golden/<name>.
inline std::string golden(std::string_view name) {
  return util::testing::read_file(std::filesystem::path(CORVANE_SOURCE_DIR) / "src/diarization/tests/golden" /
                                  std::string(name));
}

class SpeakerReviewTest : public ::testing::Test {
 protected:
  virtual ReviewCommandDeps deps() { return {}; }
  // Further entries of the table (the run commands' tests add theirs).
  virtual std::vector<shell::CommandEntry> extra_commands() { return {}; }

  void SetUp() override {
    auto table = std::make_shared<shell::CommandTable>();
    for (auto& entry : review_commands(deps())) ASSERT_TRUE(table->add(std::move(entry)));
    for (auto& entry : extra_commands()) ASSERT_TRUE(table->add(std::move(entry)));
    shell::ShellHooks hooks;
    const auto app_data = tmp_.app_data();
    hooks.app_data_dir = [app_data] { return util::Result<std::filesystem::path>(app_data); };
    hooks.invoke_handler = shell::Dispatcher(table).handler();
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
    auto manager = database::DatabaseManager::open((tmp_ / "corvane_meetings.sqlite").string(),
                                                   (tmp_ / "corvane_meetings.db").string());
    ASSERT_TRUE(manager) << manager.error().text();
    state_ = std::make_shared<database::AppState>(database::AppState{std::move(*manager)});
    shell_->state().manage(state_);
    root_ = tmp_ / "rec";
    std::filesystem::create_directories(root_);
    ASSERT_TRUE(config::set_recordings_root(shell_->stores(), root_));
    set_switch(true);
  }

  void TearDown() override {
    shell_.reset();
    if (state_) pool().close();
  }

  const database::Pool& pool() const { return state_->database_manager.pool(); }

  void set_switch(bool on) {
    auto saved = config::speaker_diarization::save_speaker_diarization_config({on});
    ASSERT_TRUE(saved) << saved.error();
  }

  // The compact answer, or "error: " and the rejection's compact JSON.
  std::string call(const std::string& command, util::OrderedJson args) {
    auto answer = shell_->invoke(command, std::move(args));
    return answer ? util::to_compact(*answer) : "error: " + util::to_compact(answer.error());
  }

  void exec(std::string_view sql, std::initializer_list<Value> params = {}) {
    auto done = pool().execute(sql, params);
    ASSERT_TRUE(done) << done.error().text() << " in " << sql;
  }
  template <class T>
  static Value opt(const std::optional<T>& v) {
    return v ? Value(*v) : Value(Null{});
  }

  // A meeting with a folder (a name under the root, or an absolute path) or none.
  void add_meeting(const std::string& id, const std::optional<std::string>& folder = std::nullopt) {
    exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, ?, ?, ?, ?)",
         {id, "Meeting " + id, std::string(T0), std::string(T0), opt(folder)});
  }

  struct Speaker {
    std::int64_t id;
    std::optional<std::string> key;
    std::string label;
    std::int64_t order = 0;
    std::optional<std::int64_t> profile;
    std::string binding = "auto";
    std::optional<double> preview_start;
    std::optional<double> preview_end;
    std::string created_at = std::string(T0);
    std::string updated_at = std::string(T0);
  };
  void add_speaker(const std::string& meeting, const Speaker& s) {
    exec(
        "INSERT INTO meeting_speakers (id, meeting_id, source_cluster_key, display_order, placeholder_label, "
        "bound_profile_id, binding_source, created_at, updated_at, preview_start_seconds, preview_end_seconds) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {s.id, meeting, opt(s.key), s.order, s.label, opt(s.profile), s.binding, s.created_at, s.updated_at,
         opt(s.preview_start), opt(s.preview_end)});
  }

  void add_profile(std::int64_t id, const std::string& name) {
    exec(
        "INSERT INTO speaker_profiles (id, display_name, description, occurrence_count, created_at, updated_at, "
        "archived) VALUES (?, ?, '', 0, ?, ?, 0)",
        {id, name, std::string(T0), std::string(T0)});
  }

  struct Row {
    std::string id;
    std::optional<std::int64_t> detected;
    std::optional<std::int64_t> assigned;
    double start = 0.0;
    double end = 1.0;
  };
  void add_row(const std::string& meeting, const Row& r) {
    exec(
        "INSERT INTO transcripts (id, meeting_id, transcript, timestamp, audio_start_time, audio_end_time, "
        "detected_meeting_speaker_id, assigned_meeting_speaker_id) VALUES (?, ?, 'words', ?, ?, ?, ?, ?)",
        {r.id, meeting, std::string(T0), r.start, r.end, opt(r.detected), opt(r.assigned)});
  }

  // The column `v` of the query's first row as text ("<none>" without a row); quote() it to see NULL.
  std::string scalar(std::string_view sql, std::vector<Value> params = {}) {
    auto rows = database::repo_sql::with_connection(pool(), [&](database::Connection& c) {
      return database::repo_sql::query<std::string>(c, sql, params,
                                                    [](const database::repo_sql::Stmt& s) { return s.text("v"); });
    });
    if (!rows) return "error: " + rows.error();
    return rows->empty() ? "<none>" : rows->front();
  }

  util::testing::TempDir tmp_{"corvane-review", util::testing::TempDir::Home::Isolate};
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<database::AppState> state_;
  std::filesystem::path root_;
};

}  // namespace corvane::diarization::testing
