/*
 * Runs the application's start-up sequence inside a headless shell and checks what it leaves
 * behind: log lines, files in a temporary user folder, managed state and process-wide bindings.
 * SetupFixture passes run_setup as the shell's setup hook, so the direct steps are over when build
 * returns, while work done by background tasks is awaited with eventually. Some neighbours are
 * swapped for ones that fail or count, which shows that their failures stay contained, whereas a
 * database that cannot open is fatal. Bindings outlive a shell, so the fixture clears them after
 * each test and some tests also do so between launches. The last two tests check the Quit item and
 * window events without the fixture.
 */
#include "app/setup_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <initializer_list>
#include <future>

#include "app/audio_file_server.h"
#include "audio/pipeline/offline_vad.h"
#include "audio/session/recording_neighbours.h"
#include "app/run_events.h"
#include "database/app_state.h"
#include "database/database_manager.h"
#include "jobs/manager.h"
#include "audio/session/recording_neighbours.h"
#include "whisper_engine/commands.h"
#include "config/recording_preferences.h"
#include "config/resource_paths.h"
#include "util/hash.h"
#include "util/testing/temp_dir.h"
#include "parakeet_engine/commands.h"
#include "app/tests/lifecycle_test_support.h"
#include "shell/headless/headless_shell.h"
#include "notifications/manager.h"
#include "notifications/settings.h"
#include "summary/templates/loader.h"
#include "util/testing/temp_dir.h"
#include "shell/state.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Neighbours that fail wherever a failure must stay contained.
class FailingNeighbours final : public Neighbours {
 public:
  util::Status ensure_bundled_diarization_models(shell::Shell&) override { return util::fail("no manifest"); }
  util::Result<shell::Menu> build_tray_menu(shell::Shell&) override { return util::fail("no tray host"); }
  util::Status whisper_init() override { return util::fail("no model"); }
  util::Status initialize_templates() override { return util::fail("read-only"); }
  // Answers true so that the detection check does not stop at "disabled" but runs on to the point
  // where it needs the database state.
  util::Result<bool> meeting_detection_enabled(shell::Shell&) override { return true; }
};

class SetupFixture : public ::testing::Test {
 protected:
  // Neighbours and events are held by reference in the setup hook and must outlive the shell.
  // Tests declare them before it, so that the shell is destroyed first.
  std::unique_ptr<shell::HeadlessShell> build(Neighbours& neighbours, RunEvents& events, SetupOptions options = {},
                                              std::vector<std::string> launch_links = {}) {
    shell::ShellHooks hooks;
    hooks.app_data_dir = [this]() -> util::Result<fs::path> { return folders_.app_data(); };
    hooks.state = std::make_shared<shell::StateRegistry>();
    // This slot and the next are registered empty before setup runs; the sequence fills them in
    // the background, and tests look them up by the same types.
    hooks.state->manage_new<notifications::NotificationManagerState>();
    hooks.state->manage_new<ModelManagerState>();
    // options is copied into the closure because the parameter is gone once build returns, while
    // the hook may live on in the shell.
    hooks.setup = [&neighbours, &events, options](shell::Shell& s) { return run_setup(s, neighbours, events, options); };
    shell::HeadlessOptions headless;
    headless.launch_deep_links = std::move(launch_links);
    headless.windows.push_back({.label = "main", .width = 1200, .height = 800});
    auto built = shell::HeadlessShell::build(std::move(hooks), std::move(headless));
    // ASSERT_TRUE works only in functions that return void, so a failed build is recorded here and
    // nullptr returned; callers then stop at their own ASSERT_TRUE(shell).
    EXPECT_TRUE(built) << built.error();
    return built ? std::move(*built) : nullptr;
  }

  // What the sequence installed process-wide goes with the test.
  void TearDown() override { reset_setup_bindings(); }

  lifecycle_testing::TempUserFolders folders_{"setup"};
  lifecycle_testing::LogCapture log_;
};

using lifecycle_testing::eventually;

