/*
 * Runs the live transcription task from its first chunk to its final accounting against a scripted
 * provider, and checks the events, log lines and counters it leaves. The fixture's hooks replace
 * engine selection, waits, cells and language, so no model or network is needed. A test sends
 * chunks into a channel, drops the sender to end the input and joins the task. Where timing
 * matters, the provider's third call can be held until the test releases it. The last test calls
 * the progress function directly, without a worker.
 */
#include "transcription/live/worker.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <future>
#include <thread>

#include "audio/common/speaker_degraded.h"
#include "audio/session/cells.h"
#include "shell/headless/headless_shell.h"
#include "util/testing/log_capture.h"

namespace corvane::transcription {
namespace {

using namespace std::chrono_literals;
using audio::session::AudioChunk;
using audio::session::DeviceType;
using util::testing::LogCapture;

// A remote provider whose answers the test scripts; it records the sample count of every call.
class ScriptedProvider : public speech::batch::BatchTranscriptionProvider {
 public:
  // Receives the call number, counted from 1. It has to be set before a chunk can reach the
  // provider, since calling an empty std::function throws and the worker reads it without the
  // lock.
  std::function<speech::batch::TranscribeOutcome(std::size_t call)> answer;
  std::shared_future<void> hold_third;  // when valid, the third call waits for it
  // Guards the list below, which the worker fills while a test may be reading it. Both are mutable
  // because transcribe is const.
  mutable std::mutex mutex;
  mutable std::vector<std::size_t> samples_seen;

  std::string_view provider_name() const override { return "Scripted"; }
  speech::ProviderType provider_type() const override { return speech::ProviderType::RemoteBatch; }
  std::uint32_t preferred_sample_rate() const override { return 16000; }
  bool supports_diarization() const override { return false; }
  bool is_model_loaded() const override { return true; }
  std::optional<std::string> get_current_model() const override { return "scripted"; }
  shell::Task<speech::batch::TranscribeOutcome> transcribe(std::vector<float> samples,
                                                   std::optional<std::string>) const override {
    std::size_t call = 0;
    {
      std::lock_guard lock(mutex);
      samples_seen.push_back(samples.size());
      // Taken after the push, so the first call is number 1. The lock ends with this block, before
      // the coroutine can suspend and perhaps resume on another thread.
      call = samples_seen.size();
    }
    if (call == 3 && hold_third.valid()) {
      // The lambda owns its own copy of the shared future, so the wait does not depend on the
      // provider's member.
      auto gate = hold_third;
      auto wait = [gate] { gate.wait(); };
      // The wait blocks a thread, so it goes to the blocking pool and leaves the runtime free for
      // the other tasks.
      co_await shell::Runtime::current()->spawn_blocking(wait);
    }
    co_return answer(call);
  }
  shell::Task<void> record_accepted_transcription(std::string_view) const override { co_return; }
  shell::Task<void> record_accepted_language(std::optional<std::string>) const override { co_return; }
};

// Leaves the confidence unset, so a confidence seen in an event was supplied by the worker and not
// by the script.
speech::batch::TranscribeOutcome text(std::string t, std::optional<std::vector<speech::WordTiming>> words = std::nullopt) {
  return speech::TranscriptResult{.text = std::move(t), .words = std::move(words)};
}

// Start is in seconds and the length follows from samples and rate: 16000 samples at the default
// rate, or 48000 at 48 kHz, last one second.
AudioChunk chunk(std::uint64_t id, double start, std::size_t samples, std::uint32_t rate = 16000,
                 DeviceType device = DeviceType::Microphone) {
  AudioChunk c;
  c.data.assign(samples, 0.1f);
  c.timestamp = start;
  c.chunk_id = id;
  c.sample_rate = rate;
  c.device_type = device;
  // The label is worked out when the chunk is built, so a degraded flag has to be raised before
  // this call to affect it.
  c.device_label = map_device_type_to_speaker(device);
  return c;
}

// Each test gets its own shell, provider and cells, while the session state and hooks are shared
// by the process and are therefore reset in both the constructor and the destructor.
class LiveWorker : public ::testing::Test {
 protected:
  LiveWorker() {
    reset_transcription_session_state();
    LiveTranscriptionHooks hooks;
    hooks.select_engine = [this](shell::Shell&) -> shell::Task<util::Result<TranscriptionEngine>> {
      // Read when the task selects its engine, so a test sets the error text before it starts the
      // task.
      if (!setup_error_.empty()) co_return util::fail(setup_error_);
      co_return TranscriptionEngine::provider(provider_);
    };
    // The waits only yield: nothing here waits for real time.
    hooks.sleep = [](const shell::CancelToken& token, std::chrono::milliseconds) -> shell::Task<void> {
      // The token is checked on both sides of the yield, so a cancel that arrives while the task
      // is suspended also ends the wait.
      token.throw_if_cancelled();
      auto executor = co_await boost::asio::this_coro::executor;
      co_await boost::asio::post(executor, boost::asio::use_awaitable);
      token.throw_if_cancelled();
    };
    // Hands the worker this fixture's cells, which lets a test read the incomplete-chunk count and
    // the noted spans afterwards.
    hooks.cells = [this]() -> audio::session::Cells& { return cells_; };
    hooks.language = [] { return std::optional<std::string>("en"); };
    set_live_transcription_hooks(std::move(hooks));
  }
  ~LiveWorker() override {
    // The hooks captured this fixture and have to go before its members do.
    set_live_transcription_hooks({});
    reset_transcription_session_state();
  }

