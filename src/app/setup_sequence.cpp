#include "app/setup_sequence.h"

#include <chrono>

#include "jobs/manager.h"

#include "app/analytics_binding.h"
#include "app/audio_file_server.h"
#include "app/build_identity.h"
#include "app/crash_evidence.h"
#include "app/crash_evidence_hook.h"
#include "app/engine_bindings.h"
#include "app/launch_notices.h"
#include "app/recording_neighbours_binding.h"
#include "app/session_wiring.h"
#include "app/summary_bindings.h"
#include "audio/common/folder_copy.h"
#include "audio/session/facade.h"
#include "audio/capture/capture_backend.h"
#include "transcription/providers/engine_slots.h"
#include "config/recording_preferences.h"
#include "config/default_config_files.h"
#include "config/global_shortcut_config.h"
#include "config/resource_paths.h"
#include "desktop/pill_window.h"
#include "database/app_state.h"
#include "finalize/reconcile.h"
#include "gateway/lifecycle/config.h"
#include "gateway/events/bridge.h"
#include "gateway/host/recording_indicators.h"
#include "gateway/lifecycle/lifecycle.h"
#include "gateway/lifecycle/runtime_commands.h"
#include "gateway/mcp/operations.h"
#include "import/import_start.h"
#include "retranscription/retranscription_start.h"
#include "gateway/lifecycle/schema.h"
#include "gateway/server_version.h"
#include "gateway/webhooks/dispatcher.h"
#include "database/launch_repair.h"
#include "import/unfinished_imports.h"
#include "llm/builtin_ai.h"
#include "llm/commands.h"
#include "llm/client.h"
#include "notifications/commands.h"
#include "notifications/handlers.h"
#include "app/detection_binding.h"
#include "parakeet_engine/commands.h"
#include "recordings/backfill.h"
#include "recordings/cleanup.h"
#include "recordings/repair.h"
#include "recordings/retention_sweep.h"
#include "recordings/telemetry.h"
#include "shell/state.h"
#include "util/debug_format.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/time_format.h"
#include "whisper_engine/commands.h"