TEST_F(SetupFixture, FailingNeighboursAreContainedAndTheSequenceReachesItsEnd) {
  FailingNeighbours neighbours;
  RunEvents events(nullptr);
  auto shell = build(neighbours, events, {}, {"corvanezyle://meeting/1"});
  ASSERT_TRUE(shell);
  // These lines come from steps that run directly within build, so they are looked up without
  // waiting.
  for (auto line : {"diarization model install failed (diarization unavailable until fixed): no manifest",
                    "Failed to create system tray: no tray host", "Failed to initialize default templates: read-only",
                    "deep-link: parking 1 launch url(s) for the frontend", "Setting up main window close handler (closing hides the window)..."}) {
    EXPECT_TRUE(log_.has(line)) << line;
  }
  EXPECT_TRUE(events.main_close_handler_installed());
  // The settings-files step says what it starts before the templates step, whenever its task runs.
  const auto lines = log_.lines();
  // Gives the index of the first line equal to the text, or lines.size() when there is none.
  auto at = [&](std::string_view text) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l == text; }) - lines.begin();
  };
  EXPECT_LT(at("Initializing custom words and VAD config..."), at("Initializing templates directory..."));
  // Needed beside the check above: a missing templates line would give lines.size(), and the order
  // check would still pass. Both together prove that the two lines are present and in order.
  EXPECT_LT(at("Initializing templates directory..."), static_cast<std::ptrdiff_t>(lines.size()));
  // The tray menu could not be built, so there is no tray, yet the steps after it still ran.
  EXPECT_FALSE(shell->tray());
  EXPECT_TRUE(shell->state().is_managed<JobManager>());
  // The same manager under the job system's own type, which the job commands find.
  EXPECT_EQ(std::static_pointer_cast<JobManager>(shell->state().try_get<jobs::JobManager>()),
            shell->state().try_get<JobManager>());
  auto links = shell->state().try_get<LaunchDeepLinks>();
  ASSERT_TRUE(links);
  EXPECT_EQ(links->urls, std::vector<std::string>{"corvanezyle://meeting/1"});
  // Engine start-up and the detection check run in background tasks, so their lines may come after
  // build has returned.
  EXPECT_TRUE(eventually([&] { return log_.has("Failed to initialize Whisper engine on startup: no model"); }));
  // First launch: detection is enabled but waits for the database.
  EXPECT_TRUE(eventually([&] { return log_.has("Meeting detection auto-start skipped: AppState not yet managed"); }));
}

TEST_F(SetupFixture, TheSpeechDetectorSettingsPathIsRecordedInTheAppDataFolder) {
  // The path is process-wide. Without clearing it first, one left by an earlier launch would
  // satisfy the wait below at once; it is cleared again at the end for the tests that follow.
  audio::pipeline::clear_vad_config_path();
  Neighbours neighbours;
  RunEvents events(nullptr);
  auto shell = build(neighbours, events);
  ASSERT_TRUE(shell);
  EXPECT_TRUE(eventually([&] { return audio::pipeline::get_vad_config_path().has_value(); }));
  EXPECT_EQ(audio::pipeline::get_vad_config_path(), folders_.app_data() / "vad_config.json");
  audio::pipeline::clear_vad_config_path();
}

