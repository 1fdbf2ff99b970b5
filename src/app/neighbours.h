// What the start-up and exit sequences need from the areas around the application core, one virtual operation
// per call of the sequences. `Neighbours`' own implementations call the areas (the process catalogue, the power
// watch, deep links, the spill sweep, the tray, ...); a test derives from it to stand in for the ones it does not
// want to reach, so the sequences are tested without the whole program.
//
// Beside it are the shared-state slots that the sequences fill before the areas read them (the summary-model
// slot, the launch deep links; the notification-manager slot is notifications/manager.h's).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/pool.h"
#include "desktop/tray.h"
#include "desktop/window_utils.h"
#include "gateway/deeplink.h"
#include "jobs/job_manager_base.h"
#include "llm/builtin_ai.h"
#include "shell/deep_links.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/force_quit.h"
#include "util/result.h"

namespace corvane::app {

// ---- Shared-state slots ---------------------------------------------------------------------------------------

// Managed state of the local summary models, registered empty before any window; filled by its start-up task.
using llm::ModelManagerState;

// Deep links the process was launched with, parked for the page to drain (the gateway's deep-link router).
using gateway::deeplink::LaunchDeepLinks;

// ---- Jobs and quitting ----------------------------------------------------------------------------------------

// The job manager's base and the force-quit flag live below the application core, so that the job system and
// the shell integration link them without the core; the core's sequences use them under these names.
using JobManager = jobs::JobManagerBase;
using jobs::JOB_DRAIN_INTERVAL;
using jobs::JOB_DRAIN_POLLS;
using jobs::Sleeper;
using util::FORCE_QUIT_REQUESTED;

// ---- Window helpers and deep links ----------------------------------------------------------------------------

using desktop::window_utils::MAIN_WINDOW;

// Items of the tray menu, and the script with which its Settings item shows the settings page.
inline constexpr std::string_view TRAY_OPEN_WINDOW = desktop::tray::ITEM_OPEN_WINDOW;
inline constexpr std::string_view TRAY_TOGGLE_RECORDING = desktop::tray::ITEM_TOGGLE;
inline constexpr std::string_view TRAY_SETTINGS = desktop::tray::ITEM_SETTINGS;
inline constexpr std::string_view TRAY_QUIT = desktop::tray::ITEM_QUIT;
inline constexpr std::string_view TRAY_SETTINGS_SCRIPT = desktop::tray::SETTINGS_SCRIPT;
using shell::DEEP_LINK_SCHEME;

// The main-window helpers (desktop/window_utils.h).
using desktop::window_utils::focus_main_window;
using desktop::window_utils::surface_main_window;

// Whether a forwarded second launch should raise the main window: false when an argument after the first is a
// link of the application's scheme (the one test of shell/deep_links.h).
using gateway::deeplink::second_instance_should_focus;

// ---- The neighbours -------------------------------------------------------------------------------------------

class Neighbours {
 public:
  // Unbinds itself from the recording road when it is bound there (recording_neighbours_binding.h).
  virtual ~Neighbours();

  // Devices and power.
  virtual void start_process_catalog();
  virtual void start_power_watch(shell::Shell& shell);

  // Deep links (gateway/deeplink.h: the scheme handler through xdg-mime, the router).
  virtual util::Status register_deep_link_scheme(shell::Shell& shell);
  virtual void route_deep_links(shell::Shell& shell, const std::vector<std::string>& urls);

  virtual util::Status ensure_bundled_diarization_models(shell::Shell& shell);
  virtual std::shared_ptr<JobManager> new_job_manager(shell::Shell& shell);
  virtual void sweep_orphaned_spills(shell::Shell& shell);

  // Tray (desktop/tray.h): the first menu (Stopped, onboarding mode), the menu handler, the delayed refresh.
  virtual util::Result<shell::Menu> build_tray_menu(shell::Shell& shell);
  virtual void on_tray_menu_event(shell::Shell& shell, std::string_view item_id);
  virtual void update_tray_menu(shell::Shell& shell);

  // Speech engines and voice activity.
  virtual void set_whisper_models_directory(shell::Shell& shell);
  virtual void set_whisper_custom_words_path(shell::Shell& shell);
  virtual void set_vad_config_path(shell::Shell& shell);
  virtual util::Status whisper_init();
  virtual void set_parakeet_models_directory(shell::Shell& shell);
  virtual void set_parakeet_custom_words_path(shell::Shell& shell);
  virtual util::Status parakeet_init();

  // Gateway.
  virtual void refresh_mcp_install(shell::Shell& shell);

  // Summary templates.
  virtual void set_templates_dir(const std::filesystem::path& folder);
  virtual util::Status initialize_templates();

  virtual util::Status register_global_shortcut(shell::Shell& shell, const std::string& shortcut);

  // Meeting detection: whether its saved settings enable it, and its start.
  virtual util::Result<bool> meeting_detection_enabled(shell::Shell& shell);
  virtual shell::Task<util::Status> start_meeting_detection(shell::Shell& shell);

  // Exit: the quit guard's decision on an exit request (desktop/quit_guard.h), the reliability heartbeat's
  // disarm.
  virtual void handle_exit_requested(shell::Shell& shell, shell::RunEvent& request);
  virtual void disarm_heartbeat();
};

}  // namespace corvane::app
