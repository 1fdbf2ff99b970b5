/*
 * Runs StopFacade against a real SessionOwner and a scripted stop sequence, and checks what a stop
 * answers, which events the page hears and in which phase the owner is left. A test first brings
 * the owner into a phase by submitting commands itself, then runs the stop as a task on the
 * shell's runtime. The scripted sequence reports back to the same owner, so the owner must outlive
 * both it and the facade. The last tests cover the time marks of a stop and the request to end a
 * transcription drain, whose state is shared by the whole process.
 */
#include "audio/session/stop/stop_facade.h"

#include <gtest/gtest.h>

#include <thread>

#include "audio/session/cells.h"
#include "audio/session/transcription_drain.h"
#include "audio/tests/session_test_support.h"
#include "util/testing/answer_schema.h"
#include "util/testing/log_capture.h"

namespace corvane::audio::session {
namespace {

using namespace std::chrono_literals;
using audio::testing::event_names;
using audio::testing::run_task;
using audio::testing::session_shell;
using audio::testing::start_request;
using Strings = std::vector<std::string>;
using StopResult = util::Result<StopOutcome>;

// Brings the owner into a running recording without a road, a host or any capture. The two
// commands must come in this order, since StartSucceeded answers a start under way. It works from
// idle and also from settling, as InterfaceStopCommand uses it.
void record(SessionOwner& owner) {
  owner.submit(command::Start{start_request()}, std::chrono::steady_clock::now());
  owner.submit(command::StartSucceeded{}, std::chrono::steady_clock::now());
}

// The stop sequence the facade runs: releases capture and the guard, then answers `answer`.
struct FakeSequence {
  // First member on purpose: the tests write FakeSequence{owner}, and aggregate initialization
  // fills the members in order.
  SessionOwner& owner;
  // When set, the sequence fails with this text; when empty, it releases capture and answers
  // "stopped".
  std::optional<std::string> error;
  shell::Channel<int> gate;  // the sequence waits here when `hold` is set
  bool hold = false;
  bool release_before_error = false;  // the failure comes after capture ended
  int runs = 0;