// Step 8: the shipped diarization set in the registered resource folder is installed into the app-data folder;
// without one the start-up logs where it looked and goes on.
TEST_F(SetupFixture, StartUpInstallsTheShippedDiarizationModels) {
  // The registered resource paths belong to the whole process, so they are kept here and put back
  // at the end of the test.
  const auto registered = config::resource_paths();
  const fs::path resources = folders_.app_data().parent_path() / "resources-root";
  // Nothing has been written to this folder yet, so the first launch below is the one that finds
  // no manifest.
  config::set_resource_paths({.resource_folder = resources});
  {
    Neighbours neighbours;
    RunEvents events(nullptr);
    auto shell = build(neighbours, events);
    ASSERT_TRUE(shell);
    EXPECT_TRUE(eventually([&] { return log_.count("diarization model install failed") > 0; }));
    // The log names the missing file and the folder searched, and does so once per launch.
    EXPECT_EQ(log_.count("Bundled diarization resource 'manifest.json' was not found in "), 1u);
    EXPECT_EQ(log_.count("resources/models/diarization (expected manifest.json and the six model files)"), 1u);
  }
  // The first shell is already gone at this point. Clearing the bindings lets the second launch
  // install its own.
  reset_setup_bindings();
  const std::string bytes = "fc weights";
  // "resources" appears twice in effect: the registered folder is resources-root, and the set is
  // looked up under resources/models/diarization inside it.
  util::testing::write_file(resources / "resources/models/diarization/wespeaker-fc.npz", bytes);
  // The manifest has to agree with the file: "fc weights" is 10 bytes long, which is the
  // size_bytes given, and the hash is computed from the same string.
  util::testing::write_file(resources / "resources/models/diarization/manifest.json",
                            R"({"version": 1, "files": [{"name": "wespeaker-fc.npz", "size_bytes": 10, "sha256": ")" +
                                util::sha256_hex(bytes) + R"("}]})");
  {
    Neighbours neighbours;
    RunEvents events(nullptr);
    auto shell = build(neighbours, events);
    ASSERT_TRUE(shell);
    const fs::path installed = folders_.app_data() / "models/diarization";
    // The model file is read as soon as the manifest appears, so this counts on the manifest being
    // put in place after the files it lists.
    EXPECT_TRUE(eventually([&] { return fs::exists(installed / "manifest.json"); }));
    EXPECT_EQ(util::testing::read_file(installed / "wespeaker-fc.npz"), bytes);
  }
  if (registered) {
    config::set_resource_paths(*registered);
  } else {
    config::set_resource_paths({});
  }
}

TEST_F(SetupFixture, StartUpPointsTheTemplateStoreAtItsFolderAndWritesTheBuiltIns) {
  // The template folder is process-wide state, cleared before the launch so that the path checked
  // below can only come from this start-up, and cleared again afterwards.
  summary::templates::clear_templates_dir_for_testing();
  Neighbours neighbours;
  RunEvents events(nullptr);
  auto shell = build(neighbours, events);
  ASSERT_TRUE(shell);
  const fs::path folder = folders_.app_data() / "templates";
  // The entries are counted right after this file appears, so it serves as the sign that the whole
  // set has been written.
  EXPECT_TRUE(eventually([&] { return fs::exists(folder / "psychiatric_session.json"); }));
  EXPECT_EQ(summary::templates::get_templates_dir(), folder);
  // A default-constructed directory_iterator is the end marker, so the distance is the number of
  // entries. It must be exactly seven, which a leftover temporary file would break.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 7);
  summary::templates::clear_templates_dir_for_testing();
}

TEST_F(SetupFixture, StartUpSetsTheParakeetPathsAndFillsItsSlotInTheBackground) {
  namespace parakeet = parakeet_engine::commands;
  // The first round has no models folder and start-up makes one; in the second, the models path is
  // a link that leads nowhere.
  for (const bool dangling : {false, true}) {
    // The engine slot is process-wide, so without this the second round would find the first
    // round's engine and its wait would end at once.
    parakeet::reset_for_tests();
    // Removes a symbolic link itself, not what it points to.
    fs::remove_all(folders_.app_data() / "models");
    fs::create_directories(folders_.app_data());
    // The name models is taken but its target does not exist, so the directory cannot be created
    // under that name.
    if (dangling) fs::create_symlink(folders_.app_data() / "gone", folders_.app_data() / "models");
    Neighbours neighbours;
    RunEvents events(nullptr);
    auto shell = build(neighbours, events);
    ASSERT_TRUE(shell);
    // Checked without waiting, unlike the engine: this path must be set by the time build returns.
    EXPECT_EQ(parakeet::get_custom_words_config_path(), folders_.app_data() / "custom_words.json");
    ASSERT_TRUE(eventually([] { return parakeet::PARAKEET_ENGINE.get() != nullptr; }));
    if (dangling) {
      // Start-up goes on; the engine takes its own folder.
      EXPECT_TRUE(log_.has("Failed to create models directory: "));
      EXPECT_EQ(parakeet::get_models_directory(), std::nullopt);
      EXPECT_EQ(parakeet::PARAKEET_ENGINE.get()->models_dir(),
                folders_.app_data().parent_path() / "Corvane" / "models" / "parakeet");
    } else {
      EXPECT_EQ(parakeet::get_models_directory(), folders_.app_data() / "models");
      EXPECT_EQ(parakeet::PARAKEET_ENGINE.get()->models_dir(), folders_.app_data() / "models" / "parakeet");
    }
  }
  parakeet::reset_for_tests();
}

