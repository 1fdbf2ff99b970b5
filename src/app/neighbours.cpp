/*
 * Forwards each start-up and exit operation to the area that carries it out, with little logic of
 * its own beyond adapting arguments and errors. Failures take one of two routes: operations
 * returning a Status or Result hand the error to the calling sequence, while some void setters log
 * it and let start-up go on. The object keeps no data, but its address matters, because the power
 * watch's callback and the recording binding can refer to it.
 */
#include "app/neighbours.h"

#include "jobs/manager.h"
#include "desktop/quit_guard.h"
#include "desktop/shortcut.h"

#include "app/recording_neighbours_binding.h"


#include "audio/capture/pulse_host.h"
#include "audio/devices/device_catalog.h"
#include "audio/pipeline/offline_vad.h"
#include "audio/power/power_watch.h"
#include "audio/pipeline/spill.h"
#include "audio/recording/heartbeat.h"
#include "diarization/resources.h"
#include "gateway/mcp/operations.h"
#include "parakeet_engine/commands.h"
#include "gateway/deeplink.h"
#include "summary/templates/loader.h"
#include "transcription/providers/engine_slots.h"
#include "config/meeting_detection_config.h"
#include "detection/commands.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "whisper_engine/commands.h"

namespace corvane::app {
namespace {
constexpr std::string_view kLogTarget = "corvane::app::neighbours";

}  // namespace

// ---- The neighbours' first implementations --------------------------------------------------------------------

void Neighbours::start_process_catalog() {
  audio::capture::install_pulse_host();
  audio::devices::start_process_catalog();
}
void Neighbours::start_power_watch(shell::Shell& shell) {
  // The callback holds this object and the shell by reference, so both must outlive the watch. It
  // calls the virtual update_tray_menu, so an override in a derived class is the one that runs.
  audio::power::start_power_watch(shell, [this, &shell] { update_tray_menu(shell); });
}
util::Status Neighbours::register_deep_link_scheme(shell::Shell&) { return gateway::deeplink::register_scheme(); }
void Neighbours::route_deep_links(shell::Shell& shell, const std::vector<std::string>& urls) {
  gateway::deeplink::route_urls(shell, urls);
}
util::Status Neighbours::ensure_bundled_diarization_models(shell::Shell& shell) {
  return diarization::ensure_bundled_diarization_models(shell);
}
// Two types share a name here: the object made is the full jobs::JobManager, while the plain
// JobManager of the return type is this namespace's alias for its base class.
std::shared_ptr<JobManager> Neighbours::new_job_manager(shell::Shell& shell) { return jobs::JobManager::create(shell); }
void Neighbours::sweep_orphaned_spills(shell::Shell& shell) { audio::pipeline::sweep_orphaned_spills(shell); }

util::Result<shell::Menu> Neighbours::build_tray_menu(shell::Shell&) {
  // The state is fixed rather than queried, so this menu suits only the first display;
  // update_tray_menu handles later changes.
  return desktop::tray::build_menu(desktop::tray::RecordingState::Stopped, desktop::tray::TrayMode::OnboardingMode);
}
void Neighbours::on_tray_menu_event(shell::Shell& shell, std::string_view item_id) {
  desktop::tray::on_menu_event(shell, item_id);
}
// Passing the object itself lets the unbind compare addresses, so destroying one instance leaves
// another instance's binding in place.
Neighbours::~Neighbours() { unbind_recording_neighbours(*this); }

void Neighbours::update_tray_menu(shell::Shell& shell) { desktop::tray::update_tray_menu(shell); }


void Neighbours::set_whisper_models_directory(shell::Shell& shell) {
  // The operation returns nothing, so a failure can only be seen in the log.
  if (auto set = whisper_engine::commands::set_models_directory(shell); !set) CZ_ERROR("{}", set.error());
}
void Neighbours::set_whisper_custom_words_path(shell::Shell& shell) {
  if (auto set = whisper_engine::commands::set_custom_words_config_path(shell); !set) CZ_ERROR("{}", set.error());
}
// The speech detectors read their settings file from the application-data folder; without one (no HOME nor
// XDG_CONFIG_HOME) the path stays unset and the detectors use their defaults.
void Neighbours::set_vad_config_path(shell::Shell& shell) {
  auto folder = shell.app_data_dir();
  if (!folder) {
    CZ_WARN("VAD config path not set: {}", folder.error());
    return;
  }
  audio::pipeline::set_vad_config_path(*folder);
}
// Through the transcription road's init, which also fills the one slot that recording, import and
// retranscription read (installed by bind_live_transcription before this step).
util::Status Neighbours::whisper_init() { return transcription::whisper_init(); }
void Neighbours::set_parakeet_models_directory(shell::Shell& shell) {
  parakeet_engine::commands::set_models_directory(shell);
}
void Neighbours::set_parakeet_custom_words_path(shell::Shell& shell) {
  parakeet_engine::commands::set_custom_words_config_path(shell);
}
util::Status Neighbours::parakeet_init() {
  // The engine's own init must succeed before the transcription side is initialised; on failure
  // its error is returned and the second step does not run.
  if (auto created = parakeet_engine::commands::parakeet_init(); !created) return created;
  return transcription::parakeet_init();
}

void Neighbours::refresh_mcp_install(shell::Shell&) { gateway::mcp::refresh_install_on_launch(); }

void Neighbours::set_templates_dir(const std::filesystem::path& folder) { summary::templates::set_templates_dir(folder); }
util::Status Neighbours::initialize_templates() { return summary::templates::initialize_templates(); }

util::Status Neighbours::register_global_shortcut(shell::Shell& shell, const std::string& shortcut) {
  return desktop::shortcut::register_global_shortcut(shell, shortcut);
}

util::Result<bool> Neighbours::meeting_detection_enabled(shell::Shell&) {
  auto config = config::meeting_detection::get_meeting_detection_config();
  // An unreadable configuration is reported as an error, not as false, so the caller can tell it
  // from detection being switched off.
  if (!config) return util::fail(config.error());
  return config->enabled;
}
shell::Task<util::Status> Neighbours::start_meeting_detection(shell::Shell& shell) {
  // The shell is held by reference while the coroutine is suspended, so it must outlive the
  // returned task.
  co_return co_await detection::start_meeting_detection_on_startup(shell);
}

void Neighbours::handle_exit_requested(shell::Shell& shell, shell::RunEvent& request) {
  desktop::quit_guard::handle_exit_requested(shell, request);
}
void Neighbours::disarm_heartbeat() { audio::recording::disarm_heartbeat_at_exit(); }

}  // namespace corvane::app
