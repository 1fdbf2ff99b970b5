#include "app/entry.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <thread>

#include "app/crash_evidence_hook.h"
#include "app/run_events.h"
#include "app/setup_sequence.h"
#include "app/shell_builder.h"
#include "app/single_instance.h"
#include "desktop/quit_guard.h"
#include "notifications/manager.h"
#include "shell/deep_links.h"
#include "shell/headless/headless_shell.h"
#include "shell/launch_arguments.h"
#include "util/durable_write.h"
#include "util/log.h"
#include "whisper_engine/whisper_context.h"

namespace corvane::app {
namespace {
constexpr std::string_view kLogTarget = "corvane::app";

// The write end of the quit pipe; the handler only writes the signal's number there.
int quit_pipe_write = -1;

extern "C" void on_quit_signal(int signo) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signo);
  [[maybe_unused]] auto n = ::write(quit_pipe_write, &number, 1);
  errno = saved;
}

// A handler for SIGTERM and SIGINT feeds a self-pipe, whichever thread the kernel picks: a library may have
// started a thread of its own before main, and a signal delivered there must still become an exit request
// rather than end the process. The signals are not blocked anywhere: were every thread to block them, the
// signal would stay pending and the quit would never come. Answers the pipe's read end.
int quit_signal_fd() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    CZ_ERROR("Failed to create the quit-signal pipe: {}", util::os_error_text(errno));
    return -1;
  }
  if (quit_pipe_write >= 0) ::close(quit_pipe_write);
  quit_pipe_write = fds[1];
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  return fds[0];
}

// After the shell is gone a late quit signal has nothing left to stop: it is ignored (a write to the closed
// pipe would raise SIGPIPE instead).
void close_quit_signals(int signals) {
  std::signal(SIGTERM, SIG_IGN);
  std::signal(SIGINT, SIG_IGN);
  if (signals >= 0) ::close(signals);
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

// Reads one quit signal from the pipe and hands it to the quit guard, which never refuses it: it saves a running
// recording and then exits (a second signal soon after quits at once).
void take_quit_signal(int signals, shell::Shell& shell) {
  unsigned char number = 0;
  if (::read(signals, &number, 1) == 1) desktop::quit_guard::quit_signals().on_signal(shell, static_cast<int>(number));
}

// Under a desktop shell the main thread sits in its event loop, so a thread watches the quit pipe and hands each
// quit signal to the shell (whose exit request is marshalled to the main thread). Stopped and joined on
// destruction.
class QuitSignalWatcher {
 public:
  QuitSignalWatcher(int signals, shell::Shell& shell) : stop_(::eventfd(0, EFD_CLOEXEC)) {
    if (signals < 0 || stop_ < 0) return;
    thread_ = std::thread([signals, stop = stop_, &shell] {
      for (;;) {
        pollfd p[2] = {{signals, POLLIN, 0}, {stop, POLLIN, 0}};
        int ready = ::poll(p, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (p[1].revents & POLLIN)) return;
        if (p[0].revents & POLLIN) take_quit_signal(signals, shell);
      }
    });
  }
  ~QuitSignalWatcher() {
    if (thread_.joinable()) {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
      thread_.join();
    }
    if (stop_ >= 0) ::close(stop_);
  }
  QuitSignalWatcher(const QuitSignalWatcher&) = delete;
  QuitSignalWatcher& operator=(const QuitSignalWatcher&) = delete;

 private:
  int stop_;
  std::thread thread_;
};

}  // namespace

