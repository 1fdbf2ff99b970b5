// The opener (links and paths handed to the desktop's handler), deep links and second launches, and the shell's
// lifetime: tasks for the main thread, exit and restart.
#include "shell/gtk/gtk_shell_impl.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "shell/gtk/page_source.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/program_launch.h"

namespace corvane::shell::gtk {
namespace {
constexpr std::string_view kLogTarget = "corvane::shell::gtk";

// xdg-open hands its target on and ends within moments; one still running after this is the handler itself (a
// browser it became), and the target counts as opened.
constexpr std::chrono::milliseconds OPENER_WAIT{3000};

// What xdg-open said last on its standard error, without its own name in front ("xdg-open: no method ...").
std::string last_words(std::string_view output) {
  std::string_view last;
  while (!output.empty()) {
    auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    if (!line.empty()) last = line;
    if (end == std::string_view::npos) break;
    output.remove_prefix(end + 1);
  }
  constexpr std::string_view kName = "xdg-open: ";
  if (last.starts_with(kName)) last.remove_prefix(kName.size());
  return std::string(last);
}

// The commands ask from the runtime's threads and hear how the opener fared; the main thread (a link the web view
// hands on) never waits, so the window never freezes on a slow desktop.
std::chrono::milliseconds opener_wait(const GtkShell::Impl& impl) {
  return impl.on_main() ? std::chrono::milliseconds(0) : OPENER_WAIT;
}

}  // namespace

std::string opener_failure_text(const util::ExitStatus& status, DesktopTarget kind) {
  const bool folder = kind == DesktopTarget::Folder;
  // xdg-open's exit codes: 2 the target does not exist, 3 no program for it was found, 4 that program failed.
  if (status.exited() && status.code() == 3) {
    return folder ? "no program on this desktop opens folders" : "no program on this desktop opens links";
  }
  if (status.exited() && status.code() == 2) return folder ? "the folder was not found" : "the link's target was not found";
  if (status.exited() && status.code() == 4) {
    return folder ? "the program that opens folders failed" : "the program that opens links failed";
  }
  return folder ? "the desktop's opener failed on the folder" : "the desktop's opener failed on the link";
}

Status open_with_desktop(const std::string& target, DesktopTarget kind, std::chrono::milliseconds wait) {
  if (target.empty() || target.front() == '-') return util::fail("refused to open an empty or option-like target");
  auto program = util::find_program_on_path("xdg-open");
  if (!program) {
    return util::fail("xdg-open not found: folders and links open through xdg-open, from the package xdg-utils");
  }
  if (wait.count() <= 0) {
    if (auto launched = util::launch_detached({program->string(), target}); !launched) {
      return util::fail("Failed to start xdg-open: " + launched.error());
    }
    return util::ok();
  }
  auto seen = util::launch_and_watch({program->string(), target}, wait);
  if (!seen) return util::fail("Failed to start xdg-open: " + seen.error());
  if (seen->status && !(seen->status->exited() && seen->status->code() == 0)) {
    // The person is told the reason in a few words; what the opener said, and of what, is for the log.
    const std::string detail = last_words(seen->error_output);
    CZ_WARN("xdg-open did not open {}: {}",
            kind == DesktopTarget::Folder ? util::redact_path(target) : util::redact_url(target),
            util::redact_paths_in_text(util::redact_urls_in_text(detail.empty() ? seen->status->text() : detail)));
    return util::fail(opener_failure_text(*seen->status, kind));
  }
  return util::ok();
}

void GtkShell::reopen() {
  impl_->on_main_or_post([impl = impl_.get()] {
    RunEvent event;
    event.kind = RunEventKind::Reopen;
    for (auto& [label, w] : impl->windows)
      if (!w->destroyed && gtk_widget_get_visible(w->window)) event.has_visible_windows = true;
    impl->send_run_event(event);
  });
}

void GtkShell::second_launch(const std::vector<std::string>& arguments) {
  if (auto links = deep_links_in_arguments(arguments); !links.empty()) {
    deliver_deep_links(std::move(links));
  } else {
    reopen();
  }
}

void GtkShell::deliver_deep_links(std::vector<std::string> urls) {
  impl_->on_main_or_post([impl = impl_.get(), urls = std::move(urls)]() mutable {
    if (impl->hooks.on_deep_link) impl->hooks.on_deep_link(*impl->shell, std::move(urls));
  });
}

std::vector<std::string> GtkShell::launch_deep_links() { return deep_links_in_arguments(impl_->options.arguments); }

Status GtkShell::open_url(std::string_view url) {
  // Only well-formed absolute URLs reach the desktop's handler.
  if (url_origin(url).empty() && !is_external_link_scheme(url)) {
    return util::fail(fmt::format("refused to open {}: not an absolute URL", util::redact_url(url)));
  }
  std::string target(url);
  if (impl_->options.opener) return impl_->options.opener(target);
  return open_with_desktop(target, DesktopTarget::Link, opener_wait(*impl_));
}

Status GtkShell::open_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec || path.empty()) return util::fail("refused to open an empty path");
  std::string target = absolute.string();
  if (impl_->options.opener) return impl_->options.opener(target);
  return open_with_desktop(target, DesktopTarget::Folder, opener_wait(*impl_));
}

void GtkShell::run_on_main_thread(std::function<void()> task) { impl_->post(std::move(task)); }

void GtkShell::request_exit(int exit_code) {
  impl_->on_main_or_post([impl = impl_.get(), exit_code] { impl->request_exit(exit_code); });
}

void GtkShell::exit(int exit_code) {
  impl_->on_main_or_post([impl = impl_.get(), exit_code] { impl->do_exit(exit_code); });
}

void GtkShell::restart() {
  impl_->on_main_or_post([impl = impl_.get()] {
    impl->restart_requested = true;
    impl->do_exit(0);
  });
}

void GtkShell::pause_answering(std::chrono::milliseconds duration) {
  if (!impl_->on_main()) {
    std::this_thread::sleep_for(duration);
    return;
  }
  // The exit sequence runs on this thread inside the loop's dispatch: the loop is turned here meanwhile (as a
  // modal dialog's loop does), so the windows repaint and the desktop's pings are answered rather than the
  // window being offered for a "Force Quit". A second exit request finds `exiting` set and does nothing.
  const auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void GtkShell::Impl::request_exit(std::optional<int> code) {
  RunEvent request;
  request.kind = RunEventKind::ExitRequested;
  request.exit_code = code;
  send_run_event(request);
  if (request.exit_prevented) {
    CZ_DEBUG("Exit request was prevented");
    return;
  }
  do_exit(code.value_or(0));
}

}  // namespace corvane::shell::gtk
