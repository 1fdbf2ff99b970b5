/*
 * Checks the recording session's state machine in layers: the pure reducer, the owner around it,
 * and the small cells and mutex next to it. apply takes a state, a command and a time and returns
 * the next state, a verdict and effects. The owner stores that state, keeps flag bits in a packed
 * phase word and passes the effects to hooks. Because apply and submit take the time as an
 * argument, deadlines are tested to the exact tick. The owner tests reach a phase by submitting
 * the commands that lead to it, so their order matters.
 */
#include "audio/session/session_owner.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "audio/session/facade.h"
#include "audio/session/gates.h"
#include "audio/session/reducer.h"
#include "audio/session/stop/stop_phase.h"
#include "audio/tests/session_test_support.h"
#include "util/poisonable_mutex.h"
#include "util/testing/answer_schema.h"
#include "util/testing/log_capture.h"

namespace corvane::audio::session {
namespace {

using namespace std::chrono_literals;
using Effects = std::vector<Effect>;
using audio::testing::start_request;

// One hour is large enough that the tests can subtract 30 s or even 1 h without going below zero.
const Instant NOW = Instant(std::chrono::hours(1));
const Instant DEADLINE = NOW + 10s;

const Effects NONE{};
const Effects ARM{{EffectKind::ArmHeartbeat, {}}};
// The order is part of the expectation, because effects are compared as vectors: first the stop
// phase is reset, then the heartbeat gets 10 s of grace.
const Effects STOP_DONE{{EffectKind::ResetStopPhase, {}}, {EffectKind::HeartbeatGrace, 10000ms}};

struct Case {
  const char* name;
  State from;
  Command command;
  State to;
  Verdict verdict;
  Effects effects;
};

TEST(ReducerTest, EveryPhaseAgainstEveryCommand) {
  // The second field is the settling deadline that a failed start can go back to, and the third
  // remembers a Detection stop that came before the start was through.
  const phase::Starting starting{start_request(), std::nullopt, false};
  const phase::Recording recording{start_request()};
  // True stands for a stop that had a recording to end. With nothing to stop, Idle and Settling
  // also move to Stopping, but with false.
  const phase::Stopping stopping{true, Origin::TrayItem};
  const phase::Settling settling{DEADLINE};
  const command::Start start{start_request()};
  const command::Stop tray_stop{Origin::TrayItem};
  // Six phases by six commands, plus two rows for a Detection stop during Starting, which is
  // remembered and reissued once the start succeeds; a tray stop at that point is turned away and
  // forgotten. A start while Recording answers AlreadyActive even when its intent is an hour old,
  // so the phase decides before the age. Poisoned still accepts a stop, and StopFinished settles
  // for 15 s, longer than the 10 s of heartbeat grace.
  const std::vector<Case> cases = {
      {"idle start", phase::Idle{}, start, starting, Verdict::Applied, NONE},
      {"idle stop", phase::Idle{}, tray_stop, phase::Stopping{false, Origin::TrayItem}, Verdict::NothingToStop, NONE},
      {"idle succeeded", phase::Idle{}, command::StartSucceeded{}, phase::Idle{}, Verdict::NotApplicable, NONE},
      {"idle failed", phase::Idle{}, command::StartFailed{}, phase::Idle{}, Verdict::NotApplicable, NONE},
      {"idle released", phase::Idle{}, command::CaptureReleased{}, phase::Idle{}, Verdict::Applied, NONE},
      {"idle finished", phase::Idle{}, command::StopFinished{}, phase::Idle{}, Verdict::NotApplicable, NONE},

      {"starting start", starting, start, starting, Verdict::AlreadyActive, NONE},
      {"starting stop", starting, tray_stop, starting, Verdict::StartPending, NONE},
      {"starting detection stop", starting, command::Stop{Origin::Detection},
       phase::Starting{start_request(), std::nullopt, true}, Verdict::StartPending, NONE},
      {"starting succeeded", starting, command::StartSucceeded{}, recording, Verdict::Applied, ARM},
      {"starting succeeded after detection stop", phase::Starting{start_request(), std::nullopt, true},
       command::StartSucceeded{}, recording, Verdict::Applied,
       Effects{{EffectKind::ArmHeartbeat, {}}, {EffectKind::ReissueStop, {}}}},
      {"starting failed", starting, command::StartFailed{}, phase::Idle{}, Verdict::Applied, NONE},
      {"starting released", starting, command::CaptureReleased{}, starting, Verdict::Applied, NONE},
      {"starting finished", starting, command::StopFinished{}, starting, Verdict::NotApplicable, NONE},

      {"recording start (stale intent)", recording, command::Start{start_request(Origin::MainWindow, NOW - 1h)},
       recording, Verdict::AlreadyActive, NONE},
      {"recording stop", recording, tray_stop, stopping, Verdict::Applied, NONE},
      {"recording succeeded", recording, command::StartSucceeded{}, recording, Verdict::NotApplicable, NONE},
      {"recording failed", recording, command::StartFailed{}, recording, Verdict::NotApplicable, NONE},
      {"recording released", recording, command::CaptureReleased{}, recording, Verdict::Applied, NONE},
      {"recording finished", recording, command::StopFinished{}, recording, Verdict::NotApplicable, NONE},

      {"stopping start", stopping, start, stopping, Verdict::StillStopping, NONE},
      {"stopping stop", stopping, tray_stop, stopping, Verdict::StopInFlight, NONE},
      {"stopping succeeded", stopping, command::StartSucceeded{}, stopping, Verdict::NotApplicable, NONE},
      {"stopping failed", stopping, command::StartFailed{}, stopping, Verdict::NotApplicable, NONE},
      {"stopping released", stopping, command::CaptureReleased{}, stopping, Verdict::Applied, NONE},
      {"stopping finished", stopping, command::StopFinished{}, phase::Settling{NOW + 15s}, Verdict::Applied, STOP_DONE},

      {"settling start", settling, start, phase::Starting{start_request(), DEADLINE, false}, Verdict::Applied, NONE},
      {"settling stop", settling, tray_stop, phase::Stopping{false, Origin::TrayItem}, Verdict::NothingToStop, NONE},
      {"settling succeeded", settling, command::StartSucceeded{}, settling, Verdict::NotApplicable, NONE},
      {"settling failed", settling, command::StartFailed{}, settling, Verdict::NotApplicable, NONE},
      {"settling released", settling, command::CaptureReleased{}, settling, Verdict::Applied, NONE},
      {"settling finished", settling, command::StopFinished{}, settling, Verdict::NotApplicable, NONE},

      {"poisoned start", phase::Poisoned{}, start, phase::Poisoned{}, Verdict::OwnerPoisoned, NONE},
      {"poisoned stop", phase::Poisoned{}, tray_stop, phase::Poisoned{}, Verdict::Applied, NONE},
      {"poisoned succeeded", phase::Poisoned{}, command::StartSucceeded{}, phase::Poisoned{}, Verdict::NotApplicable, NONE},
      {"poisoned failed", phase::Poisoned{}, command::StartFailed{}, phase::Poisoned{}, Verdict::NotApplicable, NONE},
      {"poisoned released", phase::Poisoned{}, command::CaptureReleased{}, phase::Poisoned{}, Verdict::Applied, NONE},
      {"poisoned finished", phase::Poisoned{}, command::StopFinished{}, phase::Poisoned{}, Verdict::NotApplicable, NONE},
  };
  for (const auto& c : cases) {
    auto t = apply(c.from, c.command, NOW);
    EXPECT_EQ(t.state, c.to) << c.name;
    EXPECT_EQ(t.verdict, c.verdict) << c.name;
    EXPECT_EQ(t.effects, c.effects) << c.name;
  }
}

TEST(ReducerTest, IntentAgeIsAcceptedUpToExactlyThirtySeconds) {
  for (const State& rest : {State{phase::Idle{}}, State{phase::Settling{DEADLINE}}}) {
    auto at_limit = apply(rest, command::Start{start_request(Origin::MainWindow, NOW - 30s)}, NOW);
    EXPECT_EQ(at_limit.verdict, Verdict::Applied);
    // One nanosecond over the limit is refused, and the refusal leaves the phase as it was: a
    // Settling keeps its deadline.
    auto over = apply(rest, command::Start{start_request(Origin::MainWindow, NOW - 30s - 1ns)}, NOW);
    EXPECT_EQ(over.verdict, Verdict::IntentExpired);
    EXPECT_EQ(over.state, rest);
    // An intent in the future has age zero; no intent is never too old.
    EXPECT_EQ(apply(rest, command::Start{start_request(Origin::MainWindow, NOW + 1h)}, NOW).verdict, Verdict::Applied);
    EXPECT_EQ(apply(rest, command::Start{start_request()}, NOW + 1000h).verdict, Verdict::Applied);
  }
}

TEST(ReducerTest, FailedStartReturnsToTheInterruptedSettling) {
  // The start stores DEADLINE in its state. A failure at NOW + 5 s returns to that same deadline,
  // with no new 15 s, and a failure at DEADLINE itself finds it expired and goes to Idle.
  auto started = apply(phase::Settling{DEADLINE}, command::Start{start_request()}, NOW);
  auto back = apply(started.state, command::StartFailed{}, NOW + 5s);
  EXPECT_EQ(back.state, State(phase::Settling{DEADLINE}));
  auto late = apply(started.state, command::StartFailed{}, DEADLINE);
  EXPECT_EQ(late.state, State(phase::Idle{}));
}

TEST(ReducerTest, AnyCommandOnAnExpiredSettlingStoresIdle) {
  const std::vector<Command> commands = {command::StartSucceeded{}, command::StartFailed{}, command::CaptureReleased{},
                                         command::StopFinished{}};
  for (const auto& c : commands) {
    // A time equal to the deadline already counts as expired. Idle is stored whichever of these
    // commands arrives, even one that has no meaning in that phase.
    auto t = apply(phase::Settling{DEADLINE}, c, DEADLINE);
    EXPECT_EQ(t.state, State(phase::Idle{})) << debug_text(c);
  }
  // The expired Settling is Idle for the table too: a stop is NothingToStop, a start has no resume deadline.
  EXPECT_EQ(apply(phase::Settling{DEADLINE}, command::Start{start_request()}, DEADLINE + 1s).state,
            State(phase::Starting{start_request(), std::nullopt, false}));
}

TEST(ReducerTest, SettlingDeadlineDoesNotOverflow) {
  // Adding the 15 s to this time would pass the largest Instant. The deadline then falls back to
  // the current time, so the settling is over at once instead of overflowing.
  auto t = apply(phase::Stopping{}, command::StopFinished{}, Instant::max() - 1s);
  EXPECT_EQ(t.state, State(phase::Settling{Instant::max() - 1s}));
}

// ---- The owner --------------------------------------------------------------------------------------------

struct RecordedHooks {
  std::vector<std::string> calls;
  // The lambdas hold this object's address, so it has to outlive the owner and must not be moved.
  // The tests declare it before the owner, so it is destroyed after it.
  OwnerHooks hooks() {
    return OwnerHooks{[this] { calls.push_back("arm"); },
                      [this](std::chrono::milliseconds d) { calls.push_back("grace " + std::to_string(d.count())); },
                      [this](bool live) { calls.push_back(live ? "mark true" : "mark false"); }};
  }
};

TEST(SessionOwnerTest, FlagBitsFollowTheCommandsInEveryPhase) {
  SessionOwner owner(false, NOW);
  owner.submit(command::Start{start_request()}, NOW);
  // The two booleans are the live capture and the claimed start. Start sets the claim and
  // StartSucceeded the live bit; the last argument is the settling deadline, 0 in these phases.
  EXPECT_EQ(owner.phase_word(), encode_phase_word(PhaseCode::Starting, false, true, 0));
  owner.submit(command::StartSucceeded{}, NOW);
  EXPECT_EQ(owner.phase_word(), encode_phase_word(PhaseCode::Recording, true, true, 0));
  owner.submit(command::StartFailed{}, NOW);  // NotApplicable, still clears the claim
  EXPECT_EQ(owner.phase_word(), encode_phase_word(PhaseCode::Recording, true, false, 0));
  owner.submit(command::Stop{Origin::TrayItem}, NOW);
  owner.submit(command::CaptureReleased{}, NOW);
  EXPECT_EQ(owner.phase_word(), encode_phase_word(PhaseCode::Stopping, false, false, 0));

  // CaptureReleased and StartFailed clear their bits in every phase, Poisoned included.
  for (auto reducer_state : {State{phase::Idle{}}, State{phase::Settling{DEADLINE}}, State{phase::Poisoned{}},
                             State{phase::Stopping{}}}) {
    SessionOwner o(false, NOW);
    o.submit(command::Start{start_request()}, NOW);
    o.submit(command::StartSucceeded{}, NOW);
    // The replacement reducer returns a fixed state and NotApplicable, so the bits can only have
    // been cleared by the owner itself, whatever the verdict.
    o.set_reducer_for_test([reducer_state](const State&, const Command&, Instant) {
      return Transition{{}, reducer_state, Verdict::NotApplicable};
    });
    o.submit(command::StartFailed{}, NOW);
    o.submit(command::CaptureReleased{}, NOW);
    EXPECT_FALSE(capture_live(o.phase_word()));
    EXPECT_FALSE(start_claimed(o.phase_word()));
  }
}

TEST(SessionOwnerTest, SinkCarriesOutEffectsAndTheCrashMark) {
  RecordedHooks recorded;
  SessionOwner owner(true, NOW);
  owner.set_hooks(recorded.hooks());
  // A mark set beforehand gives the final NO_STOP its meaning: it shows that StopFinished cleared
  // the stop phase.
  stop_phase::marks().mark(stop_phase::GuardAcquired, 5);
  owner.submit(command::Start{start_request()}, NOW);
  owner.submit(command::StartSucceeded{}, NOW);
  owner.submit(command::Stop{Origin::TrayItem}, NOW);
  owner.submit(command::CaptureReleased{}, NOW);
  owner.submit(command::StopFinished{}, NOW);
  // StartSucceeded accounts for arm and mark true, and StopFinished for the grace. The mark is
  // taken back before the grace, so it does not wait for the stop to finish.
  EXPECT_EQ(recorded.calls, (std::vector<std::string>{"arm", "mark true", "mark false", "grace 10000"}));
  EXPECT_EQ(stop_phase::marks().current(), stop_phase::NO_STOP);

  RecordedHooks silent;
  SessionOwner quiet(false, NOW);
  quiet.set_hooks(silent.hooks());
  quiet.submit(command::Start{start_request()}, NOW);
  quiet.submit(command::StartSucceeded{}, NOW);
  EXPECT_TRUE(silent.calls.empty());
}

TEST(SessionOwnerTest, InstallGateOpensAtTheSettlingDeadlineToTheMicrosecond) {
  SessionOwner owner(false, NOW);
  EXPECT_EQ(to_json(can_install_update(owner, NOW)).dump(), R"({"ok":true,"reason":null})");
  owner.submit(command::Stop{Origin::TrayItem}, NOW);
  owner.submit(command::StopFinished{}, NOW + 1s);
  // The word keeps the deadline in microseconds since the owner's creation at NOW: the stop
  // finished after 1 s, plus 15 s of settling. A stop from Idle is enough to get there, with no
  // recording.
  EXPECT_EQ(settling_deadline_us(owner.phase_word()), 16'000'000u);
  const Instant deadline = NOW + 16s;
  EXPECT_EQ(to_json(can_install_update(owner, deadline - 1us)).dump(),
            R"({"ok":false,"reason":"Install after your recording ends."})");
  EXPECT_ANSWER_MATCHES_SCHEMA("can_install_update", to_json(can_install_update(owner, deadline - 1us)));
  EXPECT_ANSWER_MATCHES_SCHEMA("can_install_update", to_json(can_install_update(owner, deadline)));
  EXPECT_TRUE(can_install_update(owner, deadline).ok);
  EXPECT_FALSE(is_ready_for_new_recording(owner, deadline - 1us));
  EXPECT_TRUE(is_ready_for_new_recording(owner, deadline));
  // Settling holds back updates and new recordings, but not destructive operations; Starting
  // blocks those as well.
  EXPECT_FALSE(recording_blocks_destructive_ops(owner, deadline - 1us));

  owner.submit(command::Start{start_request()}, deadline);
  EXPECT_FALSE(can_install_update(owner, deadline).ok);
  EXPECT_TRUE(recording_blocks_destructive_ops(owner, deadline));
  EXPECT_TRUE(is_recording_or_starting(owner));
}

TEST(SessionOwnerTest, ReadinessWaitsForTransfersAndDiarization) {
  SessionOwner owner(false, NOW);
  EXPECT_TRUE(is_ready_for_new_recording(owner, NOW));
  // These are globals that other tests also depend on through is_ready_for_new_recording, so the
  // test has to leave them at false and 0.
  TRANSFER_IN_PROGRESS = true;
  EXPECT_FALSE(is_ready_for_new_recording(owner, NOW));
  TRANSFER_IN_PROGRESS = false;
  DIARIZATION_ACTIVE = 2;
  EXPECT_FALSE(is_ready_for_new_recording(owner, NOW));
  DIARIZATION_ACTIVE.fetch_sub(1);
  EXPECT_FALSE(is_ready_for_new_recording(owner, NOW)) << "one run's end leaves the other counted";
  DIARIZATION_ACTIVE.fetch_sub(1);
  EXPECT_TRUE(is_ready_for_new_recording(owner, NOW));
}

TEST(SessionOwnerTest, AThrowingTransitionPoisonsTheOwner) {
  util::testing::LogCapture logs;
  RecordedHooks recorded;
  SessionOwner owner(true, NOW);
  owner.set_hooks(recorded.hooks());
  owner.submit(command::Start{start_request()}, NOW);
  owner.submit(command::StartSucceeded{}, NOW);
  owner.submit(command::Stop{Origin::TrayItem}, NOW);
  owner.set_reducer_for_test([](const State&, const Command&, Instant) -> Transition {
    throw std::runtime_error("boom");
  });
  auto t = owner.submit(command::StopFinished{}, NOW);
  EXPECT_EQ(t.verdict, Verdict::OwnerPoisoned);
  EXPECT_EQ(t.effects, STOP_DONE);  // it was Stopping: the stop is still finished for the heartbeat
  EXPECT_EQ(logs.count_containing("[SESSION_OWNER] the reducer panicked on StopFinished; the owner is now Poisoned"), 1u);
  EXPECT_EQ(owner.phase_at(NOW), PhaseCode::Poisoned);
  // Poisoning keeps the live bit, since the capture has not been released yet. CaptureReleased
  // clears it later, but an update stays refused and destructive operations stay blocked.
  EXPECT_TRUE(capture_live(owner.phase_word()));

  // An empty function puts the normal reducer back. Poisoned survives that: a start is refused,
  // while a stop is still let through.
  owner.set_reducer_for_test({});
  EXPECT_EQ(owner.submit(command::Start{start_request()}, NOW).verdict, Verdict::OwnerPoisoned);
  EXPECT_EQ(owner.submit(command::Stop{Origin::TrayItem}, NOW).verdict, Verdict::Applied);
  owner.submit(command::CaptureReleased{}, NOW);
  EXPECT_FALSE(capture_live(owner.phase_word()));
  EXPECT_FALSE(can_install_update(owner, NOW).ok);
  EXPECT_TRUE(recording_blocks_destructive_ops(owner, NOW));
}

TEST(SessionOwnerTest, StartSucceededReportsTheDetectionStopOnly) {
  util::testing::LogCapture logs;
  SessionOwner owner(false);
  // start_succeeded takes no time, so the test uses the real clock here instead of NOW. Its true
  // result tells the caller that a Detection stop is waiting to be carried out.
  owner.submit(command::Start{start_request()}, std::chrono::steady_clock::now());
  owner.submit(command::Stop{Origin::Detection}, std::chrono::steady_clock::now());
  EXPECT_TRUE(start_succeeded(owner));

  SessionOwner tray(false);
  tray.submit(command::Start{start_request()}, std::chrono::steady_clock::now());
  tray.submit(command::Stop{Origin::TrayItem}, std::chrono::steady_clock::now());
  EXPECT_FALSE(start_succeeded(tray));
  EXPECT_EQ(logs.count_containing("refused StartSucceeded"), 0u);
  EXPECT_FALSE(start_succeeded(tray));  // now Recording: refused
  EXPECT_EQ(logs.count_containing("[SESSION_OWNER] the owner refused StartSucceeded in phase Recording"), 1u);
}

TEST(SessionOwnerTest, ApiRecordingHandsItsStopKeyOutOnce) {
  SessionOwner owner(false, NOW);
  EXPECT_EQ(owner.claim_stop_target(StopTargetKey::none()).kind, ClaimResult::Kind::NoTarget);
  owner.submit(command::Start{start_request(Origin::Api)}, NOW);
  owner.submit(command::StartSucceeded{}, NOW);
  // A wrong or invalid key does not use up the target. A request without a key takes whatever is
  // there, key-1, and after that neither no key nor the right one claims it again.
  EXPECT_EQ(owner.claim_stop_target(StopTargetKey::of("other")).kind, ClaimResult::Kind::Mismatch);
  EXPECT_EQ(owner.claim_stop_target(StopTargetKey::invalid()).kind, ClaimResult::Kind::Mismatch);
  EXPECT_EQ(owner.claim_stop_target(StopTargetKey::none()), (ClaimResult{ClaimResult::Kind::Claimed, "key-1"}));
  EXPECT_EQ(owner.claim_stop_target(StopTargetKey::none()).kind, ClaimResult::Kind::NoTarget);
  EXPECT_EQ(owner.claim_stop_target(StopTargetKey::of("key-1")).kind, ClaimResult::Kind::Mismatch);

  SessionOwner tray(false, NOW);
  tray.submit(command::Start{start_request(Origin::TrayItem)}, NOW);
  tray.submit(command::StartSucceeded{}, NOW);
  EXPECT_EQ(tray.claim_stop_target(StopTargetKey::none()).kind, ClaimResult::Kind::NoTarget);
}

TEST(SessionOwnerTest, StartSnapshotIsBuiltOncePerSessionKey) {
  int loads = 0;
  SessionOwner owner(false, NOW);
  owner.set_flag_loader([&loads] {
    ++loads;
    return std::vector<config::feature_flags::FlagEntry>{};
  });
  EXPECT_EQ(owner.start_snapshot(), nullptr);
  owner.submit(command::Start{start_request()}, NOW);
  auto first = owner.start_snapshot_with(std::any(7), true, 3);
  // The session key is still the same, so the second call gets the first snapshot, and its 8,
  // false and 4 are ignored. The flags are loaded once, and a failed start takes the snapshot
  // away.
  auto second = owner.start_snapshot_with(std::any(8), false, 4);
  EXPECT_EQ(first, second);
  EXPECT_EQ(loads, 1);
  EXPECT_EQ(first->session_key, "key-1");
  EXPECT_TRUE(first->diarization_enabled);
  EXPECT_EQ(owner.start_snapshot(), first);
  owner.submit(command::StartFailed{}, NOW);
  EXPECT_EQ(owner.start_snapshot(), nullptr);
}

TEST(CellsTest, MeetingIdsRiseWithinAMillisecondAndAfterTheClockGoesBack) {
  Cells cells;
  const std::uint64_t n = 1'700'000'000'000;
  // An id is the given time or the last id plus one, whichever is larger, so ids neither repeat
  // nor fall when the clock jumps back.
  EXPECT_EQ(cells.mint_meeting_id(n), "meeting-1700000000000");
  EXPECT_EQ(cells.mint_meeting_id(n), "meeting-1700000000001");
  EXPECT_EQ(cells.mint_meeting_id(n - 3'600'000), "meeting-1700000000002");  // the clock went back an hour
  EXPECT_EQ(cells.active_meeting_id(), "meeting-1700000000002");
  // The predicate is asked about the current id, so a late clean-up for an older meeting leaves
  // the newer one in place.
  EXPECT_FALSE(cells.clear_active_meeting_id_when([](const std::string& id) { return id == "meeting-1700000000000"; }));
  EXPECT_EQ(cells.active_meeting_id(), "meeting-1700000000002");
  EXPECT_TRUE(cells.clear_active_meeting_id_when([](const std::string& id) { return id == "meeting-1700000000002"; }));
  EXPECT_FALSE(cells.active_meeting_id());
}

TEST(CellsTest, SpansDeletedMarksAndIncompleteChunks) {
  Cells cells;
  cells.note_dispatched_span(0.0, 1.5);
  cells.note_dispatched_span(1.5, 3.0);
  EXPECT_EQ(cells.take_dispatched_spans().size(), 2u);
  EXPECT_TRUE(cells.take_dispatched_spans().empty());
  cells.note_incomplete_chunks(2);
  // 2 plus the largest value would wrap around to 1; the count stops at the maximum instead.
  cells.note_incomplete_chunks(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(cells.incomplete_chunks(), std::numeric_limits<std::uint64_t>::max());
  cells.mark_deleted("meeting-1");
  EXPECT_TRUE(cells.was_deleted("meeting-1"));
  EXPECT_FALSE(cells.was_deleted("meeting-10"));
  cells.unmark_deleted("meeting-1");
  EXPECT_FALSE(cells.was_deleted("meeting-1"));
}

TEST(PoisonableMutexTest, AnExceptionInsideTheLockPoisonsIt) {
  util::PoisonableMutex<int> value{1};
  // The temporary guard lets go at the end of the statement, so the next lock on this thread does
  // not wait for itself.
  EXPECT_FALSE(value.lock().poisoned());
  try {
    auto guard = value.lock();
    *guard = 2;
    // The guard is destroyed while the exception unwinds, and that marks the mutex. The half-made
    // change stays: a later lock still succeeds, says poisoned and shows 2.
    throw std::runtime_error("half done");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.is_poisoned());
  auto guard = value.lock();
  EXPECT_TRUE(guard.poisoned());
  EXPECT_EQ(*guard, 2);
}

}  // namespace
}  // namespace corvane::audio::session
