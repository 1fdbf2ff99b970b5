/*
 * Keeps one process-wide set of callbacks through which a recording start reaches other parts of
 * the program, and wraps their use with fallbacks. A caller takes a copy with
 * recording_neighbours() and passes it to the helpers, which treat an unset callback as a feature
 * that is absent. A failing callback is logged and replaced by a default, so none of these helpers
 * can fail a start through its result.
 */
#include "audio/session/recording_neighbours.h"

#include <cstdlib>
#include <mutex>

#include "util/debug_format.h"
#include "util/log.h"
#include "util/utf8.h"

namespace corvane::audio::session {
namespace {
constexpr std::string_view kLogTarget = "corvane::audio::session::start";

std::mutex neighbours_mutex;
RecordingNeighbours& installed() {
  static RecordingNeighbours neighbours;
  return neighbours;
}

}  // namespace

void install_recording_neighbours(RecordingNeighbours neighbours) {
  std::lock_guard lock(neighbours_mutex);
  installed() = std::move(neighbours);
}

RecordingNeighbours recording_neighbours() {
  std::lock_guard lock(neighbours_mutex);
  // Returns a copy made under the lock, so callbacks run without holding it and a later install
  // does not change a set already in use.
  return installed();
}

bool start_diarization_flag(const RecordingNeighbours& neighbours) {
  if (!neighbours.diarization_enabled) return false;
  auto enabled = neighbours.diarization_enabled();
  if (!enabled) {
    CZ_WARN("[snapshot] Failed to read speaker diarization effective gate ({}); defaulting diarization snapshot to "
            "disabled",
            enabled.error());
    return false;
  }
  return *enabled;
}

bool should_start_live_precompute(bool saves_audio, bool diarization_enabled) {
  if (!saves_audio || !diarization_enabled) return false;
  // The variable is read at each call. Surrounding blanks and letter case do not matter: "1" and "
  // TRUE " disable the precompute, while "0", "yes" or an empty value leave it on.
  const char* raw = std::getenv(std::string(DISABLE_LIVE_PRECOMPUTE_ENV).c_str());
  // A value that is not text disables nothing.
  if (raw == nullptr || !util::is_valid_utf8(raw)) return true;
  const std::string_view value = util::utf8_trim(raw);
  return value != "1" && !util::ascii_iequals(value, "true");
}

std::shared_ptr<pipeline::LiveDiarizationSender> maybe_create_live_diarization_staging(
    shell::Shell& shell, const RecordingNeighbours& neighbours, bool auto_save, bool diarization_enabled) {
  if (!should_start_live_precompute(auto_save, diarization_enabled) || !neighbours.live_diarization) return nullptr;
  auto recorder = neighbours.live_diarization(shell);
  if (!recorder) {
    CZ_WARN("[diarization-staging] failed to start live precompute ({}); falling back to cold-batch on stop",
            recorder.error());
    return nullptr;
  }
  // Success may still carry a null recorder, which the caller gets as it is.
  if (*recorder) CZ_INFO("[diarization-staging] live precompute recorder started");
  return *recorder;
}

std::optional<std::string> bind_detection_origin(shell::Shell& shell, const RecordingNeighbours& neighbours,
                                                 Cells& cells, std::optional<std::uint64_t> detection_generation) {
  std::optional<DetectionView> view;
  if (neighbours.detection) view = neighbours.detection(shell);
  std::optional<std::uint64_t> current = view ? view->generation : std::nullopt;
  std::optional<std::string> tracked = view ? view->tracked_app : std::nullopt;
  std::optional<std::string> bound;
  // The app is bound only if the start names the generation that is still current: 7 against 7
  // binds the tracked app, 7 against 8 or a start without a generation binds none. The empty
  // result is written to the cells too, replacing an earlier origin.
  if (detection_generation && current && *detection_generation == *current) bound = tracked;
  cells.bind_detection_origin(bound);
  CZ_INFO("[recording-origin] bound={} detection_generation={} current_gen={} tracked={}",
          bound ? *bound : std::string("manual"), util::debug_form(detection_generation), util::debug_form(current),
          util::debug_form(tracked));
  return bound;
}

std::string meeting_row_title(const RecordingNeighbours& neighbours, const std::string& meeting_name) {
  if (neighbours.display_title) {
    if (auto title = neighbours.display_title(meeting_name)) return *title;
  }
  return meeting_name;
}

void start_pause_watcher(shell::Shell& shell, const RecordingNeighbours& neighbours) {
  // An unset callback and one that answers false both end in the warning.
  if (neighbours.start_recording_pause_watcher && neighbours.start_recording_pause_watcher(shell)) return;
  CZ_WARN("JobManager state unavailable; skipping recording pause watcher");
}

void spawn_tray_update(shell::Shell& shell, const RecordingNeighbours& neighbours) {
  if (!neighbours.update_tray_menu) return;
  auto refresh = neighbours.update_tray_menu;
  // The callback is copied into the task, but the shell is held by reference and must outlive it.
  shell.runtime().spawn([refresh, &shell] { refresh(shell); });
}

}  // namespace corvane::audio::session