TEST_F(SetupFixture, StartUpFillsTheSummaryModelSlotInTheBackground) {
  Neighbours neighbours;
  RunEvents events(nullptr);
  auto shell = build(neighbours, events);
  ASSERT_TRUE(shell);
  auto state = shell->state().try_get<ModelManagerState>();
  ASSERT_TRUE(state);
  ASSERT_TRUE(eventually([&] {
    // Tries the lock instead of waiting for it: while the background task holds it, the condition
    // is simply false and is tried again later.
    auto guard = state->lock.try_lock();
    return guard && state->manager != nullptr;
  }));
  const fs::path folder = folders_.app_data() / "models" / "summary";
  EXPECT_EQ(state->manager->models_dir(), folder);
  // Masking with perms::all leaves the ordinary permission bits, which must be 0700: full access
  // for the owner and none for group or others.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(state->manager->list_models().size(), 4u);
}

// Neighbours that count the tray refreshes the recording road asks of them.
class CountingNeighbours final : public Neighbours {
 public:
  void update_tray_menu(shell::Shell&) override { ++refreshes; }
  // Atomic because start-up tasks raise it while the test's own thread reads it.
  std::atomic<int> refreshes{0};
};

TEST_F(SetupFixture, WhatTheSequenceInstalledEndsWithItsOwner) {
  RunEvents events(nullptr);
  // Held by pointer so that the test can destroy the neighbours while the shell is still alive.
  auto neighbours = std::make_unique<CountingNeighbours>();
  auto shell = build(*neighbours, events);
  ASSERT_TRUE(shell);
  // Shows that the folder was set by this launch, so that finding it gone at the end means
  // something.
  ASSERT_TRUE(whisper_engine::commands::get_models_directory());
  // The start-up tasks hold the neighbours by reference (as the program's outlive its shell): let the tray's first
  // refresh, the shortcut check and the detection check end before these neighbours go.
  auto said_one_of = [this](std::initializer_list<const char*> lines) {
    return std::any_of(lines.begin(), lines.end(), [this](const char* line) { return log_.has(line); });
  };
  ASSERT_TRUE(eventually([&] {
    return neighbours->refreshes >= 1 &&
           said_one_of({"Global shortcut is disabled in config", "auto-registered successfully",
                        "Failed to auto-register global shortcut", "Failed to load global shortcut config"}) &&
           said_one_of({"Meeting detection is disabled in config", "Meeting detection auto-start skipped",
                        "Meeting detection started successfully", "Failed to start meeting detection",
                        "Failed to load meeting detection config"});
  }));
  // A copy of the installed hooks, kept so that it can be called again after its owner is gone.
  auto bound = audio::session::recording_neighbours();
  ASSERT_TRUE(bound.update_tray_menu);
  const int before = neighbours->refreshes;
  bound.update_tray_menu(*shell);
  // At least one more, not exactly one, because a refresh from elsewhere may be counted between
  // the two reads.
  EXPECT_GE(neighbours->refreshes, before + 1);
  // The owner goes: a copy taken before reaches nothing, and the road finds no tray refresh.
  neighbours.reset();
  // The kept copy still holds a callable, but calling it must not touch the destroyed neighbours.
  // A hook fetched anew, checked next, is empty.
  bound.update_tray_menu(*shell);
  EXPECT_FALSE(audio::session::recording_neighbours().update_tray_menu);
  // The end of the run lets go of the engines and folders that belonged to its shell (whose tasks are done).
  shell.reset();
  reset_setup_bindings();
  EXPECT_FALSE(whisper_engine::commands::get_models_directory());
  EXPECT_FALSE(whisper_engine::commands::shared_engine());
  EXPECT_FALSE(parakeet_engine::commands::PARAKEET_ENGINE.get());
}

