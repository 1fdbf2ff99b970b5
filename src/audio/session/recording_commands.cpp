/*
 * Answers the interface's commands about the running recording (its name, folder, state, pause and
 * resume) and finds the folder of a meeting from its name and start time. `recording_commands`
 * builds the table; handlers that need the recording manager reach it through the owner's
 * `with_manager_slot` and must cope with an empty slot. The folder search first tries the exact
 * path, then scans the recordings root for folders stamped within some minutes of the start. A
 * failed folder scan or row rename does not fail its command; it ends in an empty result or a log
 * line.
 */
#include "audio/session/recording_commands.h"

#include <limits>
#include <memory>
#include <system_error>

#include "audio/recording/meeting_folder.h"
#include "audio/session/facade.h"
#include "audio/session/meeting_name.h"
#include "audio/session/notices.h"
#include "audio/session/recording_manager.h"
#include "audio/session/stop/held_finish.h"
#include "audio/session/stop/stop_road.h"
#include "config/recording_preferences.h"
#include "database/app_state.h"
#include "database/meetings_repository.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/utf8.h"

namespace corvane::audio::session {
namespace {

constexpr std::string_view kLogTarget = "corvane::audio::session::recording_commands";
namespace fs = std::filesystem;
using util::OrderedJson;

OrderedJson text_or_null(const std::optional<std::string>& text) {
  return text ? OrderedJson(*text) : OrderedJson(nullptr);
}

OrderedJson number_or_null(const std::optional<double>& value) {
  return value ? OrderedJson(*value) : OrderedJson(nullptr);
}

// The error_code overload keeps a missing or unreadable path from throwing; it counts as no
// folder.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Milliseconds that the nanosecond time point can hold; anything beyond is not a time we can format.
std::optional<util::TimePoint> time_of_millis(std::int64_t ms) {
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  // The limit is 9,223,372,036,854 ms; testing against it before the conversion keeps the step to
  // nanoseconds from overflowing in either direction.
  if (ms > limit || ms < -limit) return std::nullopt;
  return util::from_unix_millis(ms);
}

// Does nothing without an AppState or an active meeting id, and only logs a failed update, so the
// name already given to the saver stands either way.
void rename_meeting_row(shell::Shell& shell, SessionOwner& owner, const std::string& name) {
  auto app = shell.state().try_get<database::AppState>();
  if (!app) return;
  auto id = owner.cells().active_meeting_id();
  if (!id) return;
  auto renamed = database::MeetingsRepository::update_meeting_title(app->database_manager.pool(), *id, name);
  if (!renamed) CZ_WARN("[MEETING_ROW] failed to rename the row of {} ({})", *id, renamed.error());
}

}  // namespace

// Matches folders by the end of their name and uses `name` only to choose among several. A single
// match is returned even if it begins differently, which also covers a meeting whose title has
// changed. With several, exactly one must begin with `name`; otherwise the result is empty rather
// than a guess.
std::optional<fs::path> find_folder_by_time_window(const fs::path& root, std::int64_t start_ms, std::string_view name,
                                                   std::int64_t window) {
  auto start = time_of_millis(start_ms);
  if (!start || window < 0) return std::nullopt;
  std::vector<std::string> stamps;
  // One suffix per minute on both sides: a window of 1 gives the stamps of the start minus one
  // minute, the start, and the start plus one minute.
  for (std::int64_t k = -window; k <= window; ++k) {
    stamps.push_back("_" + recording::folder_stamp(*start + std::chrono::minutes(k)));
  }
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::nullopt;
  std::vector<std::pair<fs::path, bool>> found;  // folder, its name starts with `name`
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // is_directory follows links, so the separate is_symlink test is what leaves out a link to a
    // folder. An entry that cannot be examined is skipped and the scan goes on, whereas an error
    // in stepping the iterator ends the scan with what was found so far.
    if (!it->is_directory(entry_ec) || entry_ec || it->is_symlink(entry_ec) || entry_ec) continue;
    auto folder_name = it->path().filename().string();
    if (!util::is_valid_utf8(folder_name)) continue;
    for (const auto& stamp : stamps) {
      if (!folder_name.ends_with(stamp)) continue;
      found.emplace_back(it->path(), !name.empty() && folder_name.starts_with(name));
      // Without the break, a folder matching a repeated stamp would be listed twice and look
      // ambiguous.
      break;
    }
  }
  if (found.empty()) return std::nullopt;
  if (found.size() == 1) return found.front().first;
  std::optional<fs::path> flagged;
  for (const auto& [path, named] : found) {
    if (!named) continue;
    if (flagged) return std::nullopt;
    flagged = path;
  }
  return flagged;
}

