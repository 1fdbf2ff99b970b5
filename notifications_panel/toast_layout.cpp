/*
 * Turns a toast request into the values needed to place, draw and answer it. The exact deep link
 * picks the kind, and the kind then decides the horizontal position, height, wording and buttons.
 * Frames are computed from a work area and a stack offset, while the link builders combine the
 * deep link with the application selected_app names. Results depend on the arguments alone.
 */
#include "notifications_panel/toast_layout.h"

#include <cmath>

#include "util/utf8.h"

namespace corvane::notifications_panel {

// An unset link equals neither constant and so is ordinary, as is a longer link such as
// "start_recording:Zoom".
ToastKind toast_kind(const std::optional<std::string>& deep_link) {
  if (deep_link == START_RECORDING) return ToastKind::MeetingStart;
  if (deep_link == STOP_RECORDING) return ToastKind::MeetingStop;
  return ToastKind::Ordinary;
}

bool is_detection(ToastKind kind) { return kind != ToastKind::Ordinary; }

double effective_height(ToastKind kind, bool has_status_line) {
  if (!is_detection(kind)) return ORDINARY_HEIGHT;
  return has_status_line ? DETECTION_STATUS_HEIGHT : DETECTION_HEIGHT;
}

namespace {
double centred_x(const Rect& area) { return area.x + area.width / 2 - TOAST_WIDTH / 2; }
double right_x(const Rect& area) { return area.x + area.width - TOAST_WIDTH - RIGHT_MARGIN; }
}  // namespace

// Only one axis differs from final_frame: ordinary toasts slide sideways at their resting height,
// detection toasts come straight down. Detection toasts ignore `stacked_above`.
Rect start_frame(ToastKind kind, const Rect& area, double height, double stacked_above) {
  if (is_detection(kind)) return {centred_x(area), area.y - SLIDE_OFFSET - height, TOAST_WIDTH, height};
  return {area.x + area.width + SLIDE_OFFSET, area.y + TOP_MARGIN + stacked_above, TOAST_WIDTH, height};
}

Rect final_frame(ToastKind kind, const Rect& area, double height, double stacked_above) {
  if (is_detection(kind)) return {centred_x(area), area.y + TOP_MARGIN, TOAST_WIDTH, height};
  return {right_x(area), area.y + TOP_MARGIN + stacked_above, TOAST_WIDTH, height};
}

// `top` is a screen coordinate with the margin already in it, unlike `stacked_above`, which is an
// offset.
Rect packed_frame(ToastKind kind, const Rect& area, double height, double top) {
  return {is_detection(kind) ? centred_x(area) : right_x(area), top, TOAST_WIDTH, height};
}

// Empty pieces are kept: "A|" gives "A" and "", and an empty string gives one empty name. Only an
// unset value gives no names.
std::vector<std::string> split_app_names(const std::optional<std::string>& app_name) {
  std::vector<std::string> names;
  if (!app_name) return names;
  std::string::size_type start = 0;
  for (;;) {
    const auto bar = app_name->find('|', start);
    names.push_back(app_name->substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    // After a trailing bar this equals the string's length, which find and substr both accept, so
    // the last piece is "".
    start = bar + 1;
  }
  return names;
}

namespace {

// Reads `c.kind`, so the caller must set it first.
void detection_content(ToastContent& c, const ToastRequest& r) {
  const bool start = c.kind == ToastKind::MeetingStart;
  const bool countdown = r.auto_fire_after_seconds > 0;
  const auto names = split_app_names(r.app_name);
  const std::string first = names.empty() ? std::string() : names.front();
  if (!first.empty()) c.primary_app = first;
  c.headline = start ? "MEETING DETECTED" : "MEETING ENDED";
  if (start) {
    c.byline = "Corvane Zyle";
    c.app_prefix = "Record";
    // The number of pieces decides, not their text: "A|" still makes a chooser, with an empty
    // second entry.
    if (names.size() >= 2) {
      c.app_choices = names;
    } else {
      c.app_label = first.empty() ? "Meeting" : first;
    }
  } else {
    c.app_label = "Recording: " + (first.empty() ? std::string("Meeting") : first);
  }
  // A countdown wins over a not-ready reason, which is then not shown.
  if (countdown) {
    c.countdown_prefix = start ? "Recording starts in" : "Recording stops in";
    c.status_line = c.countdown_prefix + " " + std::to_string(static_cast<long long>(r.auto_fire_after_seconds)) + "s";
  } else if (start && !r.not_ready_reason.empty()) {
    c.status_line = r.not_ready_reason;
  }
  using A = ButtonAction;
  using S = ButtonStyle;
  // The only button here that can start disabled; the countdown buttons ignore the reason.
  if (start && !countdown) {
    c.buttons.push_back(
        {"Start Recording", "Start recording now", A::MeetingDetection, S::Adaptive, r.not_ready_reason.empty()});
  } else if (start) {
    c.buttons.push_back({"Start now", "Start recording now", A::MeetingDetection, S::Adaptive});
    c.buttons.push_back({"Don't start yet", "Do not start recording", A::Decline, S::Adaptive});
  } else {
    c.buttons.push_back(
        {countdown ? "End now" : "Stop Recording", "Stop the recording now", A::MeetingDetection, S::Red});
    c.buttons.push_back(
        {countdown ? "Don't end yet" : "Don't stop yet", "Keep recording", A::ContinueRecording, S::Adaptive});
  }
}

}  // namespace

ToastContent toast_content(const ToastRequest& r, bool dark, bool reduced_motion) {
  ToastContent c;
  c.kind = toast_kind(r.deep_link);
  c.dark = dark;
  c.announcement = r.title;
  if (!r.message.empty()) c.announcement += ". " + r.message;
  if (is_detection(c.kind)) {
    detection_content(c, r);
    c.drain_bar = r.auto_fire_after_seconds > 0 && !reduced_motion;
  } else {
    c.title = r.title;
    c.message = r.message;
    if (r.button_title) c.buttons.push_back({*r.button_title, *r.button_title, ButtonAction::Ordinary});
  }
  return c;
}

// Rounding up keeps a second on show until it has fully passed: 14.2 left reads "15s", and "0s"
// appears only when no time is left.
std::string countdown_text(const std::string& prefix, double remaining) {
  const double n = remaining > 0 ? std::ceil(remaining) : 0;
  return prefix + " " + std::to_string(static_cast<long long>(n)) + "s";
}

// None and an empty string differ: an empty chooser entry is returned as "", while a missing or
// out-of-range selection gives none.
std::optional<std::string> selected_app(const ToastContent& content, std::optional<std::size_t> selected_choice) {
  if (content.kind != ToastKind::MeetingStart) return std::nullopt;
  if (content.app_choices.empty()) return content.app_label;
  if (!selected_choice || *selected_choice >= content.app_choices.size()) return std::nullopt;
  return content.app_choices[*selected_choice];
}

// An empty name still adds the colon, giving "start_recording:"; only an unset one leaves the link
// bare.
std::string meeting_action_link(const std::optional<std::string>& deep_link, const std::optional<std::string>& app) {
  std::string link = deep_link.value_or("");
  if (link == START_RECORDING && app) link += ":" + *app;
  return link;
}

// Everything but the start link counts as stop, so this is meaningful for detection toasts only.
// An empty name adds no colon.
std::string auto_deep_link(const std::optional<std::string>& deep_link, const std::optional<std::string>& app) {
  if (deep_link != START_RECORDING) return "auto_stop_recording";
  if (app && !app->empty()) return "auto_start_recording:" + *app;
  return "auto_start_recording";
}

std::string unseen_deep_link(const std::optional<std::string>& deep_link) {
  return deep_link == START_RECORDING ? "auto_start_unseen" : "auto_stop_unseen";
}

// The exact pass runs over the whole list first, so with "Call" and "Call Desk" installed, "Call
// Desk" gives 1, not the earlier prefix at 0.
std::optional<std::size_t> match_app_by_name(const std::vector<std::string>& installed, const std::string& name) {
  for (std::size_t i = 0; i < installed.size(); ++i) {
    if (installed[i] == name) return i;
  }
  for (std::size_t i = 0; i < installed.size(); ++i) {
    const auto& candidate = installed[i];
    // The first fitting prefix wins, not the longest. The minimum length keeps very short names
    // from matching by chance.
    if (util::utf8_scalar_count(candidate) >= 3 && candidate != name && name.starts_with(candidate)) return i;
  }
  return std::nullopt;
}

}  // namespace corvane::notifications_panel