// First launch (no file) and a file that cannot be read record consent; a stored choice survives a relaunch.
// The permission is recorded every time.
TEST_F(SetupFixture, NotificationConsentIsStoredOnlyWhenNoReadableFileHeldAChoice) {
  const auto file = folders_.root() / "config" / "corvane" / "notifications.json";
  struct Case {
    std::optional<std::string> content;  // none: no file
    bool consent;
  };
  notifications::NotificationSettings refused;
  // The telling value: if start-up recorded consent over a readable file, this false would come
  // back as true.
  refused.consent_given = false;
  notifications::NotificationSettings given;
  given.consent_given = true;
  // No file and unreadable text both end with consent given; the two readable files keep what they
  // held, false and true.
  for (const auto& c : {Case{std::nullopt, true}, Case{std::string("{ not json"), true},
                        Case{notifications::settings_file_text(refused), false},
                        Case{notifications::settings_file_text(given), true}}) {
    // Removes the whole settings folder, so that no round sees the file left by the one before.
    fs::remove_all(file.parent_path());
    if (c.content) util::testing::write_file(file, *c.content);
    FailingNeighbours neighbours;
    RunEvents events(nullptr);
    auto shell = build(neighbours, events);
    ASSERT_TRUE(shell);
    auto slot = shell->state().try_get<notifications::NotificationManagerState>();
    // Once the manager is in its slot the file is read straight away, so the settings must have
    // been stored by then.
    ASSERT_TRUE(eventually([&] {
      auto guard = slot->lock.try_read();
      return guard && slot->manager != nullptr;
    }));
    auto stored = notifications::settings_from_text(util::testing::read_file(file));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->consent_given, c.consent) << c.content.value_or("no file");
    EXPECT_TRUE(stored->system_permission_granted);
    // The shell goes first, then the bindings it installed; the neighbours it refers to live until
    // the end of the loop body.
    shell.reset();
    reset_setup_bindings();
  }
}

TEST_F(SetupFixture, ARecordingsRootChangeMovesTheAudioServersAllowedFolder) {
  FailingNeighbours neighbours;
  RunEvents events(nullptr);
  auto shell = build(neighbours, events);
  ASSERT_TRUE(shell);
  auto root = folders_.root() / "elsewhere";
  fs::create_directories(root);
  { std::ofstream(root / "take.wav") << "RIFF"; }
  // The allowed folder is checked right after this call without waiting, so the change has to be
  // in force when set_recordings_root returns.
  ASSERT_TRUE(config::set_recordings_root(shell->stores(), root));
  EXPECT_TRUE(is_safe_audio_path(root / "take.wav"));
  EXPECT_FALSE(is_safe_audio_path(folders_.root() / "take.wav"));
}

TEST_F(SetupFixture, FailedDatabaseIsFatalAndTheLaterStepsDoNotRun) {
  // A directory stands where the database file belongs, so SQLite cannot open it.
  fs::create_directories(folders_.app_data() / "corvane_meetings.sqlite");
  Neighbours neighbours;
  RunEvents events(nullptr);
  std::string fatal;
  // This handler only notes the message and returns, so the shell is still built and the test can
  // look at which steps were left out.
  auto shell = build(neighbours, events, {.fatal = [&](const std::string& m) { fatal = m; }});
  ASSERT_TRUE(shell);
  EXPECT_TRUE(fatal.starts_with("Failed to initialize database: \"")) << fatal;
  EXPECT_FALSE(log_.has("Initializing templates directory..."));
  EXPECT_FALSE(events.main_close_handler_installed());
}

