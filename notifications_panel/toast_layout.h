// What a toast is and where it stands, as pure values: the request the entry point receives, the kind it makes,
// the heights and frames of the stack, and the content a renderer draws (texts, buttons, chooser, status line).
//
// Coordinates are the screen's, top-down (GDK's): y grows downwards, a frame's top is `y`, its bottom
// `y + height`. The stack starts 15 below the top of the work area of the monitor under the pointer; ordinary
// toasts stand 15 inside its right edge, meeting-detection toasts are centred.
//
// No state, no errors; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace corvane::notifications_panel {

inline constexpr double TOAST_WIDTH = 380;
inline constexpr double RIGHT_MARGIN = 15;
inline constexpr double TOP_MARGIN = 15;
inline constexpr double NOTIFICATION_SPACING = 10;
inline constexpr double ORDINARY_HEIGHT = 64;
inline constexpr double DETECTION_HEIGHT = 120;
inline constexpr double DETECTION_STATUS_HEIGHT = 144;
inline constexpr double SLIDE_OFFSET = 20;
inline constexpr std::size_t MAX_NOTIFICATIONS = 5;

inline constexpr const char* START_RECORDING = "start_recording";
inline constexpr const char* STOP_RECORDING = "stop_recording";
inline constexpr const char* WAITING_FOR_YOU = "Waiting for you";

struct Point {
  double x = 0;
  double y = 0;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double bottom() const { return y + height; }
  bool contains(Point p) const { return p.x >= x && p.x < x + width && p.y >= y && p.y < y + height; }
  bool operator==(const Rect&) const = default;
};

// One call of `show_notification`, in the module's own strings. Empty deep link, button title and application
// name are none; an empty not-ready reason means ready.
struct ToastRequest {
  std::string title;
  std::string message;
  std::optional<std::string> deep_link;
  std::optional<std::string> button_title;
  double timeout_seconds = 0;
  std::optional<std::string> app_name;
  double auto_fire_after_seconds = 0;
  std::string not_ready_reason;
};

enum class ToastKind { Ordinary, MeetingStart, MeetingStop };

// "start_recording" and "stop_recording" (exactly) make meeting-detection toasts; everything else is ordinary.
ToastKind toast_kind(const std::optional<std::string>& deep_link);
bool is_detection(ToastKind kind);

// 64 for ordinary toasts; 144 for detection toasts with a status line, 120 without.
double effective_height(ToastKind kind, bool has_status_line);

// The frames of the slide-in: where a toast starts (beyond the right edge, or above the top edge) and where it
// comes to rest. `stacked_above` is the sum of (height + spacing) of the live toasts (ordinary toasts go below
// all of them; detection toasts take the top slot).
Rect start_frame(ToastKind kind, const Rect& work_area, double height, double stacked_above);
Rect final_frame(ToastKind kind, const Rect& work_area, double height, double stacked_above);
// The frame of a toast at `top` in a re-pack.
Rect packed_frame(ToastKind kind, const Rect& work_area, double height, double top);

// What a button does when pressed.
enum class ButtonAction {
  Ordinary,           // an ordinary toast's button: confirm with its deep link (or "") and close
  MeetingDetection,   // Start Recording / Start now / Stop Recording / End now
  ContinueRecording,  // Don't stop yet / Don't end yet
  Decline,            // Don't start yet: passive, no callback
};
enum class ButtonStyle { Ordinary, Adaptive, Red };

struct ToastButton {
  std::string title;
  std::string accessible_label;
  ButtonAction action = ButtonAction::Ordinary;
  ButtonStyle style = ButtonStyle::Ordinary;
  bool enabled = true;
  bool hidden = false;
};

// Everything a renderer needs to build one toast's window.
struct ToastContent {
  ToastKind kind = ToastKind::Ordinary;
  bool dark = false;
  // Title, then ". " and the message when there is one: the window's accessible name and description.
  std::string announcement;
  // Ordinary toasts.
  std::string title;
  std::string message;
  // Detection toasts.
  std::string headline;                    // "MEETING DETECTED" / "MEETING ENDED"
  std::string byline;                      // start toasts only
  std::string app_prefix;                  // "Record" on start toasts
  std::vector<std::string> app_choices;    // two or more names: a chooser, the first selected
  std::string app_label;                   // otherwise: the name ("Meeting" when none), or "Recording: {name}"
  std::optional<std::string> primary_app;  // the first name when not empty: the badge
  std::optional<std::string> status_line;  // countdown text or not-ready reason
  std::string countdown_prefix;            // "Recording starts in" / "Recording stops in" with a countdown
  std::vector<ToastButton> buttons;        // left to right
  bool drain_bar = false;                  // countdown and no reduced motion
};

// `appName` split at every "|", in order; empty when there is none.
std::vector<std::string> split_app_names(const std::optional<std::string>& app_name);

// The content of a request as the user will see it, in the look read once for this toast.
ToastContent toast_content(const ToastRequest& request, bool dark, bool reduced_motion);

// The text a countdown shows with `remaining` seconds left: the prefix, a space, the ceiling of the remaining
// time (0 when negative) and "s".
std::string countdown_text(const std::string& prefix, double remaining);

// The application the start toast names now: the selected choice of a chooser (none when nothing is selected),
// or the label's text; none on other toasts.
std::optional<std::string> selected_app(const ToastContent& content, std::optional<std::size_t> selected_choice);

// The deep link Start sends on a detection toast, and the one a visible countdown's expiry sends.
std::string meeting_action_link(const std::optional<std::string>& deep_link, const std::optional<std::string>& app);
std::string auto_deep_link(const std::optional<std::string>& deep_link, const std::optional<std::string>& app);
// What an unseen expiry sends: "auto_start_unseen" for start toasts, "auto_stop_unseen" otherwise.
std::string unseen_deep_link(const std::optional<std::string>& deep_link);

// Which installed application stands for a meeting application's name: the first whose name equals it exactly,
// else the first whose name has 3 characters or more, differs from it and is a prefix of it; none otherwise.
// Only names are compared: nothing of the name ever becomes a path.
std::optional<std::size_t> match_app_by_name(const std::vector<std::string>& installed_names, const std::string& name);

}  // namespace corvane::notifications_panel
