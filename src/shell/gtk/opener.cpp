// The opener (links and paths handed to the desktop's handler), deep links and second launches, and the shell's
// lifetime: tasks for the main thread, exit and restart.
#include "shell/gtk/gtk_shell_impl.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "shell/gtk/page_source.h"
#include "util/log.h"
#include "util/log_redact.h"
#include "util/program_launch.h"

namespace corvane::shell::gtk {
namespace {
constexpr std::string_view kLogTarget = "corvane::shell::gtk";
}  // namespace

Status open_with_desktop(const std::string& target) {
  if (target.empty() || target.front() == '-') return util::fail("refused to open an empty or option-like target");
  auto program = util::find_program_on_path("xdg-open");
  if (!program) {
    return util::fail("xdg-open not found: folders and links open through xdg-open, from the package xdg-utils");
  }
  // xdg-open hands the target on and ends; it is reaped without making the caller wait.
  if (auto launched = util::launch_detached({program->string(), target}); !launched) {
    return util::fail("Failed to start xdg-open: " + launched.error());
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
  return impl_->options.opener ? impl_->options.opener(target) : open_with_desktop(target);
}

Status GtkShell::open_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  if (ec || path.empty()) return util::fail("refused to open an empty path");
  std::string target = absolute.string();
  return impl_->options.opener ? impl_->options.opener(target) : open_with_desktop(target);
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