// Step 22 brings the gateway's tables into the opened database; when it fails the launch still goes on.
TEST_F(SetupFixture, TheGatewayTablesAreMadeAtLaunchAndAFailureDoesNotStopIt) {
  // The first round starts from a plain database and the second from one prepared to make the
  // schema step fail. The data folder is emptied before each.
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "broken" : "fresh");
    fs::remove_all(folders_.app_data());
    fs::create_directories(folders_.app_data());
    const auto db = folders_.app_data() / "corvane_meetings.sqlite";
    {
      // Creating the database beforehand means that this launch finds one and opens it, so
      // AppState is managed right after build.
      auto manager = database::DatabaseManager::open(db.string(), (folders_.app_data() / "corvane_meetings.db").string());
      ASSERT_TRUE(manager) << manager.error().text();
      // A view where the audit table belongs: its columns cannot be added.
      if (broken) ASSERT_TRUE(manager->pool().execute_script("CREATE VIEW gateway_audit_log AS SELECT 1 AS id"));
      // Closed so that the launch opens the file without this pool still holding connections to
      // it.
      manager->pool().close();
    }
    Neighbours neighbours;
    RunEvents events(nullptr);
    auto shell = build(neighbours, events);
    ASSERT_TRUE(shell);
    auto state = shell->state().try_get<database::AppState>();
    ASSERT_TRUE(state);
    auto conn = state->database_manager.pool().acquire();
    ASSERT_TRUE(conn);
    auto tables = (*conn)->query<std::string>(
        "SELECT name FROM sqlite_master WHERE name IN ('gateway_tokens', 'gateway_door_events') ORDER BY name", {},
        [](const database::Statement& row) { return row.get_text(0); });
    ASSERT_TRUE(tables);
    EXPECT_EQ(log_.has("gateway: failed to ensure gateway schema at startup: "), broken);
    // A failure does not undo what came before it: gateway_tokens is made ahead of the audit table
    // and stays, while gateway_door_events would come later and is missing.
    const std::vector<std::string> expected =
        broken ? std::vector<std::string>{"gateway_tokens"}
               : std::vector<std::string>{"gateway_door_events", "gateway_tokens"};
    EXPECT_EQ(*tables, expected);
    // This line belongs to a step after the schema step, so finding it in both rounds shows that
    // the launch went on.
    EXPECT_TRUE(log_.has("Checking meeting detection configuration for auto-start..."));
    // Overwriting the result drops the borrowed connection, which hands it back before the pool is
    // closed. The state pointer keeps AppState alive after the shell is gone, so the pool can be
    // closed last, ahead of the next round emptying the folder.
    conn = database::DbResult<database::PooledConnection>();
    shell.reset();
    state->database_manager.pool().close();
  }
}

TEST(QuitItem, ReplacementOfTheAppMenusLastItem) {
  lifecycle_testing::LogCapture log;
  shell::ShellHooks hooks;
  hooks.app_data_dir = []() -> util::Result<fs::path> { return fs::temp_directory_path(); };
  auto shell = std::move(*shell::HeadlessShell::build(std::move(hooks)));
  struct Case {
    std::optional<shell::Menu> menu;
    std::string line;
  };
  shell::MenuItem app{.id = "app", .text = "Corvane Zyle", .kind = shell::MenuItemKind::Submenu};
  app.children = {{.id = "about"}, {.id = "hide"}, {.id = "quit"}};
  shell::MenuItem empty_app{.id = "app", .kind = shell::MenuItemKind::Submenu};
  // The first three menus are each left alone for a different reason, and only the fourth is
  // changed. It comes last, so the menu examined after the loop is the one it produced.
  std::vector<Case> cases = {
      {std::nullopt, "replace_app_menu_quit: no menu installed; skipping"},
      {shell::Menu{{{.id = "file"}}}, "replace_app_menu_quit: first menu is not a submenu; skipping"},
      {shell::Menu{{empty_app}}, "replace_app_menu_quit: app submenu is empty; skipping"},
      {shell::Menu{{app}}, "Replaced the application menu's Quit with custom item (Ctrl+Q routes through ExitRequested)"},
  };
  for (const auto& c : cases) {
    replace_app_menu_quit(*shell, c.menu);
    EXPECT_TRUE(log.has(c.line)) << c.line;
  }
  EXPECT_TRUE(log.has("replace_app_menu_quit: found 3 items in the first submenu"));
  // Indexes count from 0, so the last of the three items is logged as [2].
  EXPECT_TRUE(log.has("  [2] id=\"quit\""));
  auto menu = shell->app_menu();
  ASSERT_TRUE(menu);
  const auto& items = menu->items.front().children;
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1].id, "hide");
  // Only the last entry is swapped: "quit" becomes "app_menu_quit", and "hide" before it stays
  // where it was.
  EXPECT_EQ(items[2].id, "app_menu_quit");
  EXPECT_EQ(items[2].text, "Quit");
}