  // Runs one recording: every chunk sent, then the channel ended; waits for the task's end.
  shell::JoinOutcome record(std::vector<AudioChunk> chunks) {
    auto [sender, receiver] = audio::session::make_chunk_channel();
    auto task = start_transcription_task(*app_, std::move(receiver));
    for (auto& c : chunks) sender.send(std::move(c));
    // Dropping the last sender ends the input. Without it the worker would go on waiting for
    // chunks and the join below would not return.
    sender = {};
    return task.blocking_join();
  }
  std::vector<shell::RecordedEvent> events(std::string_view name) const {
    std::vector<shell::RecordedEvent> out;
    for (auto& e : app_->events()) {
      if (e.event == name) out.push_back(e);
    }
    return out;
  }
  // Bounded wait for something another thread does.
  template <class F>
  bool eventually(F done) {
    // At least 20 seconds in 1 ms steps, after which the caller's assertion fails instead of the
    // test hanging.
    for (int i = 0; i < 20000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  // Declared first so that it is destroyed last and still captures what the shell logs while it
  // shuts down.
  LogCapture logs_;
  std::unique_ptr<shell::HeadlessShell> app_ = shell::HeadlessShell::build({}).value();
  std::shared_ptr<ScriptedProvider> provider_ = std::make_shared<ScriptedProvider>();
  audio::session::Cells cells_;
  std::string setup_error_;
};

TEST_F(LiveWorker, UpdatesAreNumberedInOrderOnTheRecordingsTimeLine) {
  provider_->answer = [](std::size_t call) -> speech::batch::TranscribeOutcome {
    switch (call) {
      case 1: return text(" hello there ", std::vector<speech::WordTiming>{{"hello", 0.2004, 0.5, 0.9f}});
      case 2: return text("");
      case 3: return text("second sentence here");
      default: return text("third sentence here");
    }
  };
  // Five chunks lead to four calls. Chunk 0 gives "hello there", chunk 1 an empty text, chunk 2
  // has no samples and is dropped before the engine, and chunks 3 and 4 give the second and third
  // sentences. That makes 5 queued, 3 emitted and 2 dropped.
  ASSERT_TRUE(record({chunk(0, 12.3456, 16000), chunk(1, 14.0, 16000), chunk(2, 15.0, 0),
                      chunk(3, 16.0, 48000, 48000), chunk(4, 20.0, 16000)})
                  .completed());

  ASSERT_EQ(provider_->samples_seen.size(), 4u) << "the empty chunk never reaches the engine";
  // One second at 48 kHz should become about 16000 samples; the margin of 64 allows for a
  // resampler that does not hit the count exactly.
  EXPECT_NEAR(static_cast<double>(provider_->samples_seen[2]), 16000.0, 64.0) << "the 48 kHz chunk arrives at 16 kHz";
  auto updates = events("transcript-update");
  ASSERT_EQ(updates.size(), 3u);
  // Numbers run 0, 1, 2 without a gap, although two chunks were dropped between the first and
  // second update: a dropped chunk uses up no number.
  for (std::size_t i = 0; i < updates.size(); ++i) EXPECT_EQ(updates[i].payload["sequence_id"], i);
  const auto& first = updates[0].payload;
  EXPECT_EQ(first["text"], "hello there");
  EXPECT_EQ(first["speaker"], "mic");
  // The script gave no overall confidence, so 0.85 is the worker's own value; the word's 0.9 is
  // not used for it.
  EXPECT_FLOAT_EQ(first["confidence"].get<float>(), 0.85f);
  // Word times are moved from the chunk to the recording and rounded to milliseconds: 12.3456 +
  // 0.2004 = 12.546, and the end 12.3456 + 0.5 = 12.8456 becomes 12.846.
  EXPECT_DOUBLE_EQ(first["word_timestamps"][0]["startSec"].get<double>(), 12.546);
  EXPECT_DOUBLE_EQ(first["word_timestamps"][0]["endSec"].get<double>(), 12.846);
  EXPECT_DOUBLE_EQ(updates[1].payload["duration"].get<double>(), 1.0) << "48000 samples at 48 kHz";
  // The chunk starts at 16.0 and lasts 1.0 second. Taking its 48000 samples as 16 kHz audio would
  // give 19.0 instead.
  EXPECT_DOUBLE_EQ(updates[1].payload["audio_end_time"].get<double>(), 17.0);

  EXPECT_EQ(events("speech-detected").size(), 1u);
  EXPECT_EQ(events("transcription-progress").size(), 3u) << "only accepted chunks report progress here";
  EXPECT_EQ(logs_.count_containing("transcription accounting: queued=5 completed=5 emitted=3"), 1u);
  // The two drops land under different reasons: asr_empty for the engine's empty text,
  // audio_too_short for the chunk without samples. Together with the 3 emitted they account for
  // all 5 queued.
  EXPECT_EQ(logs_.count_containing("drop breakdown: asr_empty=1 low_conf=0 hallucination=0 duplicate=0 "
                                   "audio_too_short=1 model_unavailable=0 engine_error=0 emit_error=0"),
            1u);
  EXPECT_TRUE(cells_.take_dispatched_spans().empty()) << "the pipeline notes the spans as it sends the chunks";
  EXPECT_FALSE(TRANSCRIPTION_ACTIVE.load());
  EXPECT_EQ(get_transcription_chunks_completed(), 0u) << "the published counter is cleared at the end";

  // The next recording numbers from 0 again.
  reset_transcription_session_state();
  // Removes the first recording's three updates, so the count of 1 below belongs to the second
  // recording alone.
  app_->clear_events();
  ASSERT_TRUE(record({chunk(0, 0.0, 16000)}).completed());
  ASSERT_EQ(events("transcript-update").size(), 1u);
  EXPECT_EQ(events("transcript-update")[0].payload["sequence_id"], 0);
}

TEST_F(LiveWorker, ARecordingWithoutSpeechStillReportsItsEnd) {
  // No answer is scripted because the provider is never called; the channel ends before a chunk is
  // sent.
  ASSERT_TRUE(record({}).completed());
  auto complete = events("transcription-queue-complete");
  ASSERT_EQ(complete.size(), 1u);
  EXPECT_EQ(complete[0].payload.dump(),
            R"({"message":"0 chunks queued for processing - waiting for completion","total_chunks":0})");
  EXPECT_TRUE(events("speech-detected").empty());
  EXPECT_EQ(logs_.count_containing("transcription accounting: queued=0 completed=0 emitted=0"), 1u);
}

TEST_F(LiveWorker, DegradedChannelsAreAnnouncedOnceMicrophoneFirst) {
  // The system channel is raised first on purpose, so the microphone-first order checked below
  // cannot come from the order of raising.
  audio::common::raise_degraded(audio::common::SPK_DEGRADED, audio::common::SPK_DEGRADED_REASON,
                         audio::common::DEGRADED_REASON_CHANNEL_MODE_UNAVAILABLE);
  audio::common::raise_degraded(audio::common::MIC_DEGRADED, audio::common::MIC_DEGRADED_REASON,
                         audio::common::DEGRADED_REASON_AEC_REFERENCE_STARVED);
  // Confirms that neither device maps to a speaker any more. The chunks are built after this, so
  // their labels are empty as well.
  EXPECT_FALSE(map_device_type_to_speaker(DeviceType::Microphone).has_value());
  EXPECT_FALSE(map_device_type_to_speaker(DeviceType::System).has_value());
  provider_->answer = [](std::size_t call) { return text("words number " + std::to_string(call)); };
  ASSERT_TRUE(record({chunk(0, 0.0, 16000), chunk(1, 1.0, 16000, 16000, DeviceType::System)}).completed());
  auto notices = events("speaker-id-degraded");
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].payload["channel"], "mic");
  EXPECT_EQ(notices[0].payload["reason"], "aec_reference_starved");
  EXPECT_EQ(notices[1].payload["channel"], "system");
  EXPECT_EQ(notices[1].payload["reason"], "channel_mode_unavailable");
  for (const auto& update : events("transcript-update")) {
    // A speaker that is left out and one that is null are both accepted; what matters is that no
    // name is claimed on a degraded channel.
    auto speaker = update.payload.find("speaker");
    EXPECT_TRUE(speaker == update.payload.end() || speaker->is_null());
  }
}

TEST_F(LiveWorker, AnUnresponsiveServiceIsTriedBeforeStopAndSkippedAfterThreeTimeOuts) {
  provider_->answer = [](std::size_t) -> speech::batch::TranscribeOutcome {
    return std::unexpected(speech::TranscriptionError::timeout("request timed out"));
  };
  std::promise<void> release;
  // Set before the task starts, because the provider looks at it without a lock at the third call.
  provider_->hold_third = release.get_future().share();
  auto [sender, receiver] = audio::session::make_chunk_channel();
  auto task = start_transcription_task(*app_, std::move(receiver));
  // Seven chunks with ids 1 to 7, starting at seconds 0 to 6: three will time out and four will be
  // left for the drain.
  for (std::uint64_t id = 0; id < 7; ++id) sender.send(chunk(id + 1, static_cast<double>(id), 16000));
  sender = {};
  // The third call is held until the input has ended, so the drain rule applies from the fourth chunk on.
  ASSERT_TRUE(eventually([&] { return !events("transcription-queue-complete").empty(); }));
  // Released after the queue-complete event has been seen. An earlier release could let the fourth
  // chunk run while the input was still open, and it would then be tried instead of skipped.
  release.set_value();
  ASSERT_TRUE(task.blocking_join().completed());

  // Three calls for seven chunks: once the input has ended, three time-outs in a row are enough to
  // stop asking the service.
  EXPECT_EQ(provider_->samples_seen.size(), 3u);
  EXPECT_EQ(events("transcription-error").size(), 3u);
  EXPECT_EQ(events("transcription-warning").size(), 3u);
  EXPECT_EQ(events("transcription-warning")[0].payload, "Transcription engine failed: request timed out");
  EXPECT_EQ(events("transcription-progress").size(), 7u) << "each failure and each skip reports progress";
  // The decision is logged once, with the 4 chunks still to come, and the total skipped is logged
  // separately.
  EXPECT_EQ(logs_.count_containing("[TX_DRAIN] skip_unresponsive consecutive_timeouts=3 remaining=4"), 1u);
  EXPECT_EQ(logs_.count_containing("[TX_DRAIN] skipped_unresponsive=4"), 1u);
  EXPECT_EQ(cells_.incomplete_chunks(), 7u) << "three failures and four skips";
  // Skipped chunks are booked under the same reason as failed ones, 3 + 4 = 7, so the breakdown
  // still covers all the chunks.
  EXPECT_EQ(logs_.count_containing("engine_error=7"), 1u);
}

TEST_F(LiveWorker, SetUpFailureEmitsOneErrorAndLeavesTranscriptionInactive) {
  setup_error_ = "Parakeet engine not initialized. This should not happen after validation.";
  ASSERT_TRUE(record({chunk(0, 0.0, 16000)}).completed());
  auto errors = events("transcription-error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].payload.dump(),
            R"({"actionable":true,"error":"Parakeet engine not initialized. This should not happen after )"
            R"(validation.","userMessage":"Recording failed: Unable to initialize speech recognition. Please check )"
            R"(your model settings."})");
  // Of all events, just the error is emitted: no progress, warning or queue-complete event
  // follows, although a chunk had been sent.
  EXPECT_EQ(app_->events().size(), 1u);
  EXPECT_FALSE(TRANSCRIPTION_ACTIVE.load());
}

