// A recording whose disk fills half-way, through the application's own stop (its database step and transcript
// write), with the database on a disk that has room: a child process records onto a small tmpfs of its own, fills
// it at a given second, stops on the full disk and then frees it, either while the program still runs or after
// a quit and at the next launch's rebuild; a tray Quit on the way meets the quit guard. It reports what the
// database, the folder, the notices (in the order the window got them) and the quit guard held.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <span>
#include <sstream>
#include <thread>

#include "app/run_events.h"
#include "app/session_wiring.h"
#include "app/tests/lifecycle_test_support.h"
#include "audio/ffmpeg/encode.h"
#include "audio/ffmpeg/ffmpeg_locator.h"
#include "audio/recording/checkpoint_tools.h"
#include "audio/session/facade.h"
#include "audio/session/recording_manager.h"
#include "audio/session/recording_commands.h"
#include "audio/session/start/start_road.h"
#include "audio/session/stop/held_finish.h"
#include "audio/session/stop/stop_facade.h"
#include "audio/session/stop/stop_road.h"
#include "audio/tests/recording_road_support.h"
#include "audio/tests/session_test_support.h"
#include "audio/tests/small_disk.h"
#include "config/recording_preferences.h"
#include "database/app_state.h"
#include "database/meetings_repository.h"
#include "desktop/quit_guard.h"
#include "desktop/tray.h"
#include "finalize/rebuild.h"
#include "util/json.h"
#include "util/testing/answer_schema.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::app {
namespace {

namespace fs = std::filesystem;
namespace session = audio::session;
using util::OrderedJson;

constexpr const char* kPlan = "CZ_FULL_DISK_PLAN";

// Fills the volume of `root` with one file; its path.
fs::path fill(const fs::path& root) {
  const fs::path filler = root / "filler";
  const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return filler;
  std::vector<char> block(64 * 1024, 'x');
  for (std::size_t size = block.size(); size >= 512;) {
    if (::write(fd, block.data(), size) < 0) size /= 2;
  }
  ::close(fd);
  return filler;
}

// The one meeting folder under `root`.
fs::path meeting_folder(const fs::path& root) {
  for (const auto& e : fs::directory_iterator(root)) {
    if (e.is_directory()) return e.path();
  }
  return {};
}

// The segments of the folder's transcripts.json, -1 when it cannot be read.
int file_segments(const fs::path& folder) {
  std::ifstream in(folder / "transcripts.json");
  auto parsed = util::Json::parse(in, nullptr, false);
  if (parsed.is_discarded() || !parsed.contains("segments")) return -1;
  return static_cast<int>(parsed["segments"].size());
}

// Waits up to `limit` for `done`; whether it came.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The payloads of one event, in order.
OrderedJson payloads(const shell::HeadlessShell& shell, std::string_view event) {
  OrderedJson out = OrderedJson::array();
  for (const auto& e : shell.events_named(event)) out.push_back(e.payload);
  return out;
}

// What the window got of the recording's notices and saves, in order: {"event", "code" (notices and withdrawals),
// "reason" and "detail" (notices)}.
OrderedJson window_notices(const shell::HeadlessShell& shell) {
  OrderedJson out = OrderedJson::array();
  for (const auto& e : shell.events()) {
    if (e.event != "recording-notice" && e.event != "recording-notice-retract" && e.event != "recording-saved") continue;
    OrderedJson entry = {{"event", e.event}};
    if (e.payload.contains("code")) entry["code"] = e.payload["code"];
    if (e.payload.contains("reason")) entry["reason"] = e.payload["reason"];
    if (e.payload.contains("detail")) entry["detail"] = e.payload["detail"];
    out.push_back(std::move(entry));
  }
  return out;
}

// Puts an ffmpeg first on PATH that fails every join of checkpoints as a checkpoint cut by the disk makes it fail,
// whatever the room, and runs the real one for the rest. Before anything has looked ffmpeg up.
void fail_every_join(const fs::path& bin) {
  const auto real = audio::ffmpeg::find_ffmpeg_path_internal(audio::ffmpeg::FfmpegSearch::from_process());
  ASSERT_TRUE(real) << "no ffmpeg";
  fs::create_directories(bin);
  std::ofstream(bin / "ffmpeg") << "#!/bin/sh\n"
                                   "for a in \"$@\"; do\n"
                                   "  if [ \"$a\" = concat ]; then\n"
                                   "    echo 'audio_chunk_000.mp4: Invalid data found when processing input' >&2; exit 1\n"
                                   "  fi\n"
                                   "done\n"
                                   "exec '"
                                << real->string() << "' \"$@\"\n";
  fs::permissions(bin / "ffmpeg", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + (path ? path : "")).c_str(), 1);
}