TEST(WindowEvents, MainWindowHidesOnCloseAndKeepsItsMinimumSizeAfterAScaleChange) {
  lifecycle_testing::LogCapture log;
  shell::ShellHooks hooks;
  hooks.app_data_dir = []() -> util::Result<fs::path> { return fs::temp_directory_path(); };
  // Shared by both hooks, so it lives as long as the shell may call them.
  auto events = std::make_shared<RunEvents>(nullptr);
  hooks.on_window_event = [events](shell::Shell& s, shell::WindowEvent& e) { events->on_window_event(s, e); };
  hooks.on_menu_event = [events](shell::Shell& s, std::string_view id) { events->on_menu_event(s, id); };
  shell::HeadlessOptions options;
  options.windows = {{.label = "main"}, {.label = "pill"}};
  auto shell = std::move(*shell::HeadlessShell::build(std::move(hooks), std::move(options)));
  // Installed by hand because this shell has no setup hook to do it.
  events->install_main_close_handler();

  shell->user_closes_window("main");
  ASSERT_TRUE(shell->window_record("main"));
  EXPECT_FALSE(shell->window_record("main")->destroyed);
  EXPECT_FALSE(shell->window_record("main")->visible);
  EXPECT_TRUE(log.has("Main window hidden - can be reopened from tray"));
  EXPECT_TRUE(log.has("Main window close handler: close requested, hiding window instead"));
  // The handler is for the main window only: closing "pill" really destroys it.
  shell->user_closes_window("pill");
  EXPECT_TRUE(shell->window_record("pill")->destroyed);

  struct Case {
    double scale, physical_w, physical_h, want_w, want_h;
  };
  // Physical size divided by scale gives the logical size, held to at least 1100x600. 2200x1200 at
  // 2 is 1100x600, just enough, so the window keeps its 1200x800. 2000x1400 at 2 is 1000x700, and
  // only the width is raised. 1200x500 at 1 is too low, and only the height is raised.
  for (auto c : {Case{2, 2200, 1200, 1200, 800}, Case{2, 2000, 1400, 1100, 700}, Case{1, 1200, 500, 1200, 600}}) {
    SCOPED_TRACE(c.physical_w);
    (void)shell->window("main")->set_size({1200, 800});
    shell::WindowEvent change{.label = "main", .kind = shell::WindowEventKind::ScaleFactorChanged};
    change.scale_factor = c.scale;
    change.size = {c.physical_w, c.physical_h};
    // Passed straight to the handler on the main thread. The new size may be applied later, so it
    // is awaited.
    shell->run_on_main_thread([&] { events->on_window_event(*shell, change); });
    ASSERT_TRUE(eventually([&] {
      auto r = shell->window_record("main");
      return r->config.width == c.want_w && r->config.height == c.want_h;
    }));
  }
  EXPECT_TRUE(log.has("Scale factor changed to 2: window is 1000x700 logical (below min) - resizing to 1100x700"));

  // A menu event other than the Quit item does nothing; the Quit item asks to exit.
  shell->click_menu("about");
  // No exit code at all, which differs from the 0 expected after the Quit item.
  EXPECT_FALSE(shell->exit_code());
  shell->click_menu("app_menu_quit");
  EXPECT_EQ(shell->exit_code(), 0);
}

}  // namespace
}  // namespace corvane::app
