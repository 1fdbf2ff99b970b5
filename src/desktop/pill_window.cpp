/*
 * Shows and hides the pill, keeping the window, the saved spot and the hover poller in step. A
 * show places the window, promotes it and sends "pill-shown" last, so the page hears of it only
 * once the window is up. A hide tells the page first, saves the spot, and ends the poller after
 * the window is hidden. Neither keeps a window handle between calls: the window is looked up by
 * its label each time.
 */
#include "desktop/pill_window.h"

#include "config/global_shortcut_config.h"
#include "desktop/pill_geometry.h"
#include "desktop/pill_hover.h"
#include "shell/floating_window.h"
#include "util/log.h"

namespace corvane::desktop::pill {
namespace {
constexpr std::string_view kLogTarget = "corvane::overlay";

// An unreadable configuration and one without a spot look the same here; both lead to the default
// spot.
std::optional<shell::LogicalPosition> saved_position() {
  auto config = config::global_shortcut::get_global_shortcut_config();
  if (!config || !config->pill_position_pt) return std::nullopt;
  return shell::LogicalPosition{config->pill_position_pt->x, config->pill_position_pt->y};
}

void emit_shown(shell::Shell& shell) { (void)shell.emit_to(PILL_LABEL, "pill-shown", nullptr); }

}  // namespace

shell::WindowConfig pill_window_config(shell::LogicalPosition at) {
  shell::WindowConfig config;
  config.label = std::string(PILL_LABEL);
  config.url = std::string(PILL_PAGE);
  config.title = "Corvane Recording";
  config.width = EXPANDED_SIZE.width;
  config.height = EXPANDED_SIZE.height;
  config.x = at.x;
  config.y = at.y;
  config.visible = false;  // the promotion brings it on screen
  config.resizable = false;
  config.decorations = false;
  config.transparent = true;
  config.always_on_top = true;
  config.skip_taskbar = true;
  config.focus = false;  // undecorated: never focused
  // Kept on every workspace and out of the pager by the floating show.
  return config;
}

// Fails only when the ordinary show fails too; no poller is started then, and the callers send no
// "pill-shown".
util::Status promote_pill(shell::Shell& shell, shell::Window& window) {
  if (auto floating = shell::show_floating(window); !floating) {
    CZ_WARN(
        "Pill: could not keep the overlay window floating ({}); it will NOT stay above other windows — falling back "
        "to an ordinary window show",
        floating.error());
    if (auto shown = window.show(); !shown) return shown;
  } else {
    CZ_INFO("Pill: shown floating — kept above, on every workspace, never focused");
  }
  (void)shell::set_dark(window, shell::prefers_dark(shell));
  // Runs on every show, also of a pill already on screen: the new generation retires the running
  // poller, so two do not go on ticking side by side.
  start_hover_poller(shell);
  return util::ok();
}

shell::Task<util::Status> show_recording_overlay(shell::Shell& shell) {
  CZ_INFO("Showing recording overlay");
  const auto saved = saved_position();
  if (auto window = shell.window(PILL_LABEL)) {
    CZ_INFO("Recording overlay already exists, showing it");
    (void)window->set_size(EXPANDED_SIZE);
    if (auto at = resolve_overlay_position(shell, saved)) (void)window->set_position(*at);
    if (auto promoted = promote_pill(shell, *window); !promoted) co_return promoted;
    emit_shown(shell);
    co_return util::ok();
  }
  // Both spots are worked out before the window is built, so a placement error returns without
  // leaving a window behind.
  auto initial = default_overlay_position(shell);
  if (!initial) co_return util::fail(initial.error());
  auto at = resolve_overlay_position(shell, saved);
  if (!at) co_return util::fail(at.error());
  auto window = shell.create_window(pill_window_config(*initial));
  if (!window) {
    CZ_ERROR("Failed to create overlay window: {}", window.error());
    co_return util::fail(window.error());
  }
  (void)(*window)->set_position(*at);
  if (auto promoted = promote_pill(shell, **window); !promoted) co_return promoted;
  emit_shown(shell);
  CZ_INFO("Recording overlay created and shown");
  co_return util::ok();
}

shell::Task<util::Status> hide_recording_overlay(shell::Shell& shell) {
  CZ_INFO("Hiding recording overlay");
  (void)shell.emit_to(PILL_LABEL, "pill-hidden", nullptr);
  auto window = shell.window(PILL_LABEL);
  if (window) {
    // The spot is saved as read, without a clamp; the next show fits it to the monitors of that
    // time. A failure here does not stop the hide.
    if (auto at = window->outer_position(); !at) {
      CZ_INFO("Could not read the pill position; leaving the saved one alone");
    } else if (auto saved = config::global_shortcut::set_pill_position(at->x, at->y); !saved) {
      CZ_INFO("Could not save the pill position: {}", saved.error());
    }
  }
  // Looked up again after the save, so a window that has gone meanwhile takes the branch below.
  window = shell.window(PILL_LABEL);
  if (!window) {
    CZ_INFO("Recording overlay does not exist");
    // With no window there is nothing to hide, but a poller may still be waiting; the bump ends
    // it.
    HOVER_POLLER_GENERATION.fetch_add(1);
    co_return util::ok();
  }
  if (auto hidden = window->hide(); !hidden) co_return hidden;
  CZ_INFO("Recording overlay hidden");
  // Bumped only after the hide succeeded: a pill still on screen keeps its hover events.
  HOVER_POLLER_GENERATION.fetch_add(1);
  co_return util::ok();
}

}  // namespace corvane::desktop::pill
