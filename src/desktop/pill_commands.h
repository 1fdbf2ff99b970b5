// The pill page's commands: show and hide the pill (pill_window.h), its recording controls and its layout.
//
//   overlay_pause_recording / overlay_resume_recording: the session's pause or resume ("Failed to pause
//     recording: {}" / "Failed to resume recording: {}"), then a tray refresh;
//   overlay_stop_recording: the stop facade with origin OverlayPill, completion "recording-stop-complete" true,
//     the main window left where it is ("Failed to stop recording: {}"), then a tray refresh;
//   overlay_open_finish_now: brings the main window forward ("main window not found"); the recording goes on;
//   overlay_start_drag: the window drag ("Failed to start dragging the recording overlay: {}");
//   set_overlay_expanded ("expanded"): 212 × 80 or 124 × 34 with the top-left corner kept ("Failed to resize
//     recording overlay: {}"), under PILL_FRAME_WRITE;
//   overlay_set_cursor_regions ("regions"): the page's button areas (pill_hover.h);
//   get_pill_capture_status (pill_capture.h).
// Without a pill window drag and resize answer null and do nothing. What the controls reach outside the pill
// comes through `PillServices`, replaceable for tests.
#pragma once

#include <functional>
#include <vector>

#include "audio/session/origin.h"
#include "audio/session/stop/stop_facade.h"
#include "shell/dispatcher.h"
#include "shell/runtime.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::desktop::pill {

struct PillServices {
  // Default: the session's pause and resume on the process-wide owner (which refresh the tray themselves).
  std::function<util::Status(shell::Shell&)> pause;
  std::function<util::Status(shell::Shell&)> resume;
  // Default: the process-wide stop facade.
  std::function<shell::Task<util::Result<audio::session::StopOutcome>>(shell::Shell&, audio::session::Origin,
                                                                          audio::session::StopRecordingOptions)>
      stop;
  // Default: tray::update_tray_menu.
  std::function<void(shell::Shell&)> update_tray;
};
// Replaces the services (unset members: the process's own); an empty set restores the defaults.
void install_services(PillServices services);

shell::Task<util::Status> overlay_pause_recording(shell::Shell& shell);
shell::Task<util::Status> overlay_resume_recording(shell::Shell& shell);
shell::Task<util::Status> overlay_stop_recording(shell::Shell& shell);
util::Status overlay_open_finish_now(shell::Shell& shell);
util::Status overlay_start_drag(shell::Shell& shell);
shell::Task<util::Status> set_overlay_expanded(shell::Shell& shell, bool expanded);

std::vector<shell::CommandEntry> pill_commands();

}  // namespace corvane::desktop::pill
