// The tray icon's menu and what its items do. The menu is never kept: every update builds a whole new menu for
// a (state, mode) pair and installs it on the icon "main-tray". Two kinds of update exist: an intermediate
// state shown at once between a click and the session's answer (`set_tray_state`, always in Normal mode), and a
// refresh from the real state (`update_tray_menu` schedules one 100 ms later; `update_tray_menu_async` is the
// refresh itself), which reads the onboarding record, the session owner's phase word (lock-free) and the pause
// flag. While onboarding is not finished the refresh shows only Open Main Window and Quit.
//
// The menu-event handler never waits: it shows the matching intermediate state, brings the main window forward
// where the item asks for it and starts the recording action as a task. The actions stop through the stop
// facade (origin TrayItem or TrayToggle, completion "recording-stop-complete" true), pause and resume through
// the session's own pause and resume, and refresh the tray themselves after a failure; the toggle with no live
// capture only asks the page to start ("tray-start-recording") and refreshes after 20 s.
//
// Failures never stop the application: they are logged (target corvane::desktop::tray) and the previous menu
// stays. What the actions reach outside the tray comes through `TrayServices`, replaceable for tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "audio/session/origin.h"
#include "audio/session/stop/stop_facade.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::desktop::tray {

enum class RecordingState : std::uint8_t { Stopped, Starting, Recording, Pausing, Paused, Resuming, Stopping };
enum class TrayMode : std::uint8_t { Normal, OnboardingMode };
std::string_view state_name(RecordingState state);
std::string_view mode_name(TrayMode mode);

inline constexpr std::string_view TRAY_ID = "main-tray";
inline constexpr std::string_view TRAY_TITLE = "Corvane";

inline constexpr std::string_view ITEM_TOGGLE = "toggle_recording";
inline constexpr std::string_view ITEM_PAUSE = "pause_recording";
inline constexpr std::string_view ITEM_RESUME = "resume_recording";
inline constexpr std::string_view ITEM_STOP = "stop_recording";
inline constexpr std::string_view ITEM_OPEN_WINDOW = "open_window";
inline constexpr std::string_view ITEM_SETTINGS = "settings";
inline constexpr std::string_view ITEM_QUIT = "quit";
inline constexpr std::string_view SETTINGS_SCRIPT = "window.location.assign('/settings')";

inline constexpr std::chrono::milliseconds REFRESH_DELAY{100};
inline constexpr std::chrono::seconds START_REQUEST_WAIT{20};

// The menu of a state in a mode. Pure.
shell::Menu build_menu(RecordingState state, TrayMode mode);

// The tray's view of the session: the phase code in bits 0-2 of `phase_word` and the pause flag. Settling (before
// or after its deadline), Poisoned and the unused codes 6 and 7 all read as Stopped.
RecordingState state_from_phase(std::uint64_t phase_word, bool paused);

struct TrayServices {
  // The session owner's phase word; default: the process-wide owner.
  std::function<std::uint64_t()> phase_word;
  // Whether the current recording is paused; default: the owner's recording state.
  std::function<bool()> is_paused;
  // Default: the process-wide stop facade.
  std::function<shell::Task<util::Result<audio::session::StopOutcome>>(shell::Shell&, audio::session::Origin,
                                                                          audio::session::StopRecordingOptions)>
      stop;
  // Default: the session's pause and resume on the process-wide owner, with a tray refresh on success.
  std::function<util::Status(shell::Shell&)> pause;
  std::function<util::Status(shell::Shell&)> resume;
  // The toggle's wait after a start request; default: the runtime's timer.
  std::function<shell::Task<void>(std::chrono::milliseconds)> sleep;
};
// Replaces the services (unset members: the process's own); an empty set restores the defaults.
void install_services(TrayServices services);

// The process's own recording controls, the defaults of the tray's, the pill's and the hot key's services: the
// session's pause and resume on the process-wide owner (a tray refresh on success) and the stop facade's stop.
util::Status pause_current_recording(shell::Shell& shell);
util::Status resume_current_recording(shell::Shell& shell);
shell::Task<util::Result<audio::session::StopOutcome>> stop_through_facade(shell::Shell& shell,
                                                                            audio::session::Origin origin,
                                                                            audio::session::StopRecordingOptions options);

// Normal only for a stored onboarding record with `completed` true.
TrayMode get_onboarding_mode(shell::Shell& shell);

void set_tray_state(shell::Shell& shell, RecordingState state);
// Fire and forget: a task that waits REFRESH_DELAY, then refreshes.
void update_tray_menu(shell::Shell& shell);
shell::Task<void> update_tray_menu_async(shell::Shell& shell);

// The handler of the icon's menu events.
void on_menu_event(shell::Shell& shell, std::string_view item_id);

// The recording actions the handler starts.
shell::Task<void> stop_recording_handler(shell::Shell& shell);
shell::Task<void> pause_recording_handler(shell::Shell& shell);
shell::Task<void> resume_recording_handler(shell::Shell& shell);
shell::Task<void> toggle_recording_handler(shell::Shell& shell);
// The toggle's start request: logs, runs `emit`, waits START_REQUEST_WAIT, runs `refresh`. Both must outlive
// the task (the caller awaits it).
shell::Task<void> request_tray_start(shell::Shell& shell, const std::function<void()>& emit,
                                     const std::function<shell::Task<void>()>& refresh);

// The command update_tray_for_onboarding.
shell::CommandEntry update_tray_for_onboarding_command();

}  // namespace corvane::desktop::tray
