/*
 * Carries links from other programs to the page and decides how strongly the main window may
 * react. At start-up park_launch_links stores the launch links; drain_launch_links later hands
 * them to route_urls, which also takes links arriving while the program runs. Each recognised link
 * becomes a task running dispatch, which checks the settings, emits an event and then surfaces the
 * window. LaunchDeepLinks in the shell state and the process-wide raise gate are the state these
 * steps share.
 */
#include "gateway/deeplink.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "database/app_state.h"
#include "gateway/lifecycle/config.h"
#include "shell/state.h"
#include "shell/window_attention.h"
#include "util/log.h"
#include "util/process.h"
#include "util/program_launch.h"
#include "util/split.h"
#include "util/url.h"

namespace corvane::gateway::deeplink {
namespace {

constexpr std::string_view kLogTarget = "app_lib::gateway::deeplink";
constexpr std::string_view MAIN_WINDOW = "main";
constexpr std::chrono::seconds REGISTRATION_LIMIT{5};

std::string_view channel_label(DeepLinkChannel) { return "App"; }

// The scheme the warning may show: the parsed URL's, else the text before the first ':' (never the rest).
std::string scheme_of(const std::optional<util::Url>& url, std::string_view text) {
  if (url) return url->scheme;
  const auto colon = text.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(text.substr(0, colon));
}

// A failed emission is only logged, so the callers still go on to surface the window.
void emit_logged(shell::Shell& shell, std::string_view event, const util::OrderedJson& payload) {
  if (auto sent = shell.emit(event, payload); !sent) {
    CZ_WARN("deep-link: failed to emit {}: {}", event, sent.error());
  }
}

void raise_main_window(shell::Window& window) {
  (void)window.show();
  (void)window.unminimize();
  (void)window.set_focus();
}

// Parks each recognised URL while the channel is not drained (checked again under the mutex).
void park(LaunchDeepLinks& links, const std::vector<std::string>& urls) {
  // A cheap way out without the lock once the page has drained; the check that counts is the one
  // under the mutex.
  if (links.drained.load()) return;
  std::lock_guard lock(links.mutex);
  for (const auto& url : urls) {
    if (!shell::parse_deeplink(url)) continue;
    // drain_launch_links sets the flag while holding this mutex, so a link cannot slip into the
    // list after the drain has emptied it.
    if (links.drained.load()) continue;
    if (std::find(links.urls.begin(), links.urls.end(), url) != links.urls.end()) continue;
    // The test is >= because park_launch_links may already have stored more than the limit. The
    // loop goes on, so each further new link gets its own warning.
    if (links.urls.size() >= PARKED_LIMIT) {
      CZ_WARN("deep-link: {} hold is full, not holding another url", channel_label(DeepLinkChannel::App));
      continue;
    }
    links.urls.push_back(url);
  }
}

}  // namespace

RaiseDecision ExternalRaiseGate::decide(TimePoint now) {
  std::lock_guard lock(mutex_);
  if (!last_) {
    last_ = now;
    nudged_ = false;
    return RaiseDecision::Raise;
  }
  // The cast drops fractions: 9.9 s counts as 9 and stays within the quiet period, while 10.0 s
  // raises. With links at 0, 4, 12 and 25 s the answers are Raise, Nudge, Skip (8 s after the last
  // link, nudge already spent) and Raise (13 s after).
  const auto since = std::chrono::duration_cast<std::chrono::seconds>(now - *last_);
  last_ = now;
  if (since.count() > QUIET_PERIOD.count() - 1) {
    nudged_ = false;
    return RaiseDecision::Raise;
  }
  if (!nudged_) {
    nudged_ = true;
    return RaiseDecision::Nudge;
  }
  return RaiseDecision::Skip;
}

void ExternalRaiseGate::reset() {
  std::lock_guard lock(mutex_);
  last_.reset();
  nudged_ = false;
}

ExternalRaiseGate& external_raise_gate() {
  static ExternalRaiseGate gate;
  return gate;
}

void route_urls(shell::Shell& shell, const std::vector<std::string>& urls) {
  if (auto links = shell.state().try_get<LaunchDeepLinks>()) park(*links, urls);
  for (const auto& text : urls) {
    auto url = util::parse_url(text);
    std::optional<shell::DeepLinkAction> action;
    if (url) action = shell::parse_deeplink(*url);
    if (!action) {
      // Length is looked at only for links already refused, to pick the warning. A URL that did
      // not parse is measured by its raw text.
      const std::size_t length = url ? url->serialize().size() : text.size();
      if (length > shell::DEEP_LINK_MAX_BYTES) {
        CZ_WARN("deep-link: ignoring an oversized url ({} bytes, limit {})", length, shell::DEEP_LINK_MAX_BYTES);
      } else {
        CZ_WARN("deep-link: ignoring unrecognized url (scheme={})", scheme_of(url, text));
      }
      continue;
    }
    // The task holds a plain pointer, so the shell must outlive the tasks it runs. The action is
    // moved into the lambda because the local one ends with this loop pass.
    shell::Shell* target = &shell;
    shell.runtime().spawn([target, action = std::move(*action)] { dispatch(*target, action); });
  }
}

void dispatch(shell::Shell& shell, const shell::DeepLinkAction& action) {
  using Kind = shell::DeepLinkAction::Kind;
  switch (action.kind) {
    case Kind::OpenMeeting: {
      if (!read_gateway_config().deeplink_enabled) {
        CZ_WARN("deep-link: open-meeting refused - deep links are off (Settings > Integrations)");
        return;
      }
      CZ_INFO("deep-link: open-meeting request");
      emit_logged(shell, OPEN_MEETING_EVENT, action.meeting_id);
      surface_for_external_request(shell);
      return;
    }
    case Kind::RecordStart:
      handle_capture_request(shell, "start");
      return;
    case Kind::RecordStop:
      handle_capture_request(shell, "stop");
      return;
  }
}

void handle_capture_request(shell::Shell& shell, std::string_view action) {
  if (!shell.state().try_get<database::AppState>()) {
    CZ_WARN("deep-link: record '{}' refused - the app is still starting", action);
    return;
  }
  const GatewayConfig config = read_gateway_config();
  if (!config.deeplink_enabled || !config.enabled) {
    CZ_WARN("deep-link: record '{}' refused - Integrations is off (Settings > Integrations)", action);
    return;
  }
  emit_record_request(shell, action);
}

// Checks no settings itself; handle_capture_request does so before calling it. The event goes out
// before the window is surfaced, so a skipped raise does not hold back the page's question to the
// user.
void emit_record_request(shell::Shell& shell, std::string_view action) {
  CZ_INFO("deep-link: record '{}' request (awaiting user confirmation)", action);
  emit_logged(shell, RECORD_REQUEST_EVENT, std::string(action));
  surface_for_external_request(shell);
}

void surface_for_external_request(shell::Shell& shell) {
  surface_for_external_request(shell, external_raise_gate().decide(std::chrono::steady_clock::now()));
}

void surface_for_external_request(shell::Shell& shell, RaiseDecision decision) {
  auto window = shell.window(MAIN_WINDOW);
  if (decision == RaiseDecision::Raise) {
    if (window) raise_main_window(*window);
    return;
  }
  if (decision == RaiseDecision::Nudge && window) {
    // Only a window known to be hidden is raised on a nudge. If the visibility query fails, the
    // window is treated as visible and merely asks for attention.
    auto visible = window->is_visible();
    if (visible && !*visible) {
      raise_main_window(*window);
      return;
    }
  }
  CZ_INFO("deep-link: window raise skipped (another link within the quiet period); confirm still delivered");
  if (decision == RaiseDecision::Nudge && window) (void)shell::request_attention(*window);
}

void drain_launch_links(shell::Shell& shell, DeepLinkChannel channel) {
  auto links = shell.state().try_get<LaunchDeepLinks>();
  if (!links) return;
  std::vector<std::string> taken;
  {
    std::lock_guard lock(links->mutex);
    // Setting the flag and taking the list under one lock leaves no gap for park. It also makes
    // park return at once when route_urls gets these same links below, so the list is not
    // refilled.
    links->drained.store(true);
    taken = std::exchange(links->urls, {});
  }
  if (taken.empty()) return;
  CZ_INFO("deep-link: routing {} parked {} launch url(s)", taken.size(), channel_label(channel));
  // Without the reset, a link handled less than 10 s earlier would leave the drained ones with a
  // nudge or nothing. An empty drain returns before this and keeps the quiet period.
  external_raise_gate().reset();
  route_urls(shell, taken);
}

void park_launch_links(shell::Shell& shell) {
  shell.state().manage_new<LaunchDeepLinks>();
  auto links = shell.state().try_get<LaunchDeepLinks>();
  auto urls = shell.launch_deep_links();
  if (!links || urls.empty()) return;
  CZ_INFO("deep-link: parking {} launch url(s) for the frontend", urls.size());
  std::lock_guard lock(links->mutex);
  // Replaces the list instead of appending, so this must run before route_urls parks anything.
  links->urls = std::move(urls);
}

bool second_instance_should_focus(const std::vector<std::string>& args) {
  return shell::deep_links_in_arguments(args).empty();
}

std::vector<std::filesystem::path> application_folders() {
  std::vector<std::filesystem::path> out;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // An empty variable counts as unset. With only HOME=/home/u set, the result is
  // /home/u/.local/share/applications, /usr/local/share/applications and /usr/share/applications.
  if (data_home && *data_home) {
    out.emplace_back(std::filesystem::path(data_home) / "applications");
  } else if (home && *home) {
    out.emplace_back(std::filesystem::path(home) / ".local/share/applications");
  }
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  const std::string dirs = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
  for (const auto& dir : util::split_keeping_empty(dirs, ':')) {
    // Empty pieces, as in "/a::/b", are dropped; joined with "applications" they would become a
    // path relative to the working directory.
    if (!dir.empty()) out.emplace_back(std::filesystem::path(std::string(dir)) / "applications");
  }
  return out;
}

util::Status register_scheme(const std::vector<std::filesystem::path>& folders) {
  const bool installed = std::any_of(folders.begin(), folders.end(), [](const std::filesystem::path& folder) {
    // With the error code overload, a folder that cannot be examined counts as lacking the entry
    // instead of throwing.
    std::error_code ec;
    return std::filesystem::is_regular_file(folder / DESKTOP_ENTRY, ec);
  });
  if (!installed) return util::fail(fmt::format("{} is not installed in any applications folder", DESKTOP_ENTRY));
  auto program = util::find_program_on_path("xdg-mime");
  if (!program) return util::fail("xdg-mime not found");
  auto child = util::ChildGuard::spawn(
      {program->string(), "default", std::string(DESKTOP_ENTRY), std::string(SCHEME_MIME_TYPE)},
      {.inherit_stderr = false});
  if (!child) return util::fail(child.error());
  auto status = child->wait_for(REGISTRATION_LIMIT);
  if (!status) {
    // An overdue child is killed so that it does not run on after the failure is reported.
    child->kill();
    return util::fail(fmt::format("xdg-mime did not finish within {} s", REGISTRATION_LIMIT.count()));
  }
  // An end other than a normal exit is a failure too, so exited() is asked before the code is
  // read.
  if (!status->exited() || status->code() != 0) return util::fail("xdg-mime ended with " + status->text());
  return util::ok();
}

}  // namespace corvane::gateway::deeplink