struct Row {
  int transcripts = -1;
  std::string status;
};
Row row_of(const database::Pool& pool, const std::string& id) {
  auto details = database::MeetingsRepository::get_meeting(pool, id);
  if (!details || !*details) return {};
  return {static_cast<int>((*details)->transcripts.size()), (*details)->status.value_or("")};
}

// Run by the tests below in their namespace. CZ_FULL_DISK_PLAN is "<second the disk fills> <seconds recorded>
// <milliseconds from the stop until the disk is freed, or with mode 2 the second of the recording it is freed at>
// <mode: 0 frees it while the program runs, 1 after a quit and a relaunch, 2 before the stop, 3 as 0 with every
// join of checkpoints failing, 4 as 0 but freed by the first encode of a held attempt, after that attempt's
// transcript write failed on the full disk>".
TEST(FullDiskStopChild, RecordsStopsAndFrees) {
  const char* root_env = std::getenv(audio::testing::kFullDiskRoot);
  const char* plan_env = std::getenv(kPlan);
  if (root_env == nullptr || plan_env == nullptr) GTEST_SKIP() << "only run by the full-disk stop tests";
  const fs::path root = root_env;
  int fill_at = 0, total = 0, free_after_ms = 0, relaunch = 0;
  std::istringstream(plan_env) >> fill_at >> total >> free_after_ms >> relaunch;

  util::testing::TempDir home("cz-full-disk-stop", util::testing::TempDir::Home::Isolate);
  const bool joins_fail = relaunch == 3;
  if (joins_fail) {
    fail_every_join(home.path() / "bin");
    relaunch = 0;
  }
  // Mode 4: once armed (the stop has held the audio), the first encode frees the disk before it runs.
  const bool freed_by_encode = relaunch == 4;
  if (freed_by_encode) relaunch = 0;
  auto armed = std::make_shared<std::atomic<bool>>(false);
  auto filler_path = std::make_shared<fs::path>();
  const fs::path app_data = home.path() / "app";
  fs::create_directories(app_data);
  { std::ofstream(app_data / "corvane_meetings.sqlite"); }
  util::testing::LogCapture logs;
  std::vector<shell::CommandEntry> commands{session::start_recording_command(), session::stop_recording_command(),
                                            desktop::quit_guard::force_quit_command()};
  for (auto& entry : session::recording_commands()) {
    if (entry.name == "get_held_audio") commands.push_back(std::move(entry));
  }
  auto shell = audio::testing::session_shell(app_data, std::move(commands));
  // The program's own run events: the quit guard at an exit request, the exit sequence at the exit.
  ExitOptions exit_options;
  exit_options.sleep = [](std::chrono::milliseconds) {};
  exit_options.mark_clean_exit = [] {};
  RunEvents events(std::make_shared<Neighbours>(), exit_options);
  shell->start([&](shell::Shell& s, shell::RunEvent& event) { events.on_run_event(s, event); });
  ASSERT_TRUE(database::initialize_database_on_startup(*shell));
  ASSERT_TRUE(config::set_recordings_root(shell->stores(), root));
  install_session_owner();
  std::thread worker;
  auto host = audio::testing::desk_host();
  auto start_services = audio::testing::faked_worker_start_services(session::owner(), host, root, worker);
  if (freed_by_encode) {
    start_services.prepare_manager = [armed, filler_path](session::RecordingManager& manager) {
      audio::recording::SaverTools tools;
      tools.encode = [armed, filler_path](std::span<const float> samples, std::uint32_t rate, const fs::path& out,
                                          const audio::ffmpeg::RunLimits& limits) {
        if (armed->exchange(false)) fs::remove(*filler_path);
        return audio::ffmpeg::encode_single_audio(audio::ffmpeg::sample_bytes(samples), rate, 1, out,
                                                  audio::ffmpeg::ffmpeg_path(), limits);
      };
      manager.saver().set_tools(tools);
    };
  }
  session::install_start_services(std::move(start_services));
  const auto& pool = shell->state().try_get<database::AppState>()->database_manager.pool();

  auto started = shell->invoke("start_recording", OrderedJson{{"micDeviceName", "Desk Mic"}, {"meetingName", "Plan"}});
  ASSERT_TRUE(started) << started.error().dump();
  const std::string id = session::owner().cells().active_meeting_id().value_or("");
  // The host's clock runs ten times faster than real time.
  auto play = [&](int seconds) {
    for (int step = 0; step < seconds * 50; ++step) {
      host->advance(std::chrono::milliseconds(20));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  };
  play(fill_at);
  const fs::path filler = fill(root);
  *filler_path = filler;
  if (relaunch == 2) {
    play(free_after_ms / 1000 - fill_at);
    fs::remove(filler);
    play(total - free_after_ms / 1000);
  } else {
    play(total - fill_at);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto stopped = shell->invoke("stop_recording", OrderedJson{{"args", OrderedJson::object()}});
  ASSERT_TRUE(stopped) << stopped.error().dump();
  if (worker.joinable()) worker.join();
  const fs::path folder = meeting_folder(root);
  // The held save's notice follows the stop's own.
  if (relaunch != 2) {
    wait_for([&] { return payloads(*shell, "recording-notice").dump().find("audio_waiting_for_room") != std::string::npos; });
  }

  OrderedJson report;
  report["emitted"] = shell->events_named("transcript-update").size();
  report["notices"] = payloads(*shell, "recording-notice");
  // What a page loaded now reads of it.
  // The parent judges it all: the child's own failures reach it only through the report.
  std::string mismatches;
  auto held_audio = [&] {
    auto held = shell->invoke("get_held_audio");
    if (!held) return held.error();
    mismatches += util::testing::answer_schema_mismatches("get_held_audio", *held);
    return *held;
  };
  report["held_audio"] = held_audio();
  // The tray's Quit while the audio waits.
  auto tray_quit = [&] {
    desktop::tray::on_menu_event(*shell, desktop::tray::ITEM_QUIT);
    return OrderedJson{{"blocked", payloads(*shell, desktop::quit_guard::QUIT_BLOCKED_EVENT)},
                       {"exit_code", shell->exit_code() ? OrderedJson(*shell->exit_code()) : OrderedJson(nullptr)}};
  };
  if (relaunch != 2) {
    report["quit"] = tray_quit();
    // The mix's checkpoints on the disk at that quit: on a busy machine the one the plan puts before the fill may
    // come after it, fail, and leave its audio held in memory with the rest.
    double on_disk_s = 0.0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder / ".checkpoints", ec)) {
      if (entry.path().extension() == ".mp4") {
        on_disk_s += audio::recording::mp4_duration_secs(entry.path()).value_or(0.0);
      }
    }
    report["quit"]["on_disk_s"] = on_disk_s;
  }
  for (const auto& e : shell->events_named("recording-transcript-incomplete")) {
    report["incomplete"] = e.payload["incompleteChunks"];
  }
  const Row at_stop = row_of(pool, id);
  report["stop"] = {{"rows", at_stop.transcripts},
                    {"status", at_stop.status},
                    {"file", file_segments(folder)},
                    {"audio_s", audio::recording::mp4_duration_secs(folder / "audio.mp4").value_or(0.0)}};

  if (relaunch == 1) {
    // The person quits anyway (the exit sequence ends the held retries), then the next launch's rebuild with the
    // disk still full, and again once it has room.
    auto forced = shell->invoke("force_quit_app", OrderedJson::object());
    ASSERT_TRUE(forced) << forced.error().dump();
    // The force quit stops any recording first and asks for the exit from a task of its own.
    wait_for([&] { return shell->exit_code().has_value() && events.exit_sequence_ran(); });
    report["forced"] = {{"exit_code", shell->exit_code() ? OrderedJson(*shell->exit_code()) : OrderedJson(nullptr)},
                        {"exit_sequence", events.exit_sequence_ran()},
                        {"lost_logged", wait_for([&] {
                           return logs.count_containing("quit before it could be finished (its held audio is lost)") == 1;
                         })}};
    shell.reset();
    auto db = lifecycle_testing::open_app_database(app_data);
    ASSERT_TRUE(db) << db.error();
    finalize::RebuildOptions options;
    options.must_wait = [] { return false; };
    options.live = [](const std::string&) { return false; };
    (void)finalize::rebuild_interrupted_audio(db->pool(), root, options);
    const Row full = row_of(db->pool(), id);
    report["relaunch_full"] = {{"rows", full.transcripts}, {"file", file_segments(folder)}};
    fs::remove(filler);
    (void)finalize::rebuild_interrupted_audio(db->pool(), root, options);
    const Row freed = row_of(db->pool(), id);
    report["relaunch_freed"] = {{"rows", freed.transcripts}, {"status", freed.status}, {"file", file_segments(folder)}};
    db->pool().close();
  } else if (relaunch == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(free_after_ms));
    if (freed_by_encode) {
      armed->store(true);
    } else {
      fs::remove(filler);
    }
    const auto freed_at = std::chrono::steady_clock::now();
    auto withdrawn = [&] {
      return payloads(*shell, "recording-notice-retract").dump().find("audio_waiting_for_room") != std::string::npos;
    };
    if (freed_by_encode &&
        wait_for([&] { return fs::exists(folder / "audio.mp4") || withdrawn(); }, std::chrono::seconds(60))) {
      // The attempt that freed the disk wrote the audio; the next one, a retry interval later, saves the meeting.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      report["mix_written"] = {{"file", file_segments(folder)}, {"withdrawn", withdrawn()}, {"quit", tray_quit()}};
    }
    // Until the held finish has ended: the notice that the audio waits is withdrawn once its meeting is finished
    // or its save given up. The row is read once the withdrawal came: what a page reading it then finds.
    while (std::chrono::steady_clock::now() - freed_at < std::chrono::seconds(60)) {
      if (withdrawn()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const Row now = row_of(pool, id);
    report["freed"] = {
        {"rows", now.transcripts},
        {"status", now.status},
        {"file", file_segments(folder)},
        {"audio_s", audio::recording::mp4_duration_secs(folder / "audio.mp4").value_or(0.0)},
        {"after_ms", std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - freed_at)
                         .count()},
        {"metadata", util::Json::parse(std::ifstream(folder / "metadata.json"), nullptr, false).value("status", "")}};
    report["retracted"] = payloads(*shell, "recording-notice-retract");
    report["held_audio_after"] = held_audio();
    report["window"] = window_notices(*shell);
    mismatches += util::testing::events_schema_mismatches(shell->events());
    report["quit_after"] = tray_quit();
  }
  report["schema_mismatches"] = mismatches;
  std::cout << "REPORT " << util::to_compact(report) << std::endl;
  session::install_start_services({});
  session::install_stop_road({});
}

