/*
 * Answers the interface's two transcript requests, one from disk and one from the running
 * recording, both as JSON arrays of live segments. A disk read first resolves the folder, accepts
 * it by the recordings root or by a meeting row, and only then parses the file and projects it to
 * the live form. A live read asks the session's current manager for its list.
 */
#include "audio/recording/transcript_commands.h"

#include "audio/session/facade.h"
#include "audio/session/recording_manager.h"

#include <fmt/format.h>

#include <system_error>

#include "audio/recording/transcript_files.h"
#include "config/recording_preferences.h"
#include "database/app_state.h"
#include "database/sqlite.h"
#include "util/meeting_folder_guard.h"

namespace corvane::audio::recording {
namespace {

namespace fs = std::filesystem;

// Whether some meeting row stores `real` (canonical) as its folder, absolute or relative to the root.
util::Result<bool> named_by_a_meeting_row(const database::Pool& pool, const fs::path& root, const fs::path& real) {
  auto lease = pool.acquire();
  if (!lease) return util::fail(lease.error().text());
  auto rows = lease->get().query<std::optional<std::string>>(
      "SELECT folder_path FROM meetings WHERE folder_path IS NOT NULL AND folder_path <> ''", {},
      [](database::Statement& row) { return row.get_opt_text(0); });
  if (!rows) return util::fail(rows.error().text());
  for (const auto& stored : *rows) {
    if (!stored) continue;
    const fs::path named = fs::path(*stored).is_absolute() ? fs::path(*stored) : root / *stored;
    std::error_code ec;
    // A stored folder that no longer exists sets the error code and counts as no match, so one
    // stale row does not end the search.
    if (fs::canonical(named, ec) == real && !ec) return true;
  }
  return false;
}

}  // namespace

util::Result<util::OrderedJson> read_saved_transcripts(const database::Pool& pool, const fs::path& recordings_root,
                                                       const std::string& folder_path) {
  auto refuse = [&](const std::string& why) {
    return util::fail(fmt::format("Failed to read transcripts.json from {}: {}", folder_path, why));
  };
  std::error_code ec;
  // Resolving links before the root test matters: a link inside the root that points elsewhere is
  // judged by its target. A folder that does not exist fails here.
  const fs::path real = fs::canonical(fs::path(folder_path), ec);
  if (ec || !fs::path(folder_path).is_absolute()) return refuse("not a meeting folder");
  // An unresolvable root is no refusal by itself; it leaves the decision to the meeting rows.
  const fs::path real_root = fs::canonical(recordings_root, ec);
  bool allowed = !ec && util::strictly_inside(real, real_root);
  if (!allowed) {
    auto named = named_by_a_meeting_row(pool, recordings_root, real);
    // A failed query is reported with its own error instead of passing for an unknown folder.
    if (!named) return refuse(named.error());
    allowed = *named;
  }
  if (!allowed) return refuse("not a meeting folder");
  // The resolved path is read, so the folder opened is the one that was judged.
  auto segments = transcripts_json::read(real);
  if (!segments) return refuse(segments.error());
  return to_json(project_disk_segments(*segments));
}

std::vector<shell::CommandEntry> transcript_commands() {
  using shell::CommandMode;
  using AppStatePtr = std::shared_ptr<database::AppState>;
  using ShellRef = std::reference_wrapper<shell::Shell>;
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command(
      "read_saved_transcripts", CommandMode::Task, 7,
      [](const std::string& folder_path, ShellRef shell, const AppStatePtr& app) {
        return read_saved_transcripts(app->database_manager.pool(), config::get_recordings_root(shell.get().stores()),
                                      folder_path);
      },
      shell::Arg<std::string>{"folderPath"}, shell::AppParam{}, shell::StateParam<database::AppState>{"state"}));
  // The live segments of the manager in the session's slot; empty when no recording runs.
  out.push_back(shell::command("get_transcript_history", CommandMode::Task, 7, [] {
    // The segments come out of the slot as a value, and the JSON is built after the slot call has
    // returned.
    auto segments = session::owner().with_manager_slot([](const std::shared_ptr<session::RecordingManager>& m) {
      return m ? m->saver().get_transcript_segments() : std::vector<TranscriptSegment>{};
    });
    return to_json(segments);
  }));
  return out;
}

}  // namespace corvane::audio::recording
