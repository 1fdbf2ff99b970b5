#include "desktop/pill_commands.h"

#include <fmt/format.h>

#include <mutex>

#include "desktop/pill_capture.h"
#include "desktop/pill_geometry.h"
#include "desktop/pill_hover.h"
#include "desktop/pill_window.h"
#include "desktop/tray.h"
#include "desktop/window_utils.h"
#include "util/log.h"

namespace corvane::desktop::pill {
namespace {
constexpr std::string_view kLogTarget = "corvane::overlay::transport";

using audio::session::Origin;

std::mutex services_mutex;
PillServices installed;

PillServices services() {
  PillServices s;
  {
    std::lock_guard lock(services_mutex);
    s = installed;
  }
  if (!s.pause) s.pause = tray::pause_current_recording;
  if (!s.resume) s.resume = tray::resume_current_recording;
  if (!s.stop) s.stop = tray::stop_through_facade;
  if (!s.update_tray) s.update_tray = tray::update_tray_menu;
  return s;
}

// Pause and resume differ only in their words and the session call.
struct Transport {
  std::string_view verb;  // "pause", "resume"
  std::string_view asking;
  std::string_view done;
};

util::Status pause_or_resume(shell::Shell& shell, const Transport& t,
                             const std::function<util::Status(shell::Shell&)>& call,
                             const std::function<void(shell::Shell&)>& update_tray) {
  CZ_INFO("{}", t.asking);
  if (auto done = call(shell); !done) return util::fail(fmt::format("Failed to {} recording: {}", t.verb, done.error()));
  CZ_INFO("{}", t.done);
  update_tray(shell);
  return util::ok();
}

}  // namespace

void install_services(PillServices s) {
  std::lock_guard lock(services_mutex);
  installed = std::move(s);
}

shell::Task<util::Status> overlay_pause_recording(shell::Shell& shell) {
  auto s = services();
  co_return pause_or_resume(shell, {"pause", "Pausing recording from overlay", "Recording paused from overlay"},
                            s.pause, s.update_tray);
}

shell::Task<util::Status> overlay_resume_recording(shell::Shell& shell) {
  auto s = services();
  co_return pause_or_resume(shell, {"resume", "Resuming recording from overlay", "Recording resumed from overlay"},
                            s.resume, s.update_tray);
}

shell::Task<util::Status> overlay_stop_recording(shell::Shell& shell) {
  auto s = services();
  CZ_INFO("Stopping recording from overlay");
  auto options = audio::session::completion_options(false);
  auto stopped = co_await s.stop(shell, Origin::OverlayPill, std::move(options));
  if (!stopped) co_return util::fail(fmt::format("Failed to stop recording: {}", stopped.error()));
  CZ_INFO("Recording stopped from overlay");
  s.update_tray(shell);
  co_return util::ok();
}

util::Status overlay_open_finish_now(shell::Shell& shell) {
  if (!window_utils::surface_main_window(shell)) return util::fail("main window not found");
  return util::ok();
}

util::Status overlay_start_drag(shell::Shell& shell) {
  auto window = shell.window(PILL_LABEL);
  if (!window) return util::ok();
  if (auto dragging = window->start_dragging(); !dragging) {
    return util::fail(fmt::format("Failed to start dragging the recording overlay: {}", dragging.error()));
  }
  return util::ok();
}

shell::Task<util::Status> set_overlay_expanded(shell::Shell& shell, bool expanded) {
  auto window = shell.window(PILL_LABEL);
  if (!window) co_return util::ok();
  const shell::LogicalSize size = expanded ? EXPANDED_SIZE : COLLAPSED_SIZE;
  auto guard = co_await pill_frame_write().lock();
  auto corner = window->outer_position();
  if (auto resized = window->set_size(size); !resized) {
    co_return util::fail(fmt::format("Failed to resize recording overlay: {}", resized.error()));
  }
  // The top-left corner stays: the pill grows and shrinks to the right and downward.
  if (corner) (void)window->set_position(*corner);
  co_return util::ok();
}

std::vector<shell::CommandEntry> pill_commands() {
  using shell::CommandMode;
  using Shell = std::reference_wrapper<shell::Shell>;
  std::vector<shell::CommandEntry> out;
  out.push_back(shell::command("show_recording_overlay", CommandMode::Task, 33,
                               [](Shell shell) { return show_recording_overlay(shell.get()); }, shell::AppParam{}));
  out.push_back(shell::command("hide_recording_overlay", CommandMode::Task, 33,
                               [](Shell shell) { return hide_recording_overlay(shell.get()); }, shell::AppParam{}));
  out.push_back(shell::command("overlay_pause_recording", CommandMode::Task, 33,
                               [](Shell shell) { return overlay_pause_recording(shell.get()); }, shell::AppParam{}));
  out.push_back(shell::command("overlay_resume_recording", CommandMode::Task, 33,
                               [](Shell shell) { return overlay_resume_recording(shell.get()); }, shell::AppParam{}));
  out.push_back(shell::command("overlay_stop_recording", CommandMode::Task, 33,
                               [](Shell shell) { return overlay_stop_recording(shell.get()); }, shell::AppParam{}));
  out.push_back(shell::command("overlay_open_finish_now", CommandMode::Task, 33,
                               [](Shell shell) { return overlay_open_finish_now(shell.get()); }, shell::AppParam{}));
  out.push_back(shell::command("overlay_start_drag", CommandMode::Task, 33,
                               [](Shell shell) { return overlay_start_drag(shell.get()); }, shell::AppParam{}));
  out.push_back(shell::command(
      "set_overlay_expanded", CommandMode::Task, 33,
      [](Shell shell, bool expanded) { return set_overlay_expanded(shell.get(), expanded); }, shell::AppParam{},
      shell::Arg<bool>{"expanded"}));
  out.push_back(shell::command(
      "overlay_set_cursor_regions", CommandMode::Task, 33,
      [](std::vector<CursorRegion> regions) {
        set_cursor_regions(std::move(regions));
        return util::ok();
      },
      shell::Arg<std::vector<CursorRegion>>{"regions"}));
  out.push_back(pill_capture_status_command());
  return out;
}

}  // namespace corvane::desktop::pill
