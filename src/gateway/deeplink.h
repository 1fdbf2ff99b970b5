// Links of the application's scheme opened by other programs ("corvanezyle://meeting/{id}",
// "corvanezyle://record/start", "corvanezyle://record/stop"): parked until the page first asks for them, routed to
// the page as events, and the main window brought forward without a burst of links stealing the focus again and
// again. Deep links are a door of the gateway settings: nothing is announced while `deeplink_enabled` is off, and
// a record link also needs the Automation API switched on. A record link never starts or stops anything itself:
// the page asks the user first and then uses its ordinary recording commands.
//
// Routing: `route_urls` parks each recognised link (at most PARKED_LIMIT, no duplicates) while the "app" channel
// has not been drained, and starts one task per recognised link on the shell's runtime; the task reads the
// settings, emits "deeplink-open-meeting" (the meeting id) or "deeplink-record-request" ("start"/"stop") and then
// surfaces the main window through the raise gate: a link 10 s or more after the previous one raises the window
// (show, unminimise, focus); the first within that quiet period only raises a hidden window and otherwise asks for
// the user's attention; further ones within it leave the window alone. The quiet period runs from the latest link.
//
// Errors never reach a caller: an unrecognised, oversized or refused link, a failed emission or a failed
// registration is a warning under "app_lib::gateway::deeplink". Concurrency: `LaunchDeepLinks`' mutex is held
// only while parking or draining, the gate's only inside `decide` and `reset`; routing tasks of one batch run
// concurrently, so their events may arrive in any order.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/deep_links.h"
#include "shell/shell.h"
#include "util/result.h"

namespace corvane::gateway::deeplink {

inline constexpr std::size_t PARKED_LIMIT = 8;
inline constexpr std::chrono::seconds QUIET_PERIOD{10};
inline constexpr std::string_view OPEN_MEETING_EVENT = "deeplink-open-meeting";
inline constexpr std::string_view RECORD_REQUEST_EVENT = "deeplink-record-request";
// The desktop entry that declares the scheme, and the MIME type it handles.
inline constexpr std::string_view DESKTOP_ENTRY = "com.corvane.zyle.desktop";
inline constexpr std::string_view SCHEME_MIME_TYPE = "x-scheme-handler/corvanezyle";

// The page channel a parked link belongs to; the only one is written "app".
enum class DeepLinkChannel { App };

// Links parked for the page, registered with the shell at start-up. Once the page drained the "app" channel,
// `drained` stays set and nothing is parked again for the rest of the run.
struct LaunchDeepLinks {
  std::mutex mutex;
  std::vector<std::string> urls;  // in arrival order
  std::atomic<bool> drained{false};
};

enum class RaiseDecision { Raise, Nudge, Skip };

// The focus limiter of external requests: one raise, then at most one nudge per quiet period.
class ExternalRaiseGate {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  RaiseDecision decide(TimePoint now);
  // Forgets the previous request, so that the next one raises.
  void reset();

 private:
  std::mutex mutex_;
  std::optional<TimePoint> last_;
  bool nudged_ = false;
};

// The process-wide gate; lives for the whole run, reset only by a drain.
ExternalRaiseGate& external_raise_gate();

// Parks what must be parked, then routes every URL: an unrecognised one is a warning naming only its scheme, an
// oversized one a warning with its length; each recognised one becomes a task that runs `dispatch`.
void route_urls(shell::Shell& shell, const std::vector<std::string>& urls);

// One routed link: the settings check, the event, the window.
void dispatch(shell::Shell& shell, const shell::DeepLinkAction& action);
// A record link ("start" or "stop"): refused with a warning while the application state is not registered or
// deep links or the API are off; else `emit_record_request`.
void handle_capture_request(shell::Shell& shell, std::string_view action);
void emit_record_request(shell::Shell& shell, std::string_view action);

// The main window brought forward under the process-wide gate (now: the steady clock).
void surface_for_external_request(shell::Shell& shell);
// The same for a decision already taken.
void surface_for_external_request(shell::Shell& shell, RaiseDecision decision);

// The page's drain of a channel: marks it drained, takes its parked links and, when there were any, resets the
// gate and routes them in their order (they are not parked again). Without `LaunchDeepLinks` it does nothing.
void drain_launch_links(shell::Shell& shell, DeepLinkChannel channel);

// Start-up: registers an empty `LaunchDeepLinks` unless one exists, then parks the shell's launch links (all of
// them, unparsed, without the limit).
void park_launch_links(shell::Shell& shell);

// Whether a forwarded second launch should raise the main window: false when an argument after the program is a
// link of the scheme (its router decides instead).
bool second_instance_should_focus(const std::vector<std::string>& args);

// Where the scheme registration looks: the XDG applications folders ($XDG_DATA_HOME or ~/.local/share, then
// $XDG_DATA_DIRS or /usr/local/share:/usr/share, each with "applications").
std::vector<std::filesystem::path> application_folders();

// Makes this program the handler of the scheme: runs `xdg-mime default com.corvane.zyle.desktop
// x-scheme-handler/corvanezyle` (found on PATH, argument vector, at most 5 s) when the desktop entry is in one of
// `folders`. Errors: "{entry} is not installed in any applications folder", "xdg-mime not found", the spawn
// error, "xdg-mime did not finish within 5 s", "xdg-mime ended with {status}".
util::Status register_scheme(const std::vector<std::filesystem::path>& folders = application_folders());

}  // namespace corvane::gateway::deeplink
