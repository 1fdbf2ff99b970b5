#include "app/entry.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "app/crash_evidence_hook.h"
#include "app/run_events.h"
#include "app/setup_sequence.h"
#include "app/shell_builder.h"
#include "app/single_instance.h"
#include "shell/headless/headless_shell.h"
#include "util/log.h"

namespace corvane::app {
namespace {
constexpr std::string_view kLogTarget = "corvane::app";

int quit_signal_fd() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return ::signalfd(-1, &set, SFD_CLOEXEC);
}

std::vector<std::string> launch_links(const std::vector<std::string>& args) {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < args.size(); ++i) {
    // The same test the second-instance check uses: a link of our scheme stops the window being raised.
    if (!second_instance_should_focus({args.front(), args[i]})) links.push_back(args[i]);
  }
  return links;
}

shell::WindowConfig main_window_config() {
  shell::WindowConfig main;
  main.label = std::string(MAIN_WINDOW);
  main.title = "Corvane Zyle";
  main.width = 1200;
  main.height = 800;
  main.min_width = MIN_LOGICAL_WIDTH;
  main.min_height = MIN_LOGICAL_HEIGHT;
  return main;
}

}  // namespace

int run(std::vector<std::string> args, std::shared_ptr<Neighbours> neighbours) {
  const int signals = quit_signal_fd();
  if (!neighbours) neighbours = std::make_shared<Neighbours>();
  auto run_events = std::make_shared<RunEvents>(neighbours);

  ShellBuilder builder;
  single_instance::PluginOptions forwarding;
  forwarding.args = args;
  builder.plugin(std::make_shared<single_instance::Plugin>(
      std::move(forwarding),
      [](shell::Shell& shell, std::vector<std::string> forwarded, std::string folder) {
        single_instance::on_second_instance(shell, forwarded, folder);
      }));
  builder.early_state("NotificationManagerSlot",
                      [](shell::StateRegistry& s) { s.manage_new<NotificationManagerSlot>(); });
  builder.early_state("ModelManagerState", [](shell::StateRegistry& s) { s.manage_new<ModelManagerState>(); });
  builder.on_menu_event([run_events](shell::Shell& shell, std::string_view id) { run_events->on_menu_event(shell, id); });
  builder.on_window_event(
      [run_events](shell::Shell& shell, shell::WindowEvent& event) { run_events->on_window_event(shell, event); });
  builder.on_deep_link([neighbours](shell::Shell& shell, std::vector<std::string> urls) {
    neighbours->route_deep_links(shell, urls);
  });
  builder.on_tray_menu_event(
      [neighbours](shell::Shell& shell, std::string_view id) { neighbours->on_tray_menu_event(shell, id); });
  builder.setup([neighbours, run_events](shell::Shell& shell) {
    SetupOptions options;
    if (auto* headless = dynamic_cast<shell::HeadlessShell*>(&shell)) {
      options.current_app_menu = [headless] { return headless->app_menu(); };
    }
    return run_setup(shell, *neighbours, *run_events, std::move(options));
  });

  auto hooks = builder.build();
  if (!hooks) crash_evidence::panic("failed to build the application: " + hooks.error());

  shell::HeadlessOptions options;
  options.launch_deep_links = launch_links(args);
  options.windows.push_back(main_window_config());
  auto built = shell::HeadlessShell::build(std::move(*hooks), std::move(options));
  if (!built) crash_evidence::panic(built.error());
  auto& shell = **built;
  if (std::getenv("DISPLAY") != nullptr) CZ_INFO("No desktop shell in this build; running without windows");

  shell.start([run_events](shell::Shell& s, shell::RunEvent& event) { run_events->on_run_event(s, event); });

  while (!shell.exit_code()) {
    pollfd p{signals, POLLIN, 0};
    int ready = ::poll(&p, 1, 250);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) {
      signalfd_siginfo info{};
      if (::read(signals, &info, sizeof info) == sizeof info) {
        CZ_INFO("Received signal {}; requesting exit", info.ssi_signo);
        shell.request_exit(0);
      }
    }
  }
  int code = shell.exit_code().value_or(0);
  built->reset();
  if (signals >= 0) ::close(signals);
  return code;
}

}  // namespace corvane::app
