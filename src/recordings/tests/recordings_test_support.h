// Support of the recordings tests: a headless shell answering the retention commands, a migrated meetings
// database registered as the application state, HOME and XDG folders in a private temporary folder, a recordings
// root named "corvane-recordings" stored in the preferences, row and folder helpers, and a recorder of the usage
// events.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/recording_preferences.h"
#include "database/app_state.h"
#include "database/database_manager.h"
#include "finalize/analytics_events.h"
#include "recordings/commands.h"
#include "shell/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "util/json.h"
#include "util/testing/temp_dir.h"

namespace corvane::recordings::testing {

namespace fs = std::filesystem;
using database::Null;
using database::Value;

// Holds copies of the name and the properties, so a test can inspect them after the sending call
// has returned.
struct RecordedEvent {
  std::string name;
  finalize::EventProperties properties;
};

// Records the usage events sent while it lives.
class EventRecorder {
 public:
  // Swaps its own sink in and keeps the one it replaced. The lambda captures the shared state and
  // not `this`, so a copy of the sink that outlives the recorder still writes to live memory.
  EventRecorder() : state_(std::make_shared<State>()) {
    previous_ = finalize::exchange_event_sink([state = state_](const std::string& name,
                                                                const finalize::EventProperties& properties) {
      std::lock_guard lock(state->mutex);
      state->events.push_back({name, properties});
    });
  }
  // Puts the earlier sink back. Nested recorders must therefore end in reverse order of creation,
  // as local variables do; otherwise a finished recorder's sink would be installed again.
  ~EventRecorder() { finalize::exchange_event_sink(std::move(previous_)); }
  // Returns a snapshot taken under the lock; events sent later do not show up in it.
  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(state_->mutex);
    return state_->events;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<RecordedEvent> events;
  };
  std::shared_ptr<State> state_;
  finalize::EventSink previous_;
};

class RecordingsTest : public ::testing::Test {
 protected:
  // A failed ASSERT ends the set-up early. GoogleTest then skips the test body but still runs
  // TearDown, which has to cope with members that were not filled.
  void SetUp() override {
    auto table = std::make_shared<shell::CommandTable>();
    for (auto& entry : commands()) ASSERT_TRUE(table->add(std::move(entry)));
    shell::ShellHooks hooks;
    // The path is captured by value because the hooks are moved into the shell and outlive this
    // call.
    hooks.app_data_dir = [dir = tmp_.app_data()] { return util::Result<fs::path>(dir); };
    hooks.invoke_handler = shell::Dispatcher(table).handler();
    auto built = shell::HeadlessShell::build(std::move(hooks));
    ASSERT_TRUE(built) << built.error();
    shell_ = std::move(*built);
    auto manager = database::DatabaseManager::open((tmp_ / "corvane_meetings.sqlite").string(),
                                                   (tmp_ / "corvane_meetings.db").string());
    ASSERT_TRUE(manager) << manager.error().text();
    state_ = std::make_shared<database::AppState>(database::AppState{std::move(*manager)});
    // The shell and the fixture share one state, so rows written by the helpers below are the rows
    // the commands read.
    shell_->state().manage(state_);
    root_ = tmp_ / "r" / "corvane-recordings";
    fs::create_directories(root_);
    auto set = config::set_recordings_root(stores(), root_);
    ASSERT_TRUE(set) << set.error();
  }

  void TearDown() override {
    shell_.reset();
    // `state_` is null when the set-up stopped before the database was opened.
    if (state_) pool().close();
  }

  const database::Pool& pool() const { return state_->database_manager.pool(); }
  shell::KvStores& stores() { return shell_->stores(); }

  // Both outcomes become text. An error is printed as JSON too, so an error string keeps its
  // quotes: `error: "retention is not enabled"`.
  std::string call(const std::string& command, util::OrderedJson args = util::OrderedJson::object()) {
    auto answer = shell_->invoke(command, std::move(args));
    return answer ? util::to_compact(*answer) : "error: " + util::to_compact(answer.error());
  }

  // A failed ASSERT here returns from this helper only; the test is marked failed but its next
  // statement still runs.
  void exec(std::string_view sql, std::initializer_list<Value> params = {}) {
    auto done = pool().execute(sql, params);
    ASSERT_TRUE(done) << done.error().text() << " in " << sql;
  }

  // `folder` is stored as given, either a bare name or an absolute path; nullopt becomes SQL NULL.
  // `updated_at` repeats `created_at`.
  void add_meeting(const std::string& id, const std::optional<std::string>& folder,
                   const std::string& created_at = "2025-01-01T00:00:00Z", const std::string& title = "T") {
    exec("INSERT INTO meetings (id, title, created_at, updated_at, folder_path) VALUES (?, ?, ?, ?, ?)",
         {id, title, created_at, created_at, folder ? Value(*folder) : Value(Null{})});
  }
  void add_transcript(const std::string& meeting, const std::string& id, const std::string& text) {
    exec("INSERT INTO transcripts (id, meeting_id, transcript, timestamp) VALUES (?, ?, ?, ?)",
         {id, meeting, text, "2025-01-01T00:00:00Z"});
  }

  // A failed connection, a failed query, an unknown id and a NULL folder all give nullopt, so the
  // result cannot tell them apart.
  std::optional<std::string> folder_of(const std::string& id) {
    auto conn = pool().acquire();
    if (!conn) return std::nullopt;
    auto rows = conn->get().query<std::optional<std::string>>(
        "SELECT folder_path FROM meetings WHERE id = ?", std::vector<Value>{Value(id)},
        [](database::Statement& s) { return s.get_opt_text(0); });
    return rows && !rows->empty() ? rows->front() : std::nullopt;
  }
  // Answers -1 on failure, a value no COUNT(*) yields, so a broken query cannot pass for an
  // expected zero.
  std::int64_t count(std::string_view sql) {
    auto conn = pool().acquire();
    if (!conn) return -1;
    auto rows = conn->get().query<std::int64_t>(sql, {}, [](database::Statement& s) { return s.get_int64(0); });
    return rows && !rows->empty() ? rows->front() : -1;
  }

  // A meeting folder of that name under `where` (the root by default) holding the given files ("name": bytes).
  fs::path folder(std::string_view name, const std::map<std::string, std::string>& files,
                  std::optional<fs::path> where = std::nullopt) {
    const fs::path dir = where.value_or(root_) / std::string(name);
    fs::create_directories(dir);
    // A name may hold a sub-folder, as ".checkpoints/audio_0.mp4" does; only `dir` itself is
    // created here.
    for (const auto& [file, bytes] : files) util::testing::write_file(dir / file, bytes);
    return dir;
  }

  // Declared first and so destroyed last: the shell and the database state are gone before the
  // temporary folder object is.
  util::testing::TempDir tmp_{"corvane-recordings-test", util::testing::TempDir::Home::Isolate};
  std::unique_ptr<shell::HeadlessShell> shell_;
  std::shared_ptr<database::AppState> state_;
  fs::path root_;
};

}  // namespace corvane::recordings::testing