util::Json run_plan(const std::string& plan, std::string& skipped, std::optional<util::Json>& ran) {
  ::setenv(kPlan, plan.c_str(), 1);
  ran = audio::testing::run_on_small_disk("FullDiskStopChild.RecordsStopsAndFrees", "16m", skipped);
  ::unsetenv(kPlan);
  return ran ? *ran : util::Json();
}

// Nothing the person saw is lost, and the row says the audio was not saved (while it waits, only the waiting
// notice says so).
void expect_the_stop_kept_every_segment(const util::Json& report) {
  ASSERT_TRUE(report.is_object());
  ASSERT_GE(report["emitted"].get<int>(), 2);
  const int emitted = report["emitted"];
  EXPECT_LT(report["stop"]["file"].get<int>(), emitted) << "the disk did not fill before the last segment";
  EXPECT_EQ(report["stop"]["rows"], emitted);
  EXPECT_EQ(report["stop"]["status"], "interrupted");
  EXPECT_EQ(report["incomplete"], 0);
}

// The notice that the audio waits, and the tray's Quit refused naming it and saying what a quit would lose: the
// seconds of it held only in memory, at least `least_s` and at most the mix's length (as written once space came
// back, when it was) less what its checkpoints held on the disk at the quit (the scripted host's mix runs ahead of
// its clock, the more so on a busy machine).
void expect_the_held_audio_is_said_and_guarded(const util::Json& report, double least_s = 39.0) {
  ASSERT_TRUE(report.is_object());
  ASSERT_FALSE(report["notices"].empty());
  const auto& waiting = report["notices"].back();
  EXPECT_EQ(waiting["code"], "audio_waiting_for_room");
  EXPECT_EQ(waiting["severity"], "warn");
  EXPECT_EQ(waiting["track"], nullptr);
  EXPECT_EQ(waiting["reason"],
            "The audio of \"Plan\" is waiting for room on the disk. Free some space and keep Corvane open; it is saved "
            "as soon as it fits.");
  ASSERT_TRUE(waiting["detail"].is_string());
  EXPECT_TRUE(std::regex_match(waiting["detail"].get<std::string>(),
                               std::regex(R"(\d+\.\d MB free, about \d+\.\d MB needed)")))
      << waiting["detail"];
  // A page loaded now reads the same notice.
  ASSERT_EQ(report["held_audio"].size(), 1u) << report["held_audio"];
  EXPECT_EQ(report["held_audio"][0]["notice"], waiting);
  EXPECT_EQ(report["schema_mismatches"], "");
  ASSERT_EQ(report["quit"]["blocked"].size(), 1u);
  util::Json blocked = report["quit"]["blocked"][0];
  EXPECT_GE(blocked.value("held_audio_in_memory_s", 0.0), least_s) << blocked;
  if (report.contains("freed") && report["freed"]["audio_s"].get<double>() > 0.0) {
    const double on_disk_s = report["quit"].value("on_disk_s", 0.0);
    EXPECT_LE(blocked.value("held_audio_in_memory_s", 0.0), report["freed"]["audio_s"].get<double>() - on_disk_s + 0.5)
        << blocked << " with " << on_disk_s << " s on the disk";
  }
  blocked.erase("held_audio_in_memory_s");
  EXPECT_EQ(blocked, util::Json::parse(R"({"has_recording":false,"active_job_count":0,"has_transfer":false,)"
                                       R"("transfer_kind":null,"held_audio":["Plan"],"held_audio_rebuilt":true})"));
  EXPECT_EQ(report["quit"]["exit_code"], nullptr) << "the quit was let through";
}