  // The sequence captures `this` and the no-op hook captures `noops` by reference, so both have to
  // live as long as the facade that uses the services.
  StopServices services(Strings& noops) {
    StopServices s;
    s.stop_sequence = [this](shell::Shell&, std::filesystem::path) -> shell::Task<StopResult> {
      ++runs;
      // Made before the first wait and before any failure, so its destructor runs on every way out
      // of the coroutine. This is what takes the owner out of the stopping phase even when the
      // sequence fails.
      StopRelease release(owner);
      if (hold) co_await gate.receive();
      // Reporting the release before failing is the difference between an error after capture
      // ended and one with capture still live; the facade's "still_recording" and its
      // recording_ended hook depend on it.
      if (error && release_before_error) owner.submit(command::CaptureReleased{}, std::chrono::steady_clock::now());
      if (error) co_return util::fail(*error);
      owner.submit(command::CaptureReleased{}, std::chrono::steady_clock::now());
      co_return StopOutcome::stopped();
    };
    s.track_noop_stop = [&noops](std::string_view reason) { noops.emplace_back(reason); };
    // Returns at once, so a pause that the facade asks for costs the test no real time.
    s.wait = [](std::chrono::milliseconds) -> shell::Task<void> { co_return; };
    return s;
  }
};

TEST(StopFacadeTest, TrayStopWhileIdleSettlesWithoutAStopPhase) {
  auto shell = session_shell();
  SessionOwner owner(false);
  Strings noops;
  // No stop sequence is given: with nothing to record, the facade has to answer without one.
  StopServices services;
  services.track_noop_stop = [&noops](std::string_view reason) { noops.emplace_back(reason); };
  stop_phase::StopPhases phases;
  StopFacade facade(owner, services, phases);

  // The two times bracket the moment at which the owner set its deadline. As that moment lies
  // between them, the deadline must lie between before + 15 s and after + 15 s, however slow the
  // machine is.
  auto before = std::chrono::steady_clock::now();
  auto result = run_task<StopResult>(*shell, [&] { return facade.stop(*shell, Origin::TrayItem, completion_options(true)); });
  auto after = std::chrono::steady_clock::now();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(to_json(*result).dump(), R"({"outcome":"no_op","reason":"not_recording"})");
  EXPECT_EQ(event_names(*shell), (Strings{"recording-stop-initiated", "recording-stop-noop"}));
  EXPECT_EQ(noops, Strings{"not_recording"});
  // -1 stands for a mark that was not set, so this stop never entered the timed phases.
  EXPECT_EQ(phases.read()[stop_phase::StopComplete], -1);
  // std::get throws if the owner is in another phase, so this line also checks that an idle owner
  // went to settling.
  auto settling = std::get<phase::Settling>(owner.state());
  EXPECT_GE(settling.deadline, before + 15s);
  EXPECT_LE(settling.deadline, after + 15s);
}

TEST(StopFacadeTest, SecondOfTwoConcurrentStopsIsAlreadyStoppingAndSilent) {
  auto shell = session_shell();
  SessionOwner owner(false);
  record(owner);
  Strings noops;
  FakeSequence sequence{owner};
  // Holds the first stop inside its sequence, so that the second surely meets a stop in progress.
  sequence.hold = true;
  stop_phase::StopPhases phases;
  StopFacade facade(owner, sequence.services(noops), phases);

  std::promise<StopResult> first_done;
  shell->runtime().spawn_task([&]() -> shell::Task<void> {
    auto pending = facade.stop(*shell, Origin::Hotkey, completion_options(true));
    first_done.set_value(co_await std::move(pending));
  });
  // Waits at most 500 × 2 ms = 1 s until the sequence has begun. Without this the second call
  // could come first and be the one that stops.
  for (int i = 0; i < 500 && sequence.runs == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(owner.phase_at(std::chrono::steady_clock::now()), PhaseCode::Stopping);

  auto second = run_task<StopResult>(*shell, [&] { return facade.stop(*shell, Origin::TrayItem, completion_options(true)); });
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, StopOutcome::no_op(NoOpReason::AlreadyStopping));
  EXPECT_EQ(noops, Strings{"already_stopping"});

  // Lets the first stop go on. It has to come before the get() below, which would otherwise wait
  // forever.
  sequence.gate.send(1);
  auto first = first_done.get_future().get();
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, StopOutcome::stopped());
  EXPECT_EQ(sequence.runs, 1);
  // Both stops announce themselves, but only the first completes. The refused one sends no
  // "recording-stop-noop"; it is only counted through the hook.
  EXPECT_EQ(event_names(*shell),
            (Strings{"recording-stop-initiated", "recording-stop-initiated", "recording-stop-complete"}));
  EXPECT_GE(phases.read()[stop_phase::StopComplete], 0);
  EXPECT_EQ(owner.phase_at(std::chrono::steady_clock::now()), PhaseCode::Settling);
}

TEST(StopFacadeTest, StopDuringAStartIsRefusedAndReissuedOnceLive) {
  auto shell = session_shell();
  SessionOwner owner(false);
  Strings noops;
  FakeSequence sequence{owner};
  stop_phase::StopPhases phases;
  StopFacade facade(owner, sequence.services(noops), phases);
  // StartSucceeded is left out, so the owner stays in its starting phase.
  owner.submit(command::Start{start_request()}, std::chrono::steady_clock::now());

  auto refused = run_task<StopResult>(*shell, [&] { return facade.stop(*shell, Origin::Detection, completion_options(true)); });
  EXPECT_EQ(*refused, StopOutcome::no_op(NoOpReason::StartInProgress));
  EXPECT_EQ(event_names(*shell), (Strings{"recording-stop-initiated", "recording-stop-noop"}));

  // Empties the list so that the second comparison sees only the events of the reissued stop.
  shell->clear_events();
  auto t = owner.submit(command::StartSucceeded{}, std::chrono::steady_clock::now());
  // The owner remembers the refused stop and hands it back as an effect once the start succeeds.
  // It does not stop by itself; whoever submitted the command has to carry the effect out, which
  // the test does next.
  ASSERT_EQ(t.effects.back().kind, EffectKind::ReissueStop);
  run_task<bool>(*shell, [&]() -> shell::Task<bool> {
    auto pending = facade.reissue_auto_stop(*shell);
    co_await std::move(pending);
    co_return true;
  });
  // One run in all: the refused stop never reached the sequence.
  EXPECT_EQ(sequence.runs, 1);
  EXPECT_EQ(event_names(*shell), (Strings{"recording-stop-initiated", "recording-stop-complete"}));
}

TEST(StopFacadeTest, FailingSequenceReportsWhetherCaptureIsStillLive) {
  auto shell = session_shell();
  SessionOwner owner(false);
  record(owner);
  Strings noops;
  FakeSequence sequence{owner};
  // release_before_error stays false, so the failure comes while capture is live and the event
  // must say "still_recording": true.
  sequence.error = "disk gone";
  StopFacade facade(owner, sequence.services(noops));

  auto result = run_task<StopResult>(*shell, [&] { return facade.stop(*shell, Origin::MainWindow, StopRecordingOptions{}); });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Failed to stop recording: disk gone");
  auto failed = shell->events_named("recording-stop-failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].payload.dump(), R"({"message":"Failed to stop recording: disk gone","still_recording":true})");
  EXPECT_TRUE(shell->events_named("recording-stop-initiated").empty());  // the main window's stop is silent
  EXPECT_EQ(owner.phase_at(std::chrono::steady_clock::now()), PhaseCode::Settling);  // the guard still released
}

TEST(StopFacadeTest, WhatEndsWithTheRecordingGoesAfterEveryStopThatLeavesNone) {
  struct Case {
    std::string_view name;
    bool recording;  // else idle, or starting when `starting`
    bool starting;
    std::optional<std::string> error;
    bool release_before_error;
    int ended;
  };
  // The hook follows capture, not success. A stop that found nothing to record still runs it once,
  // and so does a failure after the release; a start in progress or a failure with capture live
  // does not, because a recording is there or on its way.
  for (const auto& c : std::initializer_list<Case>{
           {"stopped", true, false, std::nullopt, false, 1},
           {"not recording", false, false, std::nullopt, false, 1},
           {"start in progress", false, true, std::nullopt, false, 0},
           {"failed, still capturing", true, false, "disk gone", false, 0},
           {"failed after capture ended", true, false, "disk gone", true, 1},
       }) {
    auto shell = session_shell();
    SessionOwner owner(false);
    if (c.recording) record(owner);
    if (c.starting) owner.submit(command::Start{start_request()}, std::chrono::steady_clock::now());
    Strings noops;
    FakeSequence sequence{owner};
    sequence.error = c.error;
    sequence.release_before_error = c.release_before_error;
    auto services = sequence.services(noops);
    int ended = 0;
    services.recording_ended = [&ended](shell::Shell&) -> shell::Task<void> {
      ++ended;
      co_return;
    };
    StopFacade facade(owner, services);
    (void)run_task<StopResult>(*shell, [&] { return facade.stop(*shell, Origin::Hotkey, completion_options(true)); });
    EXPECT_EQ(ended, c.ended) << c.name;
  }
}

TEST(StopFacadeTest, InterfaceStopCommand) {
  util::testing::LogCapture logs;
  // The folder must not exist beforehand; the last check but one relies on the stop not creating
  // it.
  auto dir = std::filesystem::temp_directory_path() / "corvane-stop-test-missing";
  auto shell = session_shell(dir);
  SessionOwner owner(false);
  Strings noops;
  FakeSequence sequence{owner};
  int notified = 0;
  StopServices services = sequence.services(noops);
  services.show_recording_stopped_notification = [&notified](shell::Shell&) -> shell::Task<util::Status> {
    ++notified;
    co_return util::ok();
  };
  StopFacade facade(owner, services);

  // Settling: answered without a stop and without an event.
  owner.submit(command::Stop{Origin::TrayItem}, std::chrono::steady_clock::now());
  // Stop and StopFinished on an idle owner lead to settling, the state just after a stop, in which
  // a second press of the button would arrive.
  owner.submit(command::StopFinished{}, std::chrono::steady_clock::now());
  auto settled = run_task<util::Result<util::OrderedJson>>(*shell, [&] { return facade.stop_recording_command(*shell); });
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->dump(), R"({"outcome":"no_op","reason":"not_recording"})");
  // Unlike a tray stop on an idle owner, which sends two events, the command stays silent here.
  EXPECT_TRUE(shell->events().empty());
  EXPECT_EQ(sequence.runs, 0);

  // Recording: stopped, notified, and no folder is made from the save path.
  record(owner);
  auto stopped = run_task<util::Result<util::OrderedJson>>(*shell, [&] { return facade.stop_recording_command(*shell); });
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->dump(), R"({"outcome":"stopped"})");
  // One notification in all, so the earlier answer without a stop showed none.
  EXPECT_EQ(notified, 1);
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_EQ(logs.count_containing("Generated save path: "), 1u);
}

