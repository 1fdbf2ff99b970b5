#include "app/recording_neighbours_binding.h"

#include "database/finalize/analytics_events.h"
#include "database/finalize/folder_reading.h"
#include "shell/state.h"
#include "util/log.h"

namespace corvane::app {
namespace {
constexpr std::string_view kLogTarget = "corvane::app::recording_neighbours";
}  // namespace

audio::session::RecordingNeighbours app_recording_neighbours(Neighbours& neighbours) {
  audio::session::RecordingNeighbours out;
  out.start_recording_pause_watcher = [](shell::Shell& shell) {
    if (!shell.state().try_get<JobManager>()) return false;
    // The job manager runs no pausable job kind, so a recording has nothing to pause.
    CZ_DEBUG("No pausable background jobs: nothing to pause while recording");
    return true;
  };
  out.track_event = [](std::string_view name, const std::map<std::string, std::string>& properties) {
    database::finalize::track_event_best_effort(std::string(name), properties);
  };
  Neighbours* around = &neighbours;
  out.update_tray_menu = [around](shell::Shell& shell) { around->update_tray_menu(shell); };
  out.display_title = [](std::string_view name) { return database::finalize::default_display_title(name); };
  return out;
}

void bind_recording_neighbours(Neighbours& neighbours) {
  audio::session::install_recording_neighbours(app_recording_neighbours(neighbours));
}

std::function<shell::Task<util::Status>(shell::Shell&, std::optional<std::string>)> show_started_through_neighbours() {
  return [](shell::Shell& shell, std::optional<std::string> name) -> shell::Task<util::Status> {
    auto neighbours = audio::session::recording_neighbours();
    if (!neighbours.show_recording_started) co_return util::ok();
    co_return neighbours.show_recording_started(shell, name);
  };
}

}  // namespace corvane::app