// What the window gets while the recording runs on the full disk and its audio then waits: the small disk's
// warning at the start, the recording's error that its audio cannot be written, in plain words (its cause, a path
// and ffmpeg's words, is the log's alone); at the hold its withdrawal, and the waiting notice alone in its place
// (the stop's "audio_not_saved", which says the audio is rebuilt at the next launch, is not raised).
void expect_one_plain_notice_while_the_audio_waits(const util::Json& window) {
  util::Json until_waiting = util::Json::array();
  for (const auto& e : window) {
    until_waiting.push_back(e);
    if (e.value("code", "") == "audio_waiting_for_room") break;
  }
  ASSERT_EQ(until_waiting.size(), 4u) << window.dump(2);
  EXPECT_EQ(until_waiting[0]["code"], "disk_low");
  EXPECT_EQ(until_waiting[0]["reason"], "Under 500 MB free. Free up space so the recording can be kept.");
  until_waiting.erase(0);
  EXPECT_EQ(until_waiting[0],
            util::Json::parse(R"({"event":"recording-notice","code":"audio_save_failing",)"
                              R"("reason":"Corvane can't write the audio file. Check the recordings folder and free space.",)"
                              R"("detail":"Until the audio can be written again, the newest 5 minutes are kept in memory )"
                              R"(and saved as soon as it can; older audio is lost. The transcript continues."})"));
  EXPECT_EQ(until_waiting[1], util::Json::parse(R"({"event":"recording-notice-retract","code":"audio_save_failing"})"));
  const auto& waiting = until_waiting[2];
  EXPECT_EQ(waiting["event"], "recording-notice");
  EXPECT_EQ(waiting["reason"],
            "The audio of \"Plan\" is waiting for room on the disk. Free some space and keep Corvane open; it is saved "
            "as soon as it fits.");
  EXPECT_TRUE(std::regex_match(waiting.value("detail", ""), std::regex(R"(\d+\.\d MB free, about \d+\.\d MB needed)")))
      << waiting;
}