TEST_F(LiveWorker, TheStepBeforeTheWorkerEndsBeforeTheFirstChunkIsTranscribed) {
  // Atomic because the step and the provider run on runtime threads. Both lambdas hold references
  // to these locals, so the task is joined before the test returns.
  std::atomic<bool> reset_done = false;
  std::atomic<int> calls_before_reset = 0;
  provider_->answer = [&](std::size_t) {
    if (!reset_done.load()) ++calls_before_reset;
    return text("spoken words");
  };
  auto [sender, receiver] = audio::session::make_chunk_channel();
  // Sent before the task starts, so a worker that did not wait for the step would have a chunk to
  // transcribe at once.
  sender.send(chunk(0, 0.0, 16000));
  auto task = start_transcription_task(*app_, std::move(receiver), [&reset_done]() -> shell::Task<void> {
    // The 30 ms delay leaves time for a call made too early to be counted; with an instant step
    // the wrong order could go unnoticed.
    auto slow_reset = [] { std::this_thread::sleep_for(30ms); };
    co_await shell::Runtime::current()->spawn_blocking(slow_reset);
    reset_done.store(true);
  });
  sender = {};
  ASSERT_TRUE(task.blocking_join().completed());
  EXPECT_TRUE(reset_done.load());
  EXPECT_EQ(calls_before_reset.load(), 0);
  std::lock_guard lock(provider_->mutex);
  EXPECT_EQ(provider_->samples_seen.size(), 1u);
}