TEST(StopFacadeTest, StopWithoutAppDataFolderStillStops) {
  util::testing::LogCapture logs;
  auto shell = session_shell();  // its app-data folder cannot be resolved
  SessionOwner owner(false);
  record(owner);
  Strings noops;
  FakeSequence sequence{owner};
  // Optional, so that a sequence that never ran differs from one that was given an empty path.
  std::optional<std::filesystem::path> seen;
  StopServices services = sequence.services(noops);
  // Copied before the member is replaced; a wrapper that called services.stop_sequence itself
  // would end up calling itself.
  auto inner = services.stop_sequence;
  services.stop_sequence = [&seen, inner](shell::Shell& s, std::filesystem::path p) {
    seen = p;
    return inner(s, std::move(p));
  };
  StopFacade facade(owner, services);
  auto result = run_task<StopResult>(*shell, [&] { return facade.stop(*shell, Origin::TrayToggle, completion_options(false)); });
  ASSERT_TRUE(result) << result.error();
  // An app-data folder that cannot be found gives an empty path and a log line, but must not keep
  // the recording from being stopped.
  EXPECT_EQ(seen, std::filesystem::path());
  EXPECT_EQ(logs.count_containing("Failed to get app data dir: no app data folder"), 1u);
}

TEST(StopPhaseTest, StreamsStoppedLimitAndTimingLine) {
  util::testing::LogCapture logs;
  stop_phase::StopPhases phases;
  phases.mark(stop_phase::GuardAcquired, 100);
  phases.mark(stop_phase::IsRecordingFalse, 200);
  // The reported time counts from GuardAcquired: 2201 - 100 = 2101 ms. That is over the limit of
  // 2000, so the line names the limit and goes out as a warning.
  auto slow = phases.mark(stop_phase::StreamsStopped, 2201);
  EXPECT_TRUE(slow.exceeded);
  EXPECT_EQ(slow.text(), "[STOP_PHASE] name=StreamsStopped t_ms=2101 limit_ms=2000");
  EXPECT_EQ(phases.current(), stop_phase::StreamsStopped);
  EXPECT_EQ(phases.last_mark_ms(), 2201);

  // A new GuardAcquired begins the next stop and clears the marks of the one before.
  phases.mark(stop_phase::GuardAcquired, 10'000);
  EXPECT_EQ(phases.read()[stop_phase::StreamsStopped], -1);
  phases.mark(stop_phase::IsRecordingFalse, 10'000);
  // Exactly 2000 ms after the guard, 12,000 - 10,000, is still on time: the limit is broken only
  // above it, and the line then goes to the info level without naming it.
  auto on_time = phases.mark(stop_phase::StreamsStopped, 12'000);
  EXPECT_FALSE(on_time.exceeded);
  EXPECT_EQ(on_time.text(), "[STOP_PHASE] name=StreamsStopped t_ms=2000");

  auto warn = logs.messages(util::LogLevel::Warn, "corvane::audio::session::stop_phase");
  // Compares the complete list of warnings, so it has to stand before the AudioFinalized marks
  // below, the first of which breaks a limit again.
  EXPECT_EQ(warn, Strings{"[STOP_PHASE] name=StreamsStopped t_ms=2101 limit_ms=2000"});
  auto info = logs.messages(util::LogLevel::Info, "corvane::audio::session::stop_phase");
  EXPECT_NE(std::find(info.begin(), info.end(), "[STOP_PHASE] name=StreamsStopped t_ms=2000"), info.end());

  // With the guard at 10,000 these marks are 30,001 ms and 30,000 ms into the stop; again the
  // limit itself is still allowed.
  EXPECT_TRUE(phases.mark(stop_phase::AudioFinalized, 40'001).exceeded);
  EXPECT_FALSE(phases.mark(stop_phase::AudioFinalized, 40'000).exceeded);

  stop_phase::Marks marks;
  // Every mark starts as not set; a span with a mark missing is printed as -1 rather than as a
  // made-up time.
  marks.fill(-1);
  marks[stop_phase::OverlayHide] = 10;
  marks[stop_phase::StoppingStarted] = 15;
  marks[stop_phase::StoppingFinished] = 900;
  // overlay_ms is 15 - 10 = 5, the time between two marks, while total_ms is the last mark itself,
  // 900.
  EXPECT_EQ(stop_phase::timing_line(marks),
            "[STOP_TIMING] total_ms=900 overlay_ms=5 monitor_ms=-1 streams_ms=-1 flush_ms=-1 pipeline_ms=-1 "
            "audio_final_ms=-1 drain_ms=-1 unload_ms=-1 metrics_ms=-1 save_ms=-1 db_ms=-1");
}

TEST(TranscriptionDrainTest, EndRequestReachesOnlyARunningDrain) {
  auto shell = session_shell({}, {transcription_drain::end_transcription_drain_command()});
  EXPECT_EQ(*shell->invoke("end_transcription_drain"), util::OrderedJson(false));
  // Registers a running drain for the whole process; the command finds it without being given the
  // token. The finish() below has to follow, or a later test would meet a drain that seems to be
  // running.
  auto token = transcription_drain::begin();
  bool woken = false;
  token.on_cancel([&woken] { woken = true; });
  auto ended = shell->invoke("end_transcription_drain");
  EXPECT_EQ(*ended, util::OrderedJson(true));
  EXPECT_ANSWER_MATCHES_SCHEMA("end_transcription_drain", *ended);
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(woken);
  transcription_drain::finish();
  EXPECT_EQ(*shell->invoke("end_transcription_drain"), util::OrderedJson(false));

  Cells cells;
  // The count of incomplete chunks is the first number less the second, but never below zero: 3
  // and 5 give 0 where an unsigned subtraction would wrap round, and 7 and 2 give 5, which is also
  // kept in the cells.
  EXPECT_EQ(transcription_drain::note_ended_by_user(cells, 3, 5), 0u);
  EXPECT_EQ(transcription_drain::note_ended_by_user(cells, 7, 2), 5u);
  EXPECT_EQ(cells.incomplete_chunks(), 5u);
}

}  // namespace
}  // namespace corvane::audio::session