int run(std::vector<std::string> args, std::shared_ptr<Neighbours> neighbours, DesktopShell desktop) {
  // A write past a file-size limit then fails with EFBIG, which the writer reports, instead of killing the
  // process in the middle of a recording.
  std::signal(SIGXFSZ, SIG_IGN);
  // whisper.cpp and ggml read their log levels once, before any thread exists.
  whisper_engine::set_whisper_log_environment();
  const int signals = quit_signal_fd();
  if (!neighbours) neighbours = std::make_shared<Neighbours>();
  auto run_events = std::make_shared<RunEvents>(neighbours);
  const bool on_desktop = desktop.available && desktop.build && desktop.run && desktop.available();

  ShellBuilder builder;
  single_instance::PluginOptions forwarding;
  // A running instance is told of links and other arguments, never of this launch's own automation switch.
  forwarding.args = shell::forwarded_arguments(args);
  // The socket stays until the exit sequence has closed the database: a launch during the quit is answered
  // rather than started as a second writer.
  forwarding.close_after_exit_sequence = true;
  auto instance = std::make_shared<single_instance::Plugin>(
      std::move(forwarding),
      [second_launch = on_desktop ? desktop.second_launch : nullptr](
          shell::Shell& shell, std::vector<std::string> forwarded, std::string folder) {
        single_instance::on_second_instance(shell, forwarded, folder);
        if (second_launch) second_launch(shell, forwarded);
      });
  builder.plugin(instance);
  auto on_run_event = [run_events, instance](shell::Shell& s, shell::RunEvent& event) {
    run_events->on_run_event(s, event);
    if (event.kind == shell::RunEventKind::Exit) instance->close();
  };
  builder.early_state("NotificationManagerState",
                      [](shell::StateRegistry& s) { s.manage_new<notifications::NotificationManagerState>(); });
  builder.early_state("ModelManagerState", [](shell::StateRegistry& s) { s.manage_new<ModelManagerState>(); });
  builder.on_menu_event([run_events](shell::Shell& shell, std::string_view id) { run_events->on_menu_event(shell, id); });
  builder.on_window_event(
      [run_events](shell::Shell& shell, shell::WindowEvent& event) { run_events->on_window_event(shell, event); });
  builder.on_deep_link([neighbours](shell::Shell& shell, std::vector<std::string> urls) {
    neighbours->route_deep_links(shell, urls);
  });
  builder.on_tray_menu_event(
      [neighbours](shell::Shell& shell, std::string_view id) { neighbours->on_tray_menu_event(shell, id); });
  std::optional<shell::WindowConfig> open_main;
  if (on_desktop) open_main = desktop.main_window;
  builder.setup([neighbours, run_events, open_main](shell::Shell& shell) {
    SetupOptions options;
    options.current_app_menu = [&shell] { return shell.app_menu(); };
    if (open_main && !shell.window(open_main->label)) {
      if (auto made = shell.create_window(*open_main); !made) {
        CZ_ERROR("Failed to create the main window: {}", made.error());
      }
    }
    return run_setup(shell, *neighbours, *run_events, std::move(options));
  });

  // The end of a run whose event loop returned: the shell goes (and with it the runtime, whose tasks still
  // suspended stay so), then what the set-up bound. The clean end is recorded only after all of it, so that a
  // crash there leaves the next launch the crash's verdict.
  auto finish_run = [&](auto& shell, int code) {
    shell.reset();
    reset_setup_bindings();
    instance->close();
    close_quit_signals(signals);
    run_events->mark_clean_exit();
    return code;
  };

  auto hooks = builder.build();
  if (!hooks) crash_evidence::panic("failed to build the application: " + hooks.error());

  if (on_desktop) {
    // On a desktop nobody reads standard error: a start-up that cannot go on says why in a dialog before it ends.
    if (desktop.fatal_error) crash_evidence::set_fatal_notice(desktop.fatal_error);
    auto built = desktop.build(std::move(*hooks), args);
    if (!built) crash_evidence::panic(built.error());
    crash_evidence::set_fatal_notice({});
    int code = 0;
    {
      QuitSignalWatcher watcher(signals, **built);
      code = desktop.run(**built, on_run_event);
    }
    return finish_run(*built, code);
  }

  shell::HeadlessOptions options;
  options.launch_deep_links = shell::deep_links_in_arguments(args);
  options.windows.push_back(main_window_config());
  auto built = shell::HeadlessShell::build(std::move(*hooks), std::move(options));
  if (!built) crash_evidence::panic(built.error());
  auto& shell = **built;
  const bool display_set = std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
  if (display_set) CZ_INFO("No desktop shell could be opened; running without windows");
  // Whoever started the program from a terminal learns why no window appears and how to end it.
  const std::string notice = fmt::format(
      "CorvaneZyle runs without a window ({}); end it with Ctrl+C or `kill {}`.\n",
      display_set ? "the display could not be opened" : "no display found", ::getpid());
  [[maybe_unused]] auto written = ::write(STDERR_FILENO, notice.data(), notice.size());

  shell.start(on_run_event);

  // A quit signal's exit may come from a task (after the recording's stop): the loop waits until that exit's
  // sequence has run, so the shell is not torn down under it.
  while (!shell.exit_code() || !run_events->exit_sequence_ran()) {
    pollfd p{signals, POLLIN, 0};
    int ready = ::poll(&p, 1, 250);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0) take_quit_signal(signals, shell);
  }
  return finish_run(*built, shell.exit_code().value_or(0));
}

}  // namespace corvane::app