TEST_F(LiveWorker, CancellingTheStartTaskEndsTheWorkerWithoutAccounting) {
  provider_->answer = [](std::size_t) { return text("spoken words"); };
  std::promise<void> release;
  provider_->hold_third = release.get_future().share();
  auto [sender, receiver] = audio::session::make_chunk_channel();
  auto task = start_transcription_task(*app_, std::move(receiver));
  for (std::uint64_t id = 0; id < 4; ++id) sender.send(chunk(id, static_cast<double>(id), 16000));
  // Two finished chunks show that the worker is past its set-up and about to make the call that
  // will be held.
  ASSERT_TRUE(eventually([&] { return get_transcription_chunks_completed() == 2; }));
  // Cancel only once the third call is held inside the engine, so the cancellation meets a call in flight.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(provider_->mutex);
    return provider_->samples_seen.size() == 3;
  }));
  EXPECT_TRUE(TRANSCRIPTION_ACTIVE.load());
  // The sender is still alive here, so the task ends because of the cancel and not because its
  // input ran out.
  task.cancel();
  EXPECT_TRUE(task.blocking_join().cancelled());
  // Cancellation must also clear the published flag and counter, or the next recording would start
  // with values left from this one.
  EXPECT_FALSE(TRANSCRIPTION_ACTIVE.load());
  EXPECT_EQ(get_transcription_chunks_completed(), 0u);
  release.set_value();  // the held engine call returns; the worker stops at its next await
  // Gives the worker a moment to go on after the held call returns, so that an unwanted fourth
  // call would show up in the count.
  std::this_thread::sleep_for(5ms);
  std::lock_guard lock(provider_->mutex);
  EXPECT_EQ(provider_->samples_seen.size(), 3u) << "the fourth chunk is never transcribed";
  // A cancelled recording has chunks left over by design, so neither the closing account nor a
  // chunk-loss event is expected.
  EXPECT_EQ(logs_.count_containing("transcription accounting"), 0u);
  EXPECT_TRUE(events("transcript-chunk-loss-detected").empty());
}