std::optional<fs::path> meeting_folder_from_metadata(const fs::path& root, std::string_view meeting_name,
                                                     std::int64_t start_ms, util::TimePoint now) {
  auto safe = recording::sanitize_filename(meeting_name);
  auto start = time_of_millis(start_ms);
  if (!start) {
    CZ_WARN("Invalid start_time: {}, using current time", start_ms);
    // Both lookups below still run after this fallback, around the present minute.
    start = now;
  }
  auto exact = root / (safe + "_" + recording::folder_stamp(*start));
  if (is_folder(exact)) {
    CZ_INFO("Found meeting folder: {}", util::utf8_lossy_path(exact));
    return exact;
  }
  // Searches with the sanitized name, because that is the form the exact path above expects at the
  // start of a folder name.
  if (auto found = find_folder_by_time_window(root, util::to_unix_millis(*start), safe, FOLDER_TIME_WINDOW_MINUTES)) {
    CZ_INFO("Found matching meeting folder (time-window): {}", util::utf8_lossy_path(*found));
    return found;
  }
  CZ_WARN("No matching folder found for meeting: {} (start_time: {})", util::title_token(meeting_name), start_ms);
  return std::nullopt;
}

OrderedJson recording_state_json(SessionOwner& owner, Instant now) {
  OrderedJson out = OrderedJson::object();
  // Both phase fields are read before the slot is entered, so they are filled in even when no
  // manager is there.
  out["is_recording"] = capture_live(owner.phase_word());
  out["is_stopping"] = owner.phase_at(now) == PhaseCode::Stopping;
  owner.with_manager_slot([&out](const std::shared_ptr<RecordingManager>& manager) {
    const RecordingState* state = manager ? manager->state().get() : nullptr;
    if (!state) {
      // Writes the same keys as the branch below, so a reader finds each field in both cases;
      // unknown durations are null, while the pause total is 0.
      out["is_paused"] = false;
      out["is_active"] = false;
      out["recording_duration"] = nullptr;
      out["active_duration"] = nullptr;
      out["total_pause_duration"] = 0.0;
      out["current_pause_duration"] = nullptr;
      return;
    }
    bool paused = state->is_paused();
    out["is_paused"] = paused;
    out["is_active"] = state->is_recording() && !paused;
    out["recording_duration"] = number_or_null(state->get_recording_duration());
    out["active_duration"] = number_or_null(state->get_active_recording_duration());
    out["total_pause_duration"] = state->get_total_pause_duration();
    out["current_pause_duration"] = number_or_null(state->get_current_pause_duration());
  });
  return out;
}