// Space comes back while the program runs (a quit meanwhile is refused): the meeting is finished without a
// relaunch, its audio whole (nothing was checkpointed before the disk filled, so all of it was held) and its
// transcript file as long as its rows. The window is told one thing at a time.
TEST(FullDiskStop, TheHeldAudioAndTranscriptAreWrittenOnceTheDiskHasRoom) {
  std::string skipped;
  std::optional<util::Json> ran;
  const util::Json report = run_plan("12 40 2000 0", skipped, ran);
  if (!ran) GTEST_SKIP() << skipped;
  SCOPED_TRACE(report.dump(2));
  expect_the_stop_kept_every_segment(report);
  expect_the_held_audio_is_said_and_guarded(report);
  const int emitted = report["emitted"];
  // The whole of what the window got: the recording's error, its withdrawal at the hold, the waiting notice, the
  // save, and once the row is finished the waiting notice's withdrawal; nothing is taken back that was not said.
  const auto& window = report["window"];
  expect_one_plain_notice_while_the_audio_waits(window);
  ASSERT_EQ(window.size(), 6u) << window.dump(2);
  EXPECT_EQ(window[4]["event"], "recording-saved");
  EXPECT_EQ(window[5], util::Json::parse(R"({"event":"recording-notice-retract","code":"audio_waiting_for_room"})"));
  EXPECT_EQ(report["held_audio_after"], util::Json::array());
  EXPECT_EQ(report["quit_after"]["exit_code"], 0);
  EXPECT_EQ(report["quit_after"]["blocked"].size(), 1u);
  EXPECT_EQ(report["freed"]["status"], "completed");
  EXPECT_EQ(report["freed"]["metadata"], "completed");
  EXPECT_EQ(report["freed"]["rows"], emitted);
  EXPECT_EQ(report["freed"]["file"], emitted);
  // The scripted host's mix runs longer than its tracks; whatever it gave the saver is there.
  EXPECT_GE(report["freed"]["audio_s"].get<double>(), 39.0);
}