TEST_F(LiveWorker, AWorkerEndedByCancellationIsLoggedAsCancelledNotAsAPanic) {
  // The cancellation is thrown from inside the engine call, with no cancel from the test, so the
  // worker has to recognise it by its type.
  provider_->answer = [](std::size_t) -> speech::batch::TranscribeOutcome { throw shell::TaskCancelled{}; };
  record({chunk(0, 0.0, 16000)});
  EXPECT_EQ(logs_.count_containing("Worker 0 cancelled"), 1u);
  EXPECT_EQ(logs_.count_containing("panicked"), 0u);
}

TEST(LiveProgress, PercentageIsCutTowardsZeroAndFullWithNothingQueued) {
  auto app = shell::HeadlessShell::build({}).value();
  std::atomic<std::uint64_t> completed = 0, queued = 3;
  // The function counts the chunk itself before reporting: 0 becomes 1, and 1 of 3 is 33.3
  // percent, cut to 33.
  complete_chunk_and_report_progress(*app, 0, completed, queued, false);
  completed = 2;
  // Starts from 2, so the call makes it 3 of 3 and reports 100.
  complete_chunk_and_report_progress(*app, 0, completed, queued, true);
  std::atomic<std::uint64_t> none = 0, zero = 0;
  // One completed with none queued must give 100 and not divide by zero.
  complete_chunk_and_report_progress(*app, 0, none, zero, false);
  auto events = app->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].payload.dump(),
            R"j({"chunks_completed":1,"chunks_queued":3,"message":"Worker 0 processing... (1/3)",)j"
            R"j("progress_percentage":33,"worker_id":0})j");
  EXPECT_EQ(events[1].payload["progress_percentage"], 100);
  EXPECT_EQ(events[2].payload["progress_percentage"], 100);
  // The counter is passed by reference and raised in place, from the 2 set above to 3.
  EXPECT_EQ(completed.load(), 3u);
}

}  // namespace
}  // namespace corvane::transcription
