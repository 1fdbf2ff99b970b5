// The recording-time precompute: the resampler's output counts, the sender's queue limit and warnings, the lag
// line, sealing and discarding, the hand-off's refusals, the finalize queue's order and eviction, cancellation,
// and a staged run on the fixture meeting that labels it as the cold engine does.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <future>
#include <latch>
#include <thread>

#include "audio/pipeline/resampler.h"
#include "diarization/live_precompute/hand_off.h"
#include "diarization/live_precompute/lag_meter.h"
#include "diarization/live_precompute/polled_receive.h"
#include "diarization/live_precompute/recorder.h"
#include "diarization/live_precompute/sealed_staging.h"
#include "diarization/live_precompute/streaming_resampler.h"
#include "diarization/service.h"
#include "diarization/tests/meeting_fixture_support.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::diarization::live_precompute {
namespace {

namespace fs = std::filesystem;
using audio::session::AudioChunk;
using diarize_core::DiarizationResult;
using diarize_core::DiarizeError;
using diarize_core::DiarizeResult;

// Waits (bounded) for a condition another thread brings about.
template <class Condition>
bool eventually(Condition condition) {
  // The bound is 3000 sleeps of 5 ms, at least 15 seconds. The condition is looked at before the
  // first sleep, so one that already holds costs no wait.
  for (int i = 0; i < 3000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last look after the final sleep, so a condition that came true during it still counts.
  return condition();
}

// Every sample has the same value, since the tests that use this look at counts and rates only.
// 9600 samples at 16000 Hz and 28800 at 48000 Hz are both 0.6 seconds of audio.
AudioChunk chunk_of(std::size_t samples, std::uint32_t rate = 16000, float value = 0.1f) {
  AudioChunk c;
  c.data.assign(samples, value);
  c.sample_rate = rate;
  return c;
}

// A session that counts what it is given and finalises as the test says.
struct FakeSession final : StagedSession {
  // Shared, so a test can copy the pointer before the session is moved into the recorder and still
  // read the count afterwards. Atomic, because the worker thread adds to it while the test thread
  // polls it.
  std::shared_ptr<std::atomic<std::size_t>> pushed = std::make_shared<std::atomic<std::size_t>>(0);
  // Unless a test replaces it, finalising succeeds at once with an empty result.
  std::function<DiarizeResult<DiarizationResult>(const diarize_core::KeepGoing&)> finish = [](const auto&) {
    return DiarizeResult<DiarizationResult>(DiarizationResult{});
  };
  // Counts samples rather than calls, so a test sees how much audio came out of the resampler,
  // however it was cut into pushes.
  DiarizeResult<void> push_audio_16k_mono(std::span<const float> samples) override {
    *pushed += samples.size();
    return {};
  }
  // Hands the caller's keep-going check on to the test's function, which can then block, fail or
  // watch for a cancel.
  DiarizeResult<DiarizationResult> finalize_cancellable(const diarize_core::KeepGoing& keep_going) override {
    return finish(keep_going);
  }
};

// A factory handing out `session` once `open` (when given) lets it.
SessionFactory factory_of(std::unique_ptr<FakeSession> session, std::shared_future<void> open = {}) {
  // The lambda below is not mutable, so a unique_ptr captured directly could not be moved out of
  // it, and it would make the lambda uncopyable. Behind a shared_ptr both work. The factory is
  // good for one call: a second would return a null session.
  auto holder = std::make_shared<std::unique_ptr<FakeSession>>(std::move(session));
  return [holder, open]() -> util::Result<std::unique_ptr<StagedSession>> {
    // A default-constructed shared_future has no state, and waiting on it is undefined, so the
    // wait is skipped when no gate was given.
    if (open.valid()) open.wait();
    return std::unique_ptr<StagedSession>(std::move(*holder));
  };
}

// Workers parked for good at a gate that never opens. A worker that a seal aborts while parked never runs on,
// so its thread cannot log into a capture the test has already dropped. The gate's promise is never destroyed,
// so nothing breaks it and wakes the worker.
std::atomic<std::size_t> g_parked_workers{0};

SessionFactory parked_factory() {
  static auto* gate = new std::promise<void>();
  static auto* future = new std::shared_future<void>(gate->get_future().share());
  return [] () -> util::Result<std::unique_ptr<StagedSession>> {
    // Counted before the wait begins, so the teardown below can tell workers that will never end
    // from those it must wait for.
    g_parked_workers.fetch_add(1);
    future->wait();
    // The wait above never returns; this only gives the lambda a value to return.
    return util::fail("unreachable");
  };
}

// Before the test process exits, every worker that is not parked has ended: a detached worker that is still
// logging while the process's statics are destroyed would crash the exit.
class WorkersEndBeforeExit : public ::testing::Environment {
 public:
  void TearDown() override {
    // Parked workers stay among the running ones for good, so the wait is for the running count to
    // fall to the parked count, not to zero. The loop gives up after about 15 seconds rather than
    // hang the exit.
    for (int i = 0; i < 3000 && running_precompute_workers() > g_parked_workers.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};
// Initialising this constant registers the environment before main runs the tests. GoogleTest
// takes ownership of the object, so nothing here deletes it.
[[maybe_unused]] const auto* const kWorkersEndBeforeExit =
    ::testing::AddGlobalTestEnvironment(new WorkersEndBeforeExit);

// A sealed recording under `folder` whose session finalises with `finish`.
void seal_fake(const fs::path& folder, std::function<DiarizeResult<DiarizationResult>(const diarize_core::KeepGoing&)>
                                           finish = {}) {
  auto session = std::make_unique<FakeSession>();
  // An empty function must not be assigned over the default, or the session would throw when it is
  // finalised.
  if (finish) session->finish = std::move(finish);
  auto recorder = LiveDiarizationRecorder::start_with(factory_of(std::move(session)));
  // The folder has to be bound before the seal: it is the key the result is later taken by, and a
  // seal without one drops the staging.
  recorder->set_meeting_folder(folder);
  recorder->seal();
}

TEST(StreamingResamplerTest, SixteenKilohertzIsCleanedAndFortyEightIsConvertedBySeconds) {
  auto same = StreamingDiarizationResampler::create(16000);
  ASSERT_TRUE(same);
  const std::vector<float> in{0.25f, std::nanf(""), 1.5f, -2.0f, INFINITY};
  // NaN and infinity both become 0, while finite values are clamped to the range -1 to 1. So 1.5
  // gives 1 and -2 gives -1, but infinity gives 0 and not 1.
  EXPECT_EQ(*same->push_mono(in), (std::vector<float>{0.25f, 0.0f, 1.0f, -1.0f, 0.0f}));
  // At 16000 Hz nothing is converted, so nothing is held back for the end.
  EXPECT_TRUE(same->finalize()->empty());

  auto r = StreamingDiarizationResampler::create(48000);
  ASSERT_TRUE(r);
  const std::vector<float> tone = [] {
    // Three full seconds and 700 samples more, 144700 in all, so the last block is a partial one
    // that only the finalize can convert.
    std::vector<float> t(48000 * 3 + 700);
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = 0.5f * std::sin(2.0 * M_PI * 440.0 * i / 48000.0);
    return t;
  }();
  std::size_t total = 0;
  auto push = [&](std::size_t from, std::size_t count) {
    auto out = r->push_mono(std::span<const float>(tone).subspan(from, count));
    EXPECT_TRUE(out);
    total += out->size();
    return out->size();
  };
  // One sample short of a full second gives nothing: input is gathered until 48000 samples are
  // there.
  EXPECT_EQ(push(0, 47999), 0u);
  // The converter holds back the outputs whose filter reaches past the input so far.
  EXPECT_EQ(push(47999, 1), 15915u);
  // The first second came out 85 samples short of 16000. From here each second releases the
  // outputs held back before it and holds back as many of its own, so the count is a full 16000.
  EXPECT_EQ(push(48000, 48000), 16000u);
  // The 700 samples past the third second do not fill a block, so they add nothing to this count
  // and wait for the finalize.
  EXPECT_EQ(push(96000, 48000 + 700), 16000u);
  // The pushes gave 15915 + 16000 + 16000 = 47915 samples. The flush owes the remaining 319: the
  // 85 held back and 234 for the last 700 inputs.
  auto rest = r->finalize();
  ASSERT_TRUE(rest);
  total += rest->size();
  // A third of the input, rounded up: 144700 / 3 is 48233.3, so 48234 samples. A lost tail or a
  // doubled block would change this sum.
  EXPECT_EQ(total, (tone.size() + 2) / 3);
}

TEST(LagMeterTest, ALineOncePerThirtySecondsKeepingTheTotal) {
  // The times are handed in rather than read from a clock, so the test covers 40 seconds without
  // waiting.
  const auto t0 = LagMeter::Clock::time_point{};
  LagMeter lag(t0);
  // 480000 samples at 16000 Hz are 30 seconds of audio.
  lag.add(480000);
  EXPECT_FALSE(lag.poll(t0 + std::chrono::milliseconds(29900), 10, false));
  // 30 seconds of audio in a 30 second window is a rate of 1.00. The 10 queued chunks are reported
  // as 6.0 seconds, which is 0.6 seconds for each chunk.
  EXPECT_EQ(lag.poll(t0 + std::chrono::seconds(30), 10, false),
            "[DIAR_LAG] window_s=30.0 consumed_s=30.0 rate_x=1.00 queue_s=6.0 precomputed_s=30.0 sealed=false");
  lag.add(16000);
  // The line above started a new window, so this one spans 10 seconds and holds only the 16000
  // samples added since: 1.0 second, a rate of 0.10. The precomputed total is not reset and
  // reaches 31.0. Unlike a poll, this call gives a line before 30 seconds have passed.
  EXPECT_EQ(lag.line(t0 + std::chrono::seconds(40), 0, true),
            "[DIAR_LAG] window_s=10.0 consumed_s=1.0 rate_x=0.10 queue_s=0.0 precomputed_s=31.0 sealed=true");
  // A window of zero length must give a rate of 0.00 and not a division by zero.
  EXPECT_NE(LagMeter(t0).line(t0, 0, false).find("window_s=0.0 consumed_s=0.0 rate_x=0.00"), std::string::npos);
}

TEST(LiveSenderTest, TheFiveHundredAndFirstChunkIsDroppedWithOneWarning) {
  // Until this is set the worker waits inside its factory and takes nothing from the queue, so the
  // number of queued chunks is exactly the number sent.
  std::promise<void> open;
  auto recorder = LiveDiarizationRecorder::start_with(factory_of(std::make_unique<FakeSession>(),
                                                                 open.get_future().share()));
  util::testing::LogCapture logs;
  for (int i = 0; i < 500; ++i) recorder->try_send(chunk_of(9600));
  EXPECT_EQ(recorder->counters()->dropped.load(), 0u);
  // The first of these three overflows the queue and degrades the recording. The two after it are
  // turned away without being counted or logged, so the drop count stays at 1.
  for (int i = 0; i < 3; ++i) recorder->try_send(chunk_of(9600));
  EXPECT_EQ(recorder->counters()->dropped.load(), 1u);
  EXPECT_TRUE(recorder->counters()->degraded.load());
  EXPECT_EQ(logs.count_containing("[diarization-staging]"), 1u);
  EXPECT_EQ(logs.count_containing("bounded queue overflowed; disabling staged fast path for this recording"), 1u);
  // Lets the held worker leave its factory before the recorder goes away.
  open.set_value();
}

TEST(LiveSenderTest, AWorkerThatEndedDegradesTheRecordingOnceAndASealedOneStaysQuiet) {
  util::testing::LogCapture logs;
  auto failing = LiveDiarizationRecorder::start_with(
      []() -> util::Result<std::unique_ptr<StagedSession>> { return util::fail("no models"); });
  // The worker fails on its own thread. The sends below must come after that, or they would simply
  // be queued, so the test waits for the worker's last words first.
  ASSERT_TRUE(eventually([&] {
    return logs.count_containing(
               "precompute worker ended: Failed to create recording-time diarization precompute session: no models") ==
           1;
  }));
  failing->try_send(chunk_of(10));
  failing->try_send(chunk_of(10));
  EXPECT_TRUE(failing->counters()->degraded.load());
  // The drop count belongs to queue overflow. A worker that ended marks the recording degraded but
  // leaves the count at 0.
  EXPECT_EQ(failing->counters()->dropped.load(), 0u);
  EXPECT_EQ(logs.count_containing("staging worker channel closed early; falling back to post-stop batch diarization"),
            1u);

  // A sender built by hand, without a recorder or a worker, so the test alone decides when the
  // channel closes and whether the recording counts as sealed.
  auto counters = std::make_shared<StagingCounters>();
  auto channel = std::make_shared<ChunkChannel>(QUEUE_CAPACITY);
  LiveDiarizationSender sender(channel, counters);
  channel->close();
  // A closed channel is the normal end of a sealed recording, so a late chunk is let go without
  // degrading it. With this flag unset, the same closed channel would count as a worker that ended
  // early.
  counters->sealed = true;
  sender.try_send(chunk_of(10));
  EXPECT_FALSE(counters->degraded.load());
}

TEST(LiveWorkerTest, AChunkAtAnotherRateDegradesTheRecordingAndTheDrainFlushesTheResampler) {
  auto session = std::make_unique<FakeSession>();
  // Taken before the session is moved into the factory, after which the test can no longer reach
  // it.
  auto pushed = session->pushed;
  auto recorder = LiveDiarizationRecorder::start_with(factory_of(std::move(session)));
  util::testing::LogCapture logs;
  // Three chunks of 0.6 seconds make 86400 samples at 48 kHz. Only the first full second is
  // converted on the way, so the other 0.8 seconds reach the session only if the drain flushes the
  // resampler.
  for (int i = 0; i < 3; ++i) recorder->try_send(chunk_of(28800, 48000));
  recorder->set_meeting_folder("/tmp/cz-live-rate/Rate_2025-01-01_09-00");
  recorder->seal();
  // The take returns after the worker has drained, so the counts and log lines below can be read
  // without polling.
  auto clean = take_staged_diarization_result_cancellable("/tmp/cz-live-rate/Rate_2025-01-01_09-00", nullptr);
  ASSERT_TRUE(clean) << clean.error();
  EXPECT_TRUE(*clean);
  EXPECT_EQ(pushed->load(), 28800u);  // 1.8 s at 48 kHz
  EXPECT_EQ(logs.count_containing("[DIAR_LAG] window_s="), 1u);
  EXPECT_EQ(logs.count_containing("worker drained mixed audio stream (1.80s precomputed)"), 1u);

  auto mixed = LiveDiarizationRecorder::start_with(factory_of(std::make_unique<FakeSession>()));
  // The first chunk fixes the rate of the recording, here 16000 Hz. Both chunks after it have
  // another rate.
  mixed->try_send(chunk_of(9600));
  mixed->try_send(chunk_of(28800, 48000));
  mixed->try_send(chunk_of(28800, 44100));
  mixed->set_meeting_folder("/tmp/cz-live-rate/Mixed_2025-01-01_09-00");
  mixed->seal();
  auto refused = take_staged_diarization_result_cancellable("/tmp/cz-live-rate/Mixed_2025-01-01_09-00", nullptr);
  ASSERT_FALSE(refused);
  // Two chunks did not match, but only the first is counted and logged: the recording is degraded
  // from then on, and the 44100 Hz chunk adds nothing.
  EXPECT_EQ(refused.error(), "Staged diarization dropped 1 chunk(s) under backlog pressure");
  EXPECT_EQ(logs.count_containing("chunk at 48000 Hz in a recording at 16000 Hz"), 1u);
}

// A queue on which a send (and a close) lands at a scripted point: right after the receiver's `race_after`-th call
// on it, or during one of its pauses.
struct ScriptedQueue {
  std::deque<int> values;
  bool is_closed = false;
  // Zero means no race, because the call count is already 1 when it is first compared.
  int race_after = 0;
  std::function<void(ScriptedQueue&)> race;
  int calls = 0;

  bool closed() {
    // The flag is read before the race lands, so a close scripted for this call is not seen until
    // the next reading. That is what a receiver overtaken by another thread would see.
    const bool c = is_closed;
    after_call();
    return c;
  }
  std::optional<int> try_receive() {
    std::optional<int> v;
    // The value is taken before the race lands, so a send scripted for this call finds the
    // receiver already holding an empty look.
    if (!values.empty()) {
      v = values.front();
      values.pop_front();
    }
    after_call();
    return v;
  }
  void after_call() {
    if (++calls == race_after && race) race(*this);
  }
};

TEST(PolledReceiveTest, EveryValueSentBeforeTheCloseIsTakenWhereverTheSendLands) {
  const auto send = [](ScriptedQueue& q) { q.values.push_back(7); };
  const auto close = [](ScriptedQueue& q) { q.is_closed = true; };
  const auto send_and_close = [](ScriptedQueue& q) {
    q.values.push_back(7);
    q.is_closed = true;
  };
  struct Case {
    const char* name;
    std::deque<int> queued;
    bool closed;
    int race_after;
    std::function<void(ScriptedQueue&)> race;
    std::vector<std::function<void(ScriptedQueue&)>> pauses;  // what lands during the 1st, 2nd … pause
    std::vector<int> taken;
  };
  // The cases rest on the receiver reading the closed flag before it looks for a value. With a
  // race after call 1, the flag reads open, 7 arrives with the close, and the look finds it
  // without a pause. With a race after call 2, the look was empty, so one pause follows; the next
  // round reads closed, but still looks and finds 7. Only an empty look after a closed reading may
  // end the receiving.
  const Case cases[] = {
      {"queued, then closed", {1, 2, 3}, true, 0, {}, {}, {1, 2, 3}},
      {"closed and empty", {}, true, 0, {}, {}, {}},
      {"a send and the close land between the closed reading and the look", {}, false, 1, send_and_close, {}, {7}},
      {"a send and the close land after an empty look, as the receiver pauses", {}, false, 2, send_and_close,
       {[](ScriptedQueue&) {}}, {7}},
      {"a send lands while the receiver pauses, the close in a later pause", {}, false, 0, {}, {send, close}, {7}},
  };
  for (const auto& c : cases) {
    ScriptedQueue q{c.queued, c.closed, c.race_after, c.race};
    std::size_t pauses = 0;
    std::vector<int> taken;
    // The longest case yields three values, so 20 receives are plenty, and a receiver that never
    // reported the end could not loop here for ever.
    for (int guard = 0; guard < 20; ++guard) {
      auto value = polled_receive(q, [&] {
        // A pause beyond the scripted ones changes nothing in the queue but is still counted, so
        // the comparison below notices it.
        if (pauses < c.pauses.size()) c.pauses[pauses](q);
        ++pauses;
      });
      if (!value) break;
      taken.push_back(*value);
    }
    EXPECT_EQ(taken, c.taken) << c.name;
    // The exact number matters: a receiver that paused although a value was ready would deliver
    // the same values, only later.
    EXPECT_EQ(pauses, c.pauses.size()) << c.name;
  }
}

// Sends never wake the worker, so every hand-off between them is a race that could strand a chunk: a send landing
// while an idle worker looks at an empty queue, or just before the seal closes it.
TEST(LiveWorkerTest, NoChunkIsLeftBehindByASendRacingTheWorkersLookOrTheSeal) {
  auto session = std::make_unique<FakeSession>();
  auto pushed = session->pushed;
  auto idle = LiveDiarizationRecorder::start_with(factory_of(std::move(session)));
  for (std::size_t i = 1; i <= 3; ++i) {
    idle->try_send(chunk_of(1600));
    // The next chunk is sent only after this one was counted, so each send meets a worker that has
    // emptied its queue.
    ASSERT_TRUE(eventually([&] { return pushed->load() == i * 1600; })) << "an idle worker never took chunk " << i;
  }
  idle->seal();

  // A worker that looks without pause meets the sends and the close at every point of its look.
  const fs::path folder = "/tmp/cz-live-race/Race_2025-01-01_09-00";
  for (std::size_t round = 0; round < 300; ++round) {
    auto racing = std::make_unique<FakeSession>();
    auto taken = racing->pushed;
    auto recorder = LiveDiarizationRecorder::start_with(factory_of(std::move(racing)), std::chrono::microseconds(0));
    // One to four chunks, so the seal follows directly on the first send in some rounds and on a
    // later one in others.
    const std::size_t chunks = 1 + round % 4;
    for (std::size_t i = 0; i < chunks; ++i) {
      // A few microseconds that differ from send to send, so the sends meet the looks at every phase.
      for (std::size_t spin = (round * 37 + i * 101) % 2000; spin > 0; --spin) {
        // The fence emits no instruction but keeps the compiler from removing the otherwise empty
        // loop. Round 1 spins 37 times before its first chunk and 138 times before its second.
        std::atomic_signal_fence(std::memory_order_seq_cst);
      }
      recorder->try_send(chunk_of(160));
    }
    recorder->set_meeting_folder(folder);
    recorder->seal();
    // Takes the entry itself instead of the finished result, so the test can wait for the worker
    // and read its counters directly.
    auto entry = take_sealed(folder);
    ASSERT_TRUE(entry);
    // The sample count is final only once the worker has ended. Read earlier, it could miss chunks
    // that are still being drained.
    auto ended = entry->worker->wait();
    ASSERT_TRUE(ended && *ended);
    ASSERT_FALSE(entry->counters->degraded.load());
    ASSERT_EQ(taken->load(), chunks * 160) << "round " << round;
  }
}

TEST(SealTest, WithoutAFolderOrAWorkerItOnlyWarnsAndASecondSealReplaces) {
  util::testing::LogCapture logs;
  // The registry is shared by the whole process, so the counts below are compared with what was
  // there at the start.
  const std::size_t before = sealed_count();
  auto unbound = LiveDiarizationRecorder::start_with(parked_factory());
  unbound->seal();
  EXPECT_EQ(sealed_count(), before);
  EXPECT_EQ(logs.count_containing("dropping staged diarization because no meeting folder was bound"), 1u);
  // The first seal already gave up the worker, even though it stored nothing, so this one finds
  // none.
  unbound->seal();
  EXPECT_EQ(logs.count_containing("seal requested without an active worker"), 1u);

  const fs::path folder = "/tmp/cz-live-seal/Twice_2025-01-01_09-00";
  seal_fake(folder, [](const auto&) { return DiarizeResult<DiarizationResult>(DiarizationResult{.duration = 1.0}); });
  // The trailing slash here and the dot in the take below name the same folder as the first seal.
  // All three must lead to one entry, or the count would rise by 2.
  seal_fake(folder.string() + "/", [](const auto&) {
    return DiarizeResult<DiarizationResult>(DiarizationResult{.duration = 2.0});
  });
  EXPECT_EQ(sealed_count(), before + 1);
  auto taken = take_staged_diarization_result_cancellable(folder / "." , nullptr);
  ASSERT_TRUE(taken && *taken);
  // The first seal's result had a duration of 1.0, so 2.0 shows that the later recording won.
  EXPECT_EQ((*taken)->duration, 2.0);

  util::testing::TempDir root("cz-live-discard");
  seal_fake(root.path() / "Kept_2025-01-01_09-00");
  EXPECT_TRUE(discard_staged_diarization_result_for_folder(root.path(), "Kept_2025-01-01_09-00"));
  // The first discard removed the entry, so the second has nothing to discard and says so.
  EXPECT_FALSE(discard_staged_diarization_result_for_folder(root.path(), "Kept_2025-01-01_09-00"));
  EXPECT_EQ(sealed_count(), before);
}

TEST(SealTest, AFifthSealDropsTheOldestEntryAndStopsItsWorker) {
  util::testing::LogCapture logs;
  // This worker would never end by itself, so its end can only come from the registry dropping its
  // entry.
  auto oldest = LiveDiarizationRecorder::start_with(parked_factory());
  oldest->set_meeting_folder("/tmp/cz-live-cap/M0");
  oldest->seal();
  // M0 to M3 fill the registry's four places, and M4 pushes out M0. One seal too many gives one
  // warning.
  for (int i = 1; i < 5; ++i) seal_fake("/tmp/cz-live-cap/M" + std::to_string(i));
  EXPECT_EQ(logs.count_containing("sealed registry full; dropping oldest staged meeting"), 1u);
  // The take of a dropped meeting is no error: it succeeds with an empty optional, just as for a
  // folder that was never sealed.
  EXPECT_FALSE(take_staged_diarization_result_cancellable("/tmp/cz-live-cap/M0", nullptr)->has_value());
  for (int i = 1; i < 5; ++i) {
    EXPECT_TRUE(take_staged_diarization_result_cancellable("/tmp/cz-live-cap/M" + std::to_string(i), nullptr)
                    ->has_value());
  }
  // An exact zero also needs the earlier tests of the process to have taken or discarded whatever
  // they sealed.
  EXPECT_EQ(sealed_count(), 0u);
}

TEST(HandOffTest, NoEntryIsNoneAndADegradedRecordingIsRefused) {
  // Asked twice, so a first miss that left something behind would show in the second.
  for (int i = 0; i < 2; ++i) {
    auto none = take_staged_diarization_result_cancellable("/tmp/cz-live-none/Never", make_cancel_flag());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  auto recorder = LiveDiarizationRecorder::start_with(factory_of(std::make_unique<FakeSession>()));
  recorder->try_send(chunk_of(9600));
  // A recording that lost three chunks (an overflow degrades it; later losses only count).
  recorder->counters()->degraded = true;
  recorder->counters()->dropped = 3;
  recorder->set_meeting_folder("/tmp/cz-live-none/Dropped");
  recorder->seal();
  util::testing::LogCapture logs;
  auto refused = take_staged_diarization_result_cancellable("/tmp/cz-live-none/Dropped", make_cancel_flag());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Staged diarization dropped 3 chunk(s) under backlog pressure");
  EXPECT_EQ(logs.count_containing("because 3 queued chunk(s) were dropped"), 1u);
  // The refused take used up the entry. Asking again finds nothing, rather than refusing a second
  // time.
  EXPECT_FALSE(take_staged_diarization_result_cancellable("/tmp/cz-live-none/Dropped", nullptr)->has_value());
}

TEST(HandOffTest, SixHandOffsWhileOneFinalisesEvictTheOldestFromTheListAndAllFinaliseInArrivalOrder) {
  std::mutex mutex;
  std::vector<std::string> order;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> first_running{false};
  auto finishing = [&](std::string name, bool hold) {
    // The name and the flag are copied, because they are parameters that are gone by the time a
    // worker or a take runs this function. The rest is captured by reference and outlives the
    // joined threads.
    return [&, name, hold](const diarize_core::KeepGoing&) {
      // F0 stays in its finalize until the release, which keeps every later hand-off waiting for
      // the permit.
      if (hold) {
        first_running = true;
        released.wait();
      }
      std::lock_guard lock(mutex);
      order.push_back(name);
      return DiarizeResult<DiarizationResult>(DiarizationResult{});
    };
  };
  util::testing::LogCapture logs;
  std::vector<std::thread> takes;
  auto take = [&](const std::string& name) {
    takes.emplace_back([name] { (void)take_staged_diarization_result_cancellable("/tmp/cz-live-queue/" + name, nullptr); });
  };
  seal_fake("/tmp/cz-live-queue/F0", finishing("F0", true));
  take("F0");
  // F0 must hold the permit before any other take starts, or F1 could overtake it.
  ASSERT_TRUE(eventually([&] { return first_running.load(); }));
  for (int i = 1; i <= 6; ++i) {
    const std::string name = "F" + std::to_string(i);
    seal_fake("/tmp/cz-live-queue/" + name, finishing(name, false));
    take(name);
    // Each take is seen waiting before the next one starts. Without this the threads could arrive
    // in any order and the expected order would mean nothing.
    ASSERT_TRUE(eventually([&] { return finalize_executor().waiting_for_permit() == static_cast<std::size_t>(i); }));
  }
  EXPECT_EQ(finalize_executor().pending().size(), FinalizeQueueExecutor::PENDING_CAPACITY);
  // F1 to F5 fill the pending list while F0 runs; F6 finds it at depth 5 and pushes out F1.
  EXPECT_EQ(logs.count_containing("finalize queue at depth 5; evicting oldest pending meeting"), 1u);
  release.set_value();
  // After the joins no other thread touches the order, so it can be read without the mutex.
  for (auto& t : takes) t.join();
  // F1 lost its place in the pending list but not its turn: its take still waits for the permit
  // and finalises right after F0. The eviction shows only in the warning checked next.
  EXPECT_EQ(order, (std::vector<std::string>{"F0", "F1", "F2", "F3", "F4", "F5", "F6"}));
  EXPECT_EQ(logs.count_containing("finalize queue reported dropped pending meeting"), 1u);
  EXPECT_TRUE(finalize_executor().pending().empty());
}

TEST(HandOffTest, ACancelEndsTheFinalizeOrTheWaitForTheWorker) {
  std::atomic<bool> finalizing{false};
  // This finalize ends only when the keep-going check turns false, so the take can return only if
  // the cancel flag reaches the session.
  seal_fake("/tmp/cz-live-cancel/Finalize", [&](const diarize_core::KeepGoing& keep_going) {
    finalizing = true;
    while (keep_going()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return DiarizeResult<DiarizationResult>(std::unexpected(DiarizeError::cancelled()));
  });
  auto cancel = make_cancel_flag();
  auto during_finalize = std::async(std::launch::async, [&] {
    return take_staged_diarization_result_cancellable("/tmp/cz-live-cancel/Finalize", cancel);
  });
  // The flag is set only once the finalize is running. Set earlier, it could end the take while it
  // still waits for the worker.
  ASSERT_TRUE(eventually([&] { return finalizing.load(); }));
  cancel->store(true);
  auto finalized = during_finalize.get();
  ASSERT_FALSE(finalized);
  EXPECT_EQ(finalized.error(), "Speaker diarization cancelled");

  // A sender kept by a pipeline thread that never ends does not hold the take either.
  std::promise<void> open;
  // The worker is held in its factory, so it cannot drain, and the take has nothing to finalise
  // until the gate opens.
  auto draining = LiveDiarizationRecorder::start_with(factory_of(std::make_unique<FakeSession>(),
                                                                 open.get_future().share()));
  draining->set_meeting_folder("/tmp/cz-live-cancel/Drain");
  draining->seal();
  auto second = make_cancel_flag();
  auto during_drain = std::async(std::launch::async, [&] {
    return take_staged_diarization_result_cancellable("/tmp/cz-live-cancel/Drain", second);
  });
  // This may land before the take begins to wait or while it waits; both must end in the same
  // error.
  second->store(true);
  auto drained = during_drain.get();
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error(), "Speaker diarization cancelled");
  // Lets the held worker run on and end, which the wait before the process exits counts on.
  open.set_value();
}

// The fixture meeting in 600 ms windows at 16 and 48 kHz, staged and taken, against the cold engine.
TEST(StagedRunTest, TheStagedResultLabelsTheMeetingAsTheColdEngineDoes) {
  util::testing::TempDir dir("cz-live-staged");
  testing::install_fixture_models(dir.path());
  auto paths = resolve_model_paths(dir.path());
  ASSERT_TRUE(paths) << paths.error();
  const auto& samples = testing::meeting_fixture().samples;
  auto engine = build_diarize_core_engine(*paths, build_segmentor_config(*paths, {}));
  ASSERT_TRUE(engine) << engine.error().chain();
  // The cold engine gets the whole meeting in one call, with a keep-going check that never
  // cancels.
  auto cold = (*engine)(samples, {}, [] { return true; });
  ASSERT_TRUE(cold) << cold.error().chain();
  // With fewer than two speakers the label comparison below would prove little.
  ASSERT_EQ(cold->speaker_count, 2u);
  // Compares who speaks in each segment and how many segments there are, not their times, which
  // may differ a little after resampling.
  auto labels = [](const DiarizationResult& r) {
    std::vector<std::string> out;
    for (const auto& s : r.segments) out.push_back(s.speaker);
    return out;
  };

  for (std::uint32_t rate : {16000u, 48000u}) {
    SCOPED_TRACE(rate);
    const std::vector<float> audio =
        rate == 16000 ? samples : audio::pipeline::resample_audio(samples, 16000, rate);
    auto recorder = LiveDiarizationRecorder::start(dir.path());
    ASSERT_TRUE(recorder) << recorder.error();
    // Multiplied before it is divided, so the integer result is exact: 9600 samples at 16 kHz and
    // 28800 at 48 kHz.
    const std::size_t window = rate * 6 / 10;
    for (std::size_t at = 0; at < audio.size(); at += window) {
      AudioChunk c;
      // The last window ends with the audio and may be shorter than the others.
      c.data.assign(audio.begin() + at, audio.begin() + std::min(audio.size(), at + window));
      c.sample_rate = rate;
      (*recorder)->try_send(std::move(c));
    }
    const fs::path folder = dir.path() / ("Staged_" + std::to_string(rate));
    (*recorder)->set_meeting_folder(folder);
    (*recorder)->seal();
    auto staged = take_staged_diarization_result_cancellable(folder, make_cancel_flag());
    ASSERT_TRUE(staged) << staged.error();
    // A take that finds no entry also succeeds, so the optional has to be checked apart from the
    // error.
    ASSERT_TRUE(*staged);
    EXPECT_EQ((*staged)->speaker_count, cold->speaker_count);
    EXPECT_EQ(labels(**staged), labels(*cold));
  }
}

}  // namespace
}  // namespace corvane::diarization::live_precompute