// The disk fills after the first checkpoint: the held audio is partly on the disk (the 30-s checkpoint) and
// partly only in memory, and a quit is told how much of it it would lose.
TEST(FullDiskStop, AHoldAfterACheckpointTellsAQuitWhatIsOnlyInMemory) {
  std::string skipped;
  std::optional<util::Json> ran;
  const util::Json report = run_plan("34 40 2000 0", skipped, ran);
  if (!ran) GTEST_SKIP() << skipped;
  SCOPED_TRACE(report.dump(2));
  // What came after the 30-s checkpoint.
  expect_the_held_audio_is_said_and_guarded(report, 1.0);
  const auto& window = report["window"];
  expect_one_plain_notice_while_the_audio_waits(window);
  ASSERT_EQ(window.size(), 6u) << window.dump(2);
  EXPECT_EQ(window[4]["event"], "recording-saved");
  EXPECT_EQ(window[5], util::Json::parse(R"({"event":"recording-notice-retract","code":"audio_waiting_for_room"})"));
  EXPECT_EQ(report["freed"]["status"], "completed");
  EXPECT_GE(report["freed"]["audio_s"].get<double>(), 39.0);
}

// Space comes back inside a held attempt, after its transcript write failed on the full disk: that attempt writes
// every audio file, and the meeting is saved by the next. Until then its notice stands and a quit is still asked,
// now saying that nothing of the audio is lost (it is all on the disk); at the withdrawal the row is finished.
TEST(FullDiskStop, AHeldAttemptThatWritesTheAudioButNotTheTranscriptKeepsItsNoticeUntilTheRowIsDone) {
  std::string skipped;
  std::optional<util::Json> ran;
  const util::Json report = run_plan("12 40 2000 4", skipped, ran);
  if (!ran) GTEST_SKIP() << skipped;
  SCOPED_TRACE(report.dump(2));
  expect_the_stop_kept_every_segment(report);
  expect_the_held_audio_is_said_and_guarded(report);
  ASSERT_TRUE(report["mix_written"].is_object()) << "the audio was not written before the meeting was saved";
  EXPECT_LT(report["mix_written"]["file"].get<int>(), report["emitted"].get<int>())
      << "the attempt that wrote the audio also wrote transcripts.json";
  EXPECT_EQ(report["mix_written"]["withdrawn"], false);
  ASSERT_EQ(report["mix_written"]["quit"]["blocked"].size(), 2u);
  EXPECT_EQ(report["mix_written"]["quit"]["blocked"][1]["held_audio_in_memory_s"], 0.0);
  EXPECT_EQ(report["mix_written"]["quit"]["exit_code"], nullptr) << "the quit was let through";
  EXPECT_EQ(report["freed"]["status"], "completed");
  EXPECT_EQ(report["freed"]["metadata"], "completed");
  EXPECT_EQ(report["freed"]["file"], report["emitted"]);
  const auto& window = report["window"];
  expect_one_plain_notice_while_the_audio_waits(window);
  ASSERT_EQ(window.size(), 6u) << window.dump(2);
  EXPECT_EQ(window[4]["event"], "recording-saved");
  EXPECT_EQ(window[5], util::Json::parse(R"({"event":"recording-notice-retract","code":"audio_waiting_for_room"})"));
}