// The handlers are kept in the returned table and capture the owner as a pointer. `tray` may be
// empty, in which case pause and resume get a null refresh.
std::vector<shell::CommandEntry> recording_commands(SessionOwner& o, TrayRefresh tray) {
  using shell::CommandMode;
  SessionOwner* owner = &o;  // the owner outlives the command table
  std::vector<shell::CommandEntry> out;

  out.push_back(shell::command("get_recording_meeting_id", CommandMode::Task, 6,
                               [owner] { return text_or_null(owner->cells().active_meeting_id()); }));

  out.push_back(shell::command(
      "set_recording_meeting_name", CommandMode::Task, 6,
      [owner](std::string given, std::reference_wrapper<shell::Shell> shell) -> util::Status {
        // Cleaned once, so the saver and the database row receive the same text.
        const std::string name = clean_meeting_name(given);
        bool renamed = owner->with_manager_slot([&name](const std::shared_ptr<RecordingManager>& manager) {
          if (!manager) return false;
          manager->saver().set_meeting_name(name);
          return true;
        });
        // Without a manager the command fails here, before the database is touched.
        if (!renamed) return util::fail(std::string(NO_ACTIVE_MANAGER));
        // The database write happens after the slot's lock is released so that it never holds up capture.
        rename_meeting_row(shell.get(), *owner, name);
        return {};
      },
      shell::Arg<std::string>{"meetingName"}, shell::AppParam{}));

  out.push_back(shell::command("get_recording_meeting_name", CommandMode::Task, 6, [owner] {
    return owner->with_manager_slot([](const std::shared_ptr<RecordingManager>& manager) {
      return manager ? text_or_null(manager->saver().meeting_name()) : OrderedJson(nullptr);
    });
  }));

  out.push_back(shell::command("get_meeting_folder_path", CommandMode::Task, 6, [owner] {
    return owner->with_manager_slot([](const std::shared_ptr<RecordingManager>& manager) {
      // Null covers both an empty slot and a manager whose saver has no folder.
      if (!manager || !manager->saver().meeting_folder()) return OrderedJson(nullptr);
      return OrderedJson(util::utf8_lossy_path(*manager->saver().meeting_folder()));
    });
  }));

  out.push_back(shell::command(
      "get_meeting_folder_path_from_metadata", CommandMode::Task, 6,
      [](std::string name, std::int64_t start_ms, std::reference_wrapper<shell::Shell> shell) {
        auto root = config::get_recordings_root(shell.get().stores());
        auto found = meeting_folder_from_metadata(root, name, start_ms, util::now_utc());
        return found ? OrderedJson(util::utf8_lossy_path(*found)) : OrderedJson(nullptr);
      },
      shell::Arg<std::string>{"meetingName"}, shell::Arg<std::int64_t>{"startTime"}, shell::AppParam{}));

  out.push_back(shell::command("get_recording_state", CommandMode::Task, 6, [owner] {
    return recording_state_json(*owner, std::chrono::steady_clock::now());
  }));

  // A page loaded while a stopped meeting's audio waits for room shows the notices it missed.
  out.push_back(shell::command("get_held_audio", CommandMode::Task, 6, [] {
    OrderedJson held = OrderedJson::array();
    for (const auto& h : held_audio_notices()) {
      OrderedJson entry = OrderedJson::object();
      entry["meeting_id"] = h.meeting_id;
      entry["notice"] = notice_payload(h.notice);
      held.push_back(std::move(entry));
    }
    return held;
  }));

  out.push_back(shell::command("is_recording_paused", CommandMode::Task, 6, [owner] {
    return owner->with_manager_slot([](const std::shared_ptr<RecordingManager>& manager) {
      // With no manager or no state the answer is false, not an error.
      return manager && manager->state() && manager->state()->is_paused();
    });
  }));

  out.push_back(shell::command(
      "pause_recording", CommandMode::Task, 6,
      [owner, tray](std::reference_wrapper<shell::Shell> shell) {
        return pause_recording(shell.get(), *owner, tray ? tray() : nullptr);
      },
      shell::AppParam{}));
  out.push_back(shell::command(
      "resume_recording", CommandMode::Task, 6,
      [owner, tray](std::reference_wrapper<shell::Shell> shell) {
        return resume_recording(shell.get(), *owner, tray ? tray() : nullptr);
      },
      shell::AppParam{}));
  return out;
}

std::vector<shell::CommandEntry> recording_commands() {
  // The tray refresh is read at each call: the stop road's services are installed after the table is built.
  return recording_commands(owner(), [] { return stop_road()->services().update_tray_menu; });
}

}  // namespace corvane::audio::session