namespace corvane::app {
namespace {
constexpr std::string_view kLogTarget = "corvane::app";

// Deep links (steps 5 to 7): the run-time scheme registration and the parking of launch links.
void set_up_deep_links(shell::Shell& shell, Neighbours& neighbours) {
  if (gateway::read_gateway_config().deeplink_enabled) {
    if (auto r = neighbours.register_deep_link_scheme(shell); !r) {
      CZ_WARN("deep-link: could not register corvanezyle scheme at runtime: {}", r.error());
    }
  }
  gateway::deeplink::park_launch_links(shell);
}

void build_tray(shell::Shell& shell, Neighbours& neighbours) {
  auto menu = neighbours.build_tray_menu(shell);
  util::Status made = menu ? util::Status{} : util::fail(menu.error());
  if (made) {
    shell::TrayConfig tray;
    tray.id = std::string(TRAY_ID);
    tray.tooltip = std::string(TRAY_TOOLTIP);
    tray.menu = std::move(*menu);
    tray.middle_click_item = std::string(TRAY_OPEN_WINDOW);
    made = shell.create_tray(tray);
  }
  if (!made) {
    CZ_ERROR("Failed to create system tray: {}", made.error());
    return;
  }
  shell.runtime().spawn([&shell, &neighbours] { neighbours.update_tray_menu(shell); });
}

void spawn_global_shortcut_task(shell::Shell& shell, Neighbours& neighbours) {
  shell.runtime().spawn([&shell, &neighbours] {
    // Reads the settings and logs the disabled, enabled and unreadable cases itself.
    auto shortcut = config::global_shortcut::startup_shortcut_to_register();
    if (!shortcut) return;
    if (auto r = neighbours.register_global_shortcut(shell, *shortcut); r) {
      CZ_INFO("Global shortcut '{}' auto-registered successfully", *shortcut);
    } else {
      CZ_ERROR("Failed to auto-register global shortcut '{}': {}", *shortcut, r.error());
    }
  });
}

void spawn_meeting_detection_task(shell::Shell& shell, Neighbours& neighbours) {
  shell.runtime().spawn_task([&shell, &neighbours]() -> shell::Task<void> {
    auto enabled = neighbours.meeting_detection_enabled(shell);
    if (!enabled) {
      CZ_ERROR("Failed to load meeting detection config: {}", util::redact_paths_in_text(enabled.error()));
      co_return;
    }
    if (!*enabled) {
      CZ_INFO("Meeting detection is disabled in config, skipping auto-start");
      co_return;
    }
    if (!shell.state().is_managed<database::AppState>()) {
      CZ_WARN(
          "Meeting detection auto-start skipped: AppState not yet managed (first launch deferred to onboarding). "
          "Detection will activate on next launch after onboarding completes.");
      co_return;
    }
    if (auto r = co_await neighbours.start_meeting_detection(shell); r) {
      CZ_INFO("Meeting detection started successfully on app startup");
    } else {
      CZ_ERROR("Failed to start meeting detection on startup: {}", r.error());
    }
  });
}

// Where the program found what it carries (or that it is missing), so a broken installation shows in the log.
void log_resources() {
  auto paths = config::resource_paths();
  if (!paths) return;
  for (auto [what, path] : {std::pair{"Page folder", &paths->page_folder},
                            std::pair{"Voice-activity model", &paths->vad_model}}) {
    std::error_code ec;
    if (std::filesystem::exists(*path, ec)) {
      CZ_INFO("{}: {}", what, util::redact_path(*path));
    } else {
      CZ_WARN("{} not found: {}", what, util::redact_path(*path));
    }
  }
}

void set_up_templates(shell::Shell& shell, Neighbours& neighbours) {
  CZ_INFO("Initializing templates directory...");
  auto dir = shell.app_data_dir();
  if (!dir) {
    CZ_WARN("Failed to resolve app data directory for templates");
    return;
  }
  auto templates = *dir / TEMPLATES_FOLDER;
  CZ_INFO("Setting templates directory to: {}", util::debug_str(util::redact_paths_in_text(templates.string())));
  neighbours.set_templates_dir(templates);
  if (auto r = neighbours.initialize_templates(); !r) CZ_WARN("Failed to initialize default templates: {}", r.error());
}

}  // namespace

void replace_app_menu_quit(shell::Shell& shell, std::optional<shell::Menu> current) {
  constexpr std::string_view kLogTarget = "corvane::app::quit_guard";
  if (!current) {
    CZ_WARN("replace_app_menu_quit: no menu installed; skipping");
    return;
  }
  if (current->items.empty() || current->items.front().kind != shell::MenuItemKind::Submenu) {
    CZ_WARN("replace_app_menu_quit: first menu is not a submenu; skipping");
    return;
  }
  auto& submenu = current->items.front().children;
  if (submenu.empty()) {
    CZ_WARN("replace_app_menu_quit: app submenu is empty; skipping");
    return;
  }
  CZ_INFO("replace_app_menu_quit: found {} items in the first submenu", submenu.size());
  for (std::size_t i = 0; i < submenu.size(); ++i) CZ_INFO("  [{}] id={}", i, util::debug_str(submenu[i].id));
  submenu.pop_back();
  shell::MenuItem quit;
  quit.id = std::string(APP_MENU_QUIT);
  quit.text = std::string(QUIT_ITEM_TEXT);
  quit.enabled = true;
  quit.accelerator = std::string(QUIT_ITEM_ACCELERATOR);
  submenu.push_back(std::move(quit));
  if (auto r = shell.set_app_menu(*current); !r) {
    CZ_ERROR("quit_guard::setup_app_menu: replace_app_menu_quit failed: {}", r.error());
    return;
  }
  CZ_INFO("Replaced the application menu's Quit with custom item (Ctrl+Q routes through ExitRequested)");
}

void reset_setup_bindings() {
  unbind_recording_neighbours();
  unbind_meeting_detection();
  unbind_summary_canceller();
  notifications::clear_notification_handlers();
  unbind_product_analytics();
  transcription::whisper_engine_slot().clear();
  transcription::parakeet_engine_slot().clear();
  whisper_engine::commands::release_run_state();
  parakeet_engine::commands::release_run_state();
  config::set_audio_server_restrictor({});
  // A recording that stopped during the run settles for 15 s in the process-wide session owner, and the launch
  // rebuild and the destructive commands wait while it does: the next run in this process (a relaunch in a test)
  // starts with the machine free, as a new process would.
  auto& owner = audio::session::owner();
  const auto now = std::chrono::steady_clock::now();
  if (owner.phase_at(now) == audio::session::PhaseCode::Settling) {
    owner.submit(audio::session::command::StopFinished{}, now + audio::session::SETTLING_PERIOD);
  }
}

util::Status run_setup(shell::Shell& shell, Neighbours& neighbours, RunEvents& run_events, SetupOptions options) {
  // 1. Crash evidence: the session marker of this run.
  {
    auto dir = shell.app_data_dir();
    crash_evidence::start_session(dir ? std::optional<std::filesystem::path>(*dir) : std::nullopt);
  }
  // The session owner reaches the crash evidence and serves the slot, the gates and the repositories from here on.
  install_session_owner();
  // Product analytics: best-effort events on this runtime; the lower areas' usage events go to its sender.
  bind_product_analytics(shell);
  // The transcription road reaches the Parakeet engine through its own slot.
  bind_parakeet_engine_slot();
  bind_live_transcription();
  bind_recording_neighbours(neighbours);
  // The summary pipeline learns an Ollama model's context window through its own metadata cache.
  llm::install_summary_context_hook();
  // The gateway reports this build's version as the API's server version.
  gateway::set_server_version(APP_VERSION);
  // Deleting a meeting cancels its summary run.
  bind_summary_canceller();
  // The gateway's recordings show the same floating pill as the hot key's.
  gateway::install_recording_pill(desktop::pill::show_recording_overlay);
  // The summary pipeline writes built-in summaries through the local model helper.
  llm::install_builtin_generation_hooks();
  // 2. Written before the steps, not after them.
  CZ_INFO("Application setup complete");

  // 3-4. Devices and power.
  neighbours.start_process_catalog();
  neighbours.start_power_watch(shell);

  // 5-7. Deep links (the URL-opened handler itself is wired into the shell when it is built).
  set_up_deep_links(shell, neighbours);

  // 8. Diarization models carried with the application.
  if (auto r = neighbours.ensure_bundled_diarization_models(shell); !r) {
    CZ_ERROR("diarization model install failed (diarization unavailable until fixed): {}", r.error());
  }

  // 9. The job manager, registered as the exit sequence's base and as the job system's own type (the job
  // commands, the gateway and the progress road look it up so); an already registered one is kept.
  if (auto manager = neighbours.new_job_manager(shell)) {
    if (auto full = std::dynamic_pointer_cast<jobs::JobManager>(manager)) shell.state().manage<jobs::JobManager>(full);
    shell.state().manage<JobManager>(std::move(manager));
  }
  import::register_import_retry_start(shell);
  retranscription::register_retranscription_retry_start(shell);

  // 10. The Quit item (its exit request passes the quit guard, like every other quit the user asks for).
  replace_app_menu_quit(shell, options.current_app_menu ? options.current_app_menu() : std::nullopt);

  // 12-13. Spill sweep, tray.
  neighbours.sweep_orphaned_spills(shell);
  build_tray(shell, neighbours);

  // 14-15. Notifications.
  CZ_INFO("Initializing notification system...");
  shell.runtime().spawn_task([&shell] { return notifications::start_notification_system(shell); });
  notifications::setup_notification_handlers(shell);
  // The meeting toasts' answers start and stop recordings.
  bind_meeting_detection(shell, neighbours);

  // 16-20. Speech engines and the local summary models.
  neighbours.set_whisper_models_directory(shell);
  neighbours.set_whisper_custom_words_path(shell);
  neighbours.set_vad_config_path(shell);
  log_resources();
  shell.runtime().spawn([&neighbours] {
    if (auto r = neighbours.whisper_init(); !r) CZ_ERROR("Failed to initialize Whisper engine on startup: {}", r.error());
  });
  neighbours.set_parakeet_models_directory(shell);
  neighbours.set_parakeet_custom_words_path(shell);
  shell.runtime().spawn([&neighbours] {
    if (auto r = neighbours.parakeet_init(); !r) {
      CZ_ERROR("Failed to initialize Parakeet engine on startup: {}", r.error());
    }
  });
  shell.runtime().spawn_task([&shell]() -> shell::Task<void> { co_await llm::run_model_manager_startup(shell); });

  // Every later change of the recordings root moves the audio server's allowed folder with it. The server itself
  // is started by the page's command, on the root read then.
  connect_recordings_root_to_audio_server();
  // Saving the recording preferences selects the system-audio capture backend they name.
  audio::capture::install_backend_selector();

  // 21. The database: the one step whose failure ends start-up. The launch repair runs on the fresh pool: the
  // folder-path backfill and stale-path repair, the reconcile of meetings left recording, the folder files left
  // unwritten by a full disk, the clean-up of what
  // recordings transfers left behind and the retention sweep.
  database::StartupOptions startup;
  database::LaunchRepairServices repair_services;
  repair_services.backfill_relativize_folder_paths = recordings::backfill_relativize_folder_paths;
  repair_services.repair_stale_folder_paths = recordings::repair_stale_folder_paths;
  repair_services.emit_stale_path_repair_outcome = recordings::emit_stale_path_repair_outcome;
  repair_services.run_launch_cleanup = [](shell::Shell& shell, const std::filesystem::path& root) {
    recordings::run_launch_cleanup(shell, root);
  };
  repair_services.run_launch_retention_sweep = [](shell::Shell& shell, const database::Pool& pool) {
    recordings::run_launch_retention_sweep(shell.stores(), pool, util::now_utc());
  };
  repair_services.reconcile_recording_rows_at_launch = [](const database::Pool& pool, const std::filesystem::path& root) {
    finalize::reconcile_recording_rows_at_launch(pool, root);
  };
  repair_services.rewrite_stale_folder_copies = audio::common::rewrite_stale_folder_copies;
  repair_services.remove_unfinished_imports = [](shell::Shell& shell, const database::Pool& pool,
                                                  const std::filesystem::path& root) {
    tell_interrupted_imports(shell, import::remove_unfinished_imports(shell.stores(), pool, root));
  };
  startup.repair_steps = database::launch_repair_steps(shell, std::move(repair_services));
  if (auto r = database::initialize_database_on_startup(shell, std::move(startup)); !r) {
    // Another file in the database's place is a known condition with a remedy the user can take: it is said in
    // those words and ends the start with status 1, not as a crash.
    auto dir = shell.app_data_dir();
    const bool foreign = dir && database::database_file_is_foreign(*dir);
    std::string message = foreign ? database::foreign_database_message()
                                  : "Failed to initialize database: " + util::debug_str(r.error());
    CZ_ERROR("{}", message);
    if (foreign) CZ_ERROR("The database could not be opened: {}", r.error());
    if (options.fatal) {
      options.fatal(message);
    } else if (foreign) {
      crash_evidence::exit_on_known_failure(message, 1);
    } else {
      crash_evidence::panic(message);
    }
    return util::ok();
  }

  // 22-23. Gateway schema, boot start and the AI-client refresh.
  if (auto state = shell.state().try_get<database::AppState>()) {
    if (auto r = gateway::ensure_gateway_schema(state->database_manager.pool()); !r) {
      CZ_ERROR("gateway: failed to ensure gateway schema at startup: {}", r.error().text());
    }
  } else {
    CZ_DEBUG("gateway: schema not ensured yet (no pool - database deferred to onboarding)");
  }
  // The gateway's own start under the one start claim, with its pairing steps (the pairing tables, the refresh of
  // a window still open); each start, this one and the later restarts and switches, bridges the interface events
  // to its new bus and runs the webhook fan-out on it.
  gateway::StartOptions start_options{.pairing = gateway::pairing_startup()};
  start_options.spawn_webhook_fanout = gateway::webhooks::dispatcher::start_webhook_fanout;
  start_options.spawn_event_bridge = [](shell::Shell& app, const gateway::EventBus& bus) {
    return gateway::events::spawn_event_bridge(app.listeners(), bus);
  };
  gateway::spawn_boot_start(shell, std::move(start_options));
  gateway::mcp::register_client_detection(shell);
  neighbours.refresh_mcp_install(shell);

  // 24. Settings files: the heading line here, before the task starts.
  CZ_INFO("Initializing custom words and VAD config...");
  shell.runtime().spawn([] { config::initialize_default_config_files(); });

  // 25. Summary templates.
  set_up_templates(shell, neighbours);

  // 26-27. Global shortcut and meeting detection.
  CZ_INFO("Checking global shortcut configuration...");
  spawn_global_shortcut_task(shell, neighbours);
  CZ_INFO("Checking meeting detection configuration for auto-start...");
  spawn_meeting_detection_task(shell, neighbours);

  // 28. The main window's close handler.
  if (shell.window(MAIN_WINDOW)) {
    CZ_INFO("Setting up main window close handler (closing hides the window)...");
    run_events.install_main_close_handler();
  }
  return util::ok();
}

}  // namespace corvane::app