// Space comes back, but the held save's join of the checkpoints fails for another reason (a checkpoint the disk
// cut): the window is told the audio was not saved before the notice that it waits goes, and never that it was.
TEST(FullDiskStop, AHeldSaveThatFailsForAnotherReasonIsSaidBeforeItsNoticeGoes) {
  std::string skipped;
  std::optional<util::Json> ran;
  const util::Json report = run_plan("12 40 2000 3", skipped, ran);
  if (!ran) GTEST_SKIP() << skipped;
  SCOPED_TRACE(report.dump(2));
  expect_the_stop_kept_every_segment(report);
  expect_the_held_audio_is_said_and_guarded(report);
  const auto& window = report["window"];
  expect_one_plain_notice_while_the_audio_waits(window);
  ASSERT_GE(window.size(), 2u);
  EXPECT_EQ(window[window.size() - 2],
            util::Json::parse(R"({"event":"recording-notice","code":"audio_not_saved",)"
                              R"("reason":"Could not save the audio of \"Plan\". Corvane will rebuild it next time it opens.",)"
                              R"("detail":null})"));
  EXPECT_EQ(window.back(), util::Json::parse(R"({"event":"recording-notice-retract","code":"audio_waiting_for_room"})"));
  for (const auto& e : window) EXPECT_NE(e["event"], "recording-saved");
  EXPECT_EQ(report["held_audio_after"], util::Json::array());
  EXPECT_EQ(report["freed"]["status"], "interrupted");
  // Nothing is left for a quit to wait for.
  EXPECT_EQ(report["quit_after"]["exit_code"], 0);
}

// After a quit anyway on the full disk, the next launch keeps every row while the disk is still full and writes the
// transcript file from them once it has room.
TEST(FullDiskStop, TheNextLaunchKeepsTheRowsAndWritesTheTranscriptOnceTheDiskHasRoom) {
  std::string skipped;
  std::optional<util::Json> ran;
  const util::Json report = run_plan("12 40 0 1", skipped, ran);
  if (!ran) GTEST_SKIP() << skipped;
  SCOPED_TRACE(report.dump(2));
  expect_the_stop_kept_every_segment(report);
  expect_the_held_audio_is_said_and_guarded(report);
  // "Quit anyway": the program ends, and says what went with it.
  EXPECT_EQ(report["forced"]["exit_code"], 0);
  EXPECT_EQ(report["forced"]["exit_sequence"], true);
  EXPECT_EQ(report["forced"]["lost_logged"], true);
  const int emitted = report["emitted"];
  EXPECT_EQ(report["relaunch_full"]["rows"], emitted);
  EXPECT_EQ(report["relaunch_freed"]["rows"], emitted);
  EXPECT_EQ(report["relaunch_freed"]["file"], emitted);
}

// Space comes back during the recording: the saver's back-off writes what it held, and the stop saves it whole.
TEST(FullDiskStop, SpaceBackBeforeTheStopLeavesTheAudioWhole) {
  std::string skipped;
  std::optional<util::Json> ran;
  const util::Json report = run_plan("12 40 30000 2", skipped, ran);
  if (!ran) GTEST_SKIP() << skipped;
  SCOPED_TRACE(report.dump(2));
  ASSERT_TRUE(report.is_object());
  const int emitted = report["emitted"];
  EXPECT_EQ(report["stop"]["status"], "completed");
  EXPECT_EQ(report["stop"]["rows"], emitted);
  EXPECT_EQ(report["stop"]["file"], emitted);
  EXPECT_GE(report["stop"]["audio_s"].get<double>(), 39.0);
  for (const auto& n : report["notices"]) EXPECT_NE(n["code"], "audio_not_saved");
}

}  // namespace
}  // namespace corvane::app
