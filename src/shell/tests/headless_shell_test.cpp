/*
 * Checks a shell that answers dialogs from a script, records events and windows for later
 * inspection, and passes close and exit requests to callbacks that may prevent them. Scripted
 * answers and forced failures have to be set before the calls they affect.
 */
#include "shell/headless/headless_shell.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace corvane::shell {
namespace {

namespace fs = std::filesystem;

HeadlessOptions with_window(const std::string& label) {
  HeadlessOptions options;
  WindowConfig config;
  config.label = label;
  options.windows.push_back(config);
  return options;
}

std::unique_ptr<HeadlessShell> make(ShellHooks hooks = {}, HeadlessOptions options = {}) {
  if (!hooks.app_data_dir) hooks.app_data_dir = [] { return Result<fs::path>(fs::temp_directory_path()); };
  auto built = HeadlessShell::build(std::move(hooks), std::move(options));
  // A fatal assertion cannot be used in a function that returns a value, so a failed build is
  // recorded here and the caller gets null.
  EXPECT_TRUE(built) << built.error();
  return built ? std::move(*built) : nullptr;
}

TEST(HeadlessShell, DialogsTakeScriptedAnswersInOrderAndCancelWhenUnscripted) {
  auto shell = make();
  shell->script_dialog(fs::path("/tmp/rec"));
  shell->script_dialog(true);
  std::optional<fs::path> folder;
  bool yes = false;
  // Starts with a value, so the empty result below shows that cancelling really calls back.
  std::optional<fs::path> cancelled = fs::path("untouched");
  shell->pick_folder({}, [&](auto p) { folder = p; });
  shell->ask({"Quit?", "A recording is active", MessageKind::Warning, "", ""}, [&](bool b) { yes = b; });
  FileDialogOptions save;
  save.title = "Save";
  shell->save_file(save, [&](auto p) { cancelled = p; });
  // The callbacks have already run when the dialog calls return, so no waiting is needed.
  EXPECT_EQ(folder, fs::path("/tmp/rec"));
  EXPECT_TRUE(yes);
  EXPECT_EQ(cancelled, std::nullopt);
  auto dialogs = shell->dialogs();
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_EQ(dialogs[1].kind, DialogKind::Ask);
  EXPECT_EQ(dialogs[1].message.message, "A recording is active");
  EXPECT_EQ(dialogs[2].file.title, "Save");
}

TEST(HeadlessShell, EventsAreRecordedAndEmitToNeedsTheWindow) {
  auto shell = make({}, with_window("main"));
  ASSERT_TRUE(shell->emit("recording-started", {{"meetingId", "m1"}}));
  ASSERT_TRUE(shell->emit_to("main", "level", 0.5));
  EXPECT_FALSE(shell->emit_to("pill", "level", 0.5));
  shell->fail_emits("page gone");
  EXPECT_FALSE(shell->emit("x", nullptr));
  auto events = shell->events();
  // Only the two successful emits are recorded, not the one to a missing window or the forced
  // failure.
  ASSERT_EQ(events.size(), 2u);
  // An event sent to no particular window is recorded with an empty window name.
  EXPECT_EQ(events[0].window, "");
  EXPECT_EQ(events[0].payload["meetingId"], "m1");
  EXPECT_EQ(events[1].window, "main");
  EXPECT_EQ(shell->events_named("level").size(), 1u);
}

TEST(HeadlessShell, CloseAndExitRequestsCanBePrevented) {
  bool prevent_close = true;
  ShellHooks hooks;
  std::vector<RunEventKind> run_events;
  hooks.on_window_event = [&](Shell& s, WindowEvent& e) {
    if (e.kind == WindowEventKind::CloseRequested && prevent_close) {
      // Preventing the close keeps the window alive, and hiding it gives the state checked below:
      // present but not visible.
      e.prevent_close();
      (void)s.window(e.label)->hide();
    }
  };
  auto shell = make(std::move(hooks), with_window("main"));
  shell->start([&](Shell&, RunEvent& e) {
    run_events.push_back(e.kind);
    // Only exit code 0 is held back, so the later request with 3 goes through.
    if (e.kind == RunEventKind::ExitRequested && e.exit_code == 0) e.prevent_exit();
  });

  shell->user_closes_window("main");
  ASSERT_NE(shell->window("main"), nullptr);
  EXPECT_FALSE(shell->window_record("main")->visible);
  prevent_close = false;
  ASSERT_TRUE(shell->window("main")->close());
  EXPECT_EQ(shell->window("main"), nullptr);
  // The record outlives the window, so its end can still be inspected.
  EXPECT_TRUE(shell->window_record("main")->destroyed);

  shell->request_exit(0);
  EXPECT_EQ(shell->exit_code(), std::nullopt);
  shell->request_exit(3);
  EXPECT_EQ(shell->exit_code(), 3);
  // The prevented request leaves an ExitRequested without an Exit; only the second request is
  // followed by one.
  EXPECT_EQ(run_events, (std::vector<RunEventKind>{RunEventKind::Ready, RunEventKind::ExitRequested,
                                                   RunEventKind::ExitRequested, RunEventKind::Exit}));
}

}  // namespace
}  // namespace corvane::shell
