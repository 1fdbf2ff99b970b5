/*
 * Exercises the parallel transcription of audio chunks, the resource monitor that limits it and
 * the commands that expose it. Faked machine figures feed the monitor, a faked clock lets a test
 * step the monitoring loop with ticks, and faked engines write their calls to one shared log. The
 * fixture wires these into a processor; a test starts a run, steers it through the figures, ticks
 * or gate, and waits for the workers to end before it reads results. One test uses real engines on
 * a small generated model instead.
 */
#include "whisper_engine/parallel_processor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "shell/headless/headless_shell.h"
#include "util/testing/answer_schema.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"
#include "whisper_engine/parallel_commands.h"
#include "whisper_engine/tests/engine_test_support.h"

namespace corvane::whisper_engine::parallel_processor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using system_monitor::ResourceStatus;
using system_monitor::SystemFigures;
using system_monitor::SystemInfoReader;
using testing::run;
using util::testing::LogCapture;

constexpr std::uint64_t MIB = 1048576;

// Figures the test sets; every refresh keeps them.
struct Figures {
  // The test thread sets figures while runtime threads may be reading them.
  std::mutex mutex;
  SystemFigures figures;
  void set(std::uint64_t total_mb, std::uint64_t available_mb, std::vector<float> cpus) {
    std::lock_guard lock(mutex);
    // Stored as used memory: set(1000, 300, ...) gives 700 MiB used, which reads as 70 %. The
    // available amount must not exceed the total, since the unsigned subtraction would wrap.
    figures = {total_mb * MIB, (total_mb - available_mb) * MIB, std::move(cpus)};
  }
};

// Shares the figures with the test, which can go on changing them after the monitor has taken
// ownership of the reader.
class FakeReader final : public SystemInfoReader {
 public:
  explicit FakeReader(std::shared_ptr<Figures> f) : f_(std::move(f)) {}
  void refresh_all() override {}
  void refresh_cpu() override {}
  SystemFigures figures() const override {
    std::lock_guard lock(f_->mutex);
    return f_->figures;
  }

 private:
  std::shared_ptr<Figures> f_;
};

// A clock the sleeps move. Sleeps of a second or more (the monitoring loop's) wait for a tick from the test;
// the 120 s limit never passes; short waits pass at once.
struct FakeTime {
  std::atomic<std::int64_t> now_ms{0};
  // Counts the long sleeps entered. A rise tells the test that a monitoring loop has finished a
  // pass and is waiting again.
  std::atomic<int> long_sleeps{0};
  std::shared_ptr<shell::Channel<int>> ticks = std::make_shared<shell::Channel<int>>();

  // The functions hold a plain pointer to this object, so it has to outlive every sleep and clock
  // reading made through them. The sleep is also a coroutine that reads its capture after
  // suspending, so the Timing it was called through must stay alive as well.
  Timing timing() {
    Timing t;
    t.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms.load())); };
    t.sleep = [this](std::chrono::steady_clock::duration d) -> shell::Task<void> {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
      if (d == 120s) {
        co_await shell::sleep_for(d);  // a real timer: dropped with the runtime
      } else if (d >= 1s) {
        // Counted before the wait: counted after it, the rise would show a wake and not a loop at
        // rest.
        long_sleeps.fetch_add(1);
        co_await ticks->receive();
      } else {
        // A short real sleep, so that polling code gives up its thread instead of spinning.
        co_await shell::sleep_for(1ms);
      }
      // Moves the clock by the requested time, not by the real one. Long sleeps add one
      // millisecond: after 5 s the clock is 5001 ms further on, past the interval and not just at
      // it.
      now_ms.fetch_add(ms + (d >= 1s ? 1 : 0));
    };
    return t;
  }
};

// An engine that names a chunk by its first sample, records the calls and can fail or wait for a gate.
struct EngineLog {
  std::mutex mutex;
  // First sample of each call in the order the calls arrive, or -1 for a call without samples.
  std::vector<int> calls;
  // Numbers the engines across runs; the number ends up in each transcription's text.
  std::atomic<int> created{0};
  // A plain flag read by workers, so a test sets it while no worker is running.
  bool fail = false;
  bool fail_load = false;
  std::shared_ptr<shell::Channel<int>> gate;  // set: every call waits for a value
};

class FakeEngine final : public WorkerEngine {
 public:
  FakeEngine(std::shared_ptr<EngineLog> log, int generation) : log_(std::move(log)), generation_(generation) {}
  // Fails like a model that cannot be loaded, without affecting the creation of the engine.
  shell::Task<util::Status> load_model(std::string) override {
    if (log_->fail_load) co_return util::fail("Model x not found");
    co_return util::ok();
  }
  shell::Task<util::Result<WhisperTranscription>> transcribe_audio(std::vector<float> samples,
                                                                  std::optional<std::string>,
                                                                  std::function<void()> started) override {
    started();
    {
      // The inner block releases the lock before the first co_await. A coroutine may resume on
      // another thread, and a mutex has to be unlocked by the thread that locked it.
      std::lock_guard lock(log_->mutex);
      log_->calls.push_back(samples.empty() ? -1 : static_cast<int>(samples[0]));
    }
    // Comes after the call is recorded, so a test can see which chunks are in hand while they are
    // held here.
    if (log_->gate) co_await log_->gate->receive();
    if (log_->fail) co_return util::fail("boom");
    // The leading space is expected back unchanged by the tests, and the number tells which engine
    // answered.
    co_return WhisperTranscription{" text " + std::to_string(generation_), "en", std::nullopt, 0, false};
  }
  shell::Task<void> record_accepted(std::string, std::optional<std::string>) override { co_return; }

 private:
  std::shared_ptr<EngineLog> log_;
  int generation_;
};

// Fills the samples with the id, which is how the engine log identifies the chunk. 16 samples at
// 16000 Hz last 1 ms, matching the duration.
AudioChunk chunk(std::uint32_t id) { return AudioChunk{id, std::vector<float>(16, static_cast<float>(id)), 16000, id * 1000.0, 1.0}; }

std::vector<AudioChunk> chunks(std::uint32_t n) {
  std::vector<AudioChunk> out;
  for (std::uint32_t i = 0; i < n; ++i) out.push_back(chunk(i));
  return out;
}

// Polls every 5 ms for at least `limit`; fakes answer in milliseconds, real inference on a loaded machine in
// seconds.
template <class P>
void wait_until(P done, std::chrono::milliseconds limit = 10s) {
  // The limit adds up the sleeps: the default allows 10 s / 5 ms = 2000 polls. The condition is
  // asked once more afterwards. A failed assertion leaves this helper and not the calling test.
  for (auto waited = 0ms; waited < limit && !done(); waited += 5ms) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(done());
}

class Processor : public ::testing::Test {
 protected:
  // Half the memory in use and 10 % load on eight cores, well under the limits of 70 % and 80 %,
  // so a run may start unless a test changes the figures.
  Processor() { figures_->set(16384, 8192, std::vector<float>(8, 10.0f)); }
  // Monitoring loops still asleep wake and end: their processors are gone.
  ~Processor() override {
    // Closing the channel releases the loops waiting for a tick. This must happen in the
    // destructor body: time_ is destroyed before runtime_, and the sleeps still use its address.
    time_.ticks->close();
    std::this_thread::sleep_for(20ms);
  }

  // Each call gives a new monitor, yet they all read the same figures and clock.
  std::shared_ptr<SystemMonitor> monitor() {
    return std::make_shared<SystemMonitor>(std::make_unique<FakeReader>(figures_), time_.timing());
  }
  ProcessorHooks hooks() {
    ProcessorHooks h;
    auto log = log_;
    h.factory.create = [log]() -> util::Result<std::shared_ptr<WorkerEngine>> {
      // fetch_add returns the old value, so the first engine is number 0.
      return std::shared_ptr<WorkerEngine>(std::make_shared<FakeEngine>(log, log->created.fetch_add(1)));
    };
    h.factory.model_file_mib = [](std::string name) -> shell::Task<std::optional<std::uint64_t>> {
      // The one name without a file; other names report 100 MiB.
      if (name == "absent") co_return std::nullopt;
      co_return 100;
    };
    h.timing = time_.timing();
    h.language = [] { return std::optional<std::string>("en"); };
    return h;
  }
  // Takes the value without checking the result, so the configuration passed in must be one that
  // create accepts. The first figure is the number of workers and the last the number of retries.
  std::shared_ptr<ParallelProcessor> make(ParallelProcessorConfig config = {}) {
    return *ParallelProcessor::create(runtime_, config, monitor(), hooks());
  }
  ProcessingStatus status(ParallelProcessor& p) { return run(runtime_, p.get_processing_status()); }
  // Once no worker is live, no engine call is in progress, so a test can read the log and change
  // its flags.
  void drained(ParallelProcessor& p, std::chrono::milliseconds limit = 10s) {
    wait_until([&] { return p.live_workers() == 0; }, limit);
  }
  template <class P>
  void tick_until(P done) {
    // Sends a tick per round because a single one may wake a different loop. 500 rounds of 20 ms
    // give about 10 s.
    for (int i = 0; i < 500 && !done(); ++i) {
      time_.ticks->send(1);
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(done());
  }
  void tick_and_wait() {
    // Read before the tick is sent. Read afterwards, it might already include the new sleep, and
    // the wait would run to its limit. The method relies on one live loop.
    const int before = time_.long_sleeps.load();
    time_.ticks->send(1);
    wait_until([&] { return time_.long_sleeps.load() > before; });
  }

  // First member, so it is destroyed last, after the objects its threads work with.
  shell::Runtime runtime_{2, 2};
  std::shared_ptr<Figures> figures_ = std::make_shared<Figures>();
  FakeTime time_;
  std::shared_ptr<EngineLog> log_ = std::make_shared<EngineLog>();
};

TEST(SystemMonitor, LimitsAndWorkerCounts) {
  shell::Runtime runtime{1, 1};
  auto figures = std::make_shared<Figures>();
  SystemMonitor monitor(std::make_unique<FakeReader>(figures));
  auto check = [&] { return *run(runtime, monitor.check_resource_constraints()); };

  // Exactly at both limits, 70 % memory and 80 % CPU, which still passes: a limit has to be
  // exceeded.
  figures->set(1000, 300, {80.0f, 80.0f});
  auto reading = *run(runtime, monitor.get_current_resources());
  EXPECT_FLOAT_EQ(reading.memory_used_percent, 70.0f);
  EXPECT_EQ(reading.available_memory_mb, 300u);
  EXPECT_FALSE(reading.cpu_temperature_celsius);
  EXPECT_TRUE(check().can_proceed);

  // The CPU figure is the mean over the cores, (90 + 95) / 2 = 92.5.
  figures->set(1000, 100, {90.0f, 95.0f});
  ResourceStatus over = check();
  EXPECT_FALSE(over.can_proceed);
  // No temperature is known here, and an unknown one counts as fine.
  EXPECT_TRUE(over.temperature_ok);
  EXPECT_EQ(over.warnings, (std::vector<std::string>{"Memory usage too high: 90.0% > 70.0%",
                                                       "CPU usage too high: 92.5% > 80.0%"}));
  // The first warning, without its figures.
  EXPECT_EQ(over.get_primary_constraint(), "Memory usage too high");
  EXPECT_EQ(system_monitor::to_json(over).dump(),
            R"({"can_proceed":false,"cpu_ok":false,"memory_ok":false,"temperature_ok":true,"warnings":["Memory usage too high: 90.0% > 70.0%","CPU usage too high: 92.5% > 80.0%"]})");
  EXPECT_ANSWER_MATCHES_SCHEMA("check_resource_constraints", system_monitor::to_json(over));

  struct Case {
    std::uint64_t available;
    std::size_t cores;
    std::size_t workers;
  };
  // With eight cores the memory decides: 4096 MB give four workers, and 600 MB still give one and
  // not zero. Memory use is above 70 % in all three cases, so the count does not depend on the
  // constraint check.
  for (const Case& c : {Case{600, 8, 1}, Case{4096, 8, 4}, Case{2048, 2, 2}}) {
    figures->set(20000, c.available, std::vector<float>(c.cores, 1.0f));
    EXPECT_EQ(*run(runtime, monitor.calculate_safe_worker_count()), c.workers) << c.available << " " << c.cores;
  }

  // Without any memory total no percentage can be formed, so the check returns an error and not a
  // reading.
  figures->set(0, 0, {});
  EXPECT_FALSE(run(runtime, monitor.check_resource_constraints()));
}

TEST(SystemMonitor, LinuxReaderReadsMemoryAndEveryProcessor) {
  auto reader = system_monitor::make_proc_reader();
  reader->refresh_all();
  reader->refresh_cpu();
  const auto figures = reader->figures();
  EXPECT_GT(figures.total_memory_bytes, 0u);
  EXPECT_LE(figures.used_memory_bytes, figures.total_memory_bytes);
  std::ifstream stat("/proc/stat");
  std::size_t cpus = 0;
  for (std::string line; std::getline(stat, line);) {
    // Counts cpu0, cpu1 and so on, and leaves out the summary line, where a space follows "cpu".
    // The length test must come before the index.
    if (line.size() > 3 && line.starts_with("cpu") && std::isdigit(static_cast<unsigned char>(line[3]))) ++cpus;
  }
  EXPECT_EQ(figures.cpu_usage_percent.size(), cpus);
  for (float u : figures.cpu_usage_percent) EXPECT_TRUE(u >= 0.0f && u <= 100.0f) << u;
}

TEST_F(Processor, OneWorkerTakesChunksFromTheEndAndRetriesUpToTheLimit) {
  // One worker makes the order of calls certain; the final 3 allows three retries.
  auto p = make({1, 512, 10000, 3});
  ASSERT_TRUE(run(runtime_, p->start_processing(chunks(3), "tiny")));
  drained(*p);
  EXPECT_EQ(log_->calls, (std::vector<int>{2, 1, 0}));
  auto s = status(*p);
  EXPECT_EQ(s.completed_chunks, 3u);
  EXPECT_EQ(s.total_chunks, 3u);
  EXPECT_EQ(run(runtime_, p->completed()).at(1).text, " text 0");

  log_->calls.clear();
  log_->fail = true;
  ASSERT_TRUE(run(runtime_, p->start_processing({chunk(7)}, "tiny")));
  drained(*p);
  // One first attempt and three retries make four calls. retry_count below counts the retries,
  // hence 3.
  EXPECT_EQ(log_->calls, (std::vector<int>{7, 7, 7, 7}));
  auto failed = run(runtime_, p->failed());
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed.at(7).retry_count, 3u);
  EXPECT_EQ(failed.at(7).error, "Transcription failed for chunk 7: boom");
}

TEST_F(Processor, AModelWithoutAFileIsRefusedAndAChunkWithoutAudioNeverReachesTheEngine) {
  // No retries, so a chunk that fails goes straight to the failed ones.
  auto p = make({1, 512, 10000, 0});
  auto refused = run(runtime_, p->start_processing(chunks(2), "absent"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Model not found: absent");
  // The missing file is noticed before any engine is created.
  EXPECT_EQ(log_->created.load(), 0);

  AudioChunk empty = chunk(3);
  empty.data.clear();
  AudioChunk not_finite = chunk(4);
  // The error names the position of the bad sample, counted from zero.
  not_finite.data[2] = std::numeric_limits<float>::infinity();
  ASSERT_TRUE(run(runtime_, p->start_processing({chunk(1), empty, not_finite}, "tiny")));
  drained(*p);
  // The two unusable chunks are rejected before the engine, and the good one is transcribed all
  // the same.
  EXPECT_EQ(log_->calls, (std::vector<int>{1}));
  auto failed = run(runtime_, p->failed());
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed.at(3).error, "Transcription failed for chunk 3: No audio samples to transcribe");
  EXPECT_EQ(failed.at(4).error, "Transcription failed for chunk 4: Audio sample 2 is not a finite number");
  EXPECT_EQ(status(*p).completed_chunks, 1u);
}

TEST_F(Processor, AModelThatDoesNotLoadLeavesEveryChunkPending) {
  log_->fail_load = true;
  auto p = make();
  // Starting succeeds because the load failure shows up inside the workers. They end without
  // taking a chunk, so nothing is counted as failed and the three chunks stay pending.
  ASSERT_TRUE(run(runtime_, p->start_processing(chunks(3), "tiny")));
  drained(*p);
  auto s = status(*p);
  EXPECT_EQ(s.pending_chunks, 3u);
  EXPECT_EQ(s.processing_chunks, 0u);
}

TEST_F(Processor, AStopWhilePausedLetsEachWorkerTakeOneMoreChunk) {
  log_->gate = std::make_shared<shell::Channel<int>>();
  auto p = make({2, 512, 10000, 3});
  ASSERT_TRUE(run(runtime_, p->start_processing(chunks(10), "tiny")));
  // Both workers now hold a chunk at the gate, so the pause below falls in the middle of their
  // work.
  wait_until([&] { return log_->calls.size() == 2; });
  run(runtime_, p->pause());
  // One value for each held call: both chunks are completed, and the workers meet the pause before
  // taking the next.
  for (int i = 0; i < 2; ++i) log_->gate->send(1);
  wait_until([&] { return status(*p).completed_chunks == 2; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(log_->calls.size(), 2u);  // both wait while paused
  // Started without waiting, because stopping waits for workers that are held at the gate until
  // this thread sends the values further down.
  auto stopping = boost::asio::co_spawn(runtime_.executor(), p->stop_processing(), boost::asio::use_future);
  wait_until([&] { return log_->calls.size() == 4; });
  for (int i = 0; i < 2; ++i) log_->gate->send(1);
  stopping.get();
  // Holds as soon as the stop has returned; no further waiting is needed.
  EXPECT_EQ(p->live_workers(), 0u);
  EXPECT_EQ(log_->calls.size(), 4u);
  auto s = status(*p);
  EXPECT_EQ(s.completed_chunks, 4u);
  // Ten chunks less the two finished before the stop and the two taken after it. Stopping does not
  // clear the pause.
  EXPECT_EQ(s.pending_chunks, 6u);
  EXPECT_TRUE(s.is_paused && s.is_stopped);
}

TEST_F(Processor, TheLoopPausesAtTheThirdOverloadedCheckAndResumesOnlyItsOwnPause) {
  auto p = make();
  // An empty list is enough here: the monitoring loop runs without work for the workers.
  ASSERT_TRUE(run(runtime_, p->start_processing({}, "tiny")));
  // Waits for the loop to reach its first sleep, so that each overloaded check below belongs to
  // one tick.
  wait_until([&] { return time_.long_sleeps.load() == 1; });
  figures_->set(16384, 1000, std::vector<float>(8, 10.0f));  // 94 % memory
  tick_and_wait();
  EXPECT_FALSE(status(*p).is_paused);
  tick_and_wait();
  EXPECT_FALSE(status(*p).is_paused);
  tick_and_wait();
  EXPECT_TRUE(status(*p).is_paused);

  // A single good check is enough to lift a pause that the loop set itself.
  figures_->set(16384, 8192, std::vector<float>(8, 10.0f));
  tick_and_wait();
  EXPECT_FALSE(status(*p).is_paused);

  // This pause comes from outside, and good figures do not make the loop lift it.
  run(runtime_, p->pause());
  tick_and_wait();
  EXPECT_TRUE(status(*p).is_paused);
  run(runtime_, p->stop_processing());
  // The loop notices the stop when it wakes, so it needs a tick to end.
  tick_until([&] { return p->live_monitoring_loops() == 0; });
}

TEST_F(Processor, ASecondStartEndsTheFirstRunAndItsLoop) {
  log_->gate = std::make_shared<shell::Channel<int>>();
  auto p = make({2, 512, 10000, 0});
  ASSERT_TRUE(run(runtime_, p->start_processing(chunks(4), "tiny")));
  wait_until([&] { return log_->calls.size() == 2; });
  // The second start waits for the old workers, which are held at the gate, so it has to run
  // beside this thread.
  auto second = boost::asio::co_spawn(runtime_.executor(), p->start_processing({chunk(10), chunk(11)}, "tiny"),
                                      boost::asio::use_future);
  // The old run must have its stop before the gate opens; otherwise its workers could go on to the
  // two chunks still queued.
  wait_until([&] { return status(*p).is_stopped; });
  // From here every call passes: the two chunks in hand end, each old worker stops, and the new run's workers
  // take the new chunks, in whatever order the machine schedules them.
  log_->gate->close();
  ASSERT_TRUE(second.get());
  drained(*p);
  // The old run's loop ends at its next wake; a tick may wake either loop first, so tick until it has.
  tick_until([&] { return p->live_monitoring_loops() == 1; });
  auto done = run(runtime_, p->completed());
  ASSERT_TRUE(done.contains(10) && done.contains(11));
  EXPECT_EQ(done.size(), 2u);  // the old chunks left the queue with their run
  // Numbers 0 and 1 belong to the first run's two engines, so a different text shows that the new
  // run works with engines of its own.
  EXPECT_NE(done.at(10).text, " text 0");
  EXPECT_NE(done.at(10).text, " text 1");
  run(runtime_, p->stop_processing());
  tick_until([&] { return p->live_monitoring_loops() == 0; });
}

TEST_F(Processor, RealEnginesTranscribeEveryChunkAndTheModelSizeCapsTheWorkers) {
  util::testing::TempDir tmp("cz-parallel");
  fs::create_directories(tmp.path() / "custom");
  fs::copy_file(testing::generated_model("micro", true), tmp.path() / "custom" / "micro.bin");
  testing::write_sparse(tmp.path() / "custom" / "big.bin", 3000 * MIB, "lmgg");
  EngineOptions options;
  // A fixed profile keeps the engines' choices independent of the machine that runs the test.
  HardwareProfile profile;
  profile.cpu_cores = 2;
  profile.performance_tier = PerformanceTier::Low;
  options.profile = profile;
  auto h = hooks();
  h.factory = whisper_worker_factory(runtime_, tmp.path(), options);
  // The processor sleeps in real time here, while the monitor still reads faked figures.
  h.timing = system_monitor::Timing::real();
  auto p = *ParallelProcessor::create(runtime_, {2, 512, 600000, 0}, monitor(), h);

  std::vector<AudioChunk> audio;
  for (std::uint32_t i = 0; i < 3; ++i) audio.push_back({i, std::vector<float>(16000, 0.0f), 16000, i * 1000.0, 1000.0});
  ASSERT_TRUE(run(runtime_, p->start_processing(audio, "custom:micro.bin")));
  // Real inference needs more than the usual 10 s.
  drained(*p, 120s);
  auto s = status(*p);
  EXPECT_EQ(s.completed_chunks, 3u) << s.failed_chunks << " failed";

  LogCapture logs;
  figures_->set(8192, 4096, std::vector<float>(8, 10.0f));  // 4,096 MB available: 4 by the monitor
  ASSERT_TRUE(run(runtime_, p->start_processing({}, "custom:big.bin")));
  // Two workers are configured and the monitor allows four, but two copies of a 3000 MiB model
  // would need about 6000 MB of the 4096 available, so one is left.
  EXPECT_EQ(logs.count_containing("Parallel processing started with 1 workers"), 1u);
  for (const char* missing : {"custom:absent.bin", "tiny"}) {  // "tiny" is catalogued but not downloaded
    auto refused = run(runtime_, p->start_processing(audio, missing));
    ASSERT_FALSE(refused) << missing;
    EXPECT_EQ(refused.error(), std::string("Model not found: ") + missing);
  }
  run(runtime_, p->stop_processing());
}

// ---------------------------------------------------------------------------------------------------------------
// Commands
// ---------------------------------------------------------------------------------------------------------------

class Commands : public Processor {
 protected:
  // Sends commands through the same dispatcher and managed state a shell uses, with the fixture's
  // fakes behind them. The hook function captures this fixture; app_ belongs to the derived class
  // and is destroyed before the fakes it uses.
  Commands() {
    auto table = std::make_shared<shell::CommandTable>();
    for (auto& entry : parallel_commands::parallel_commands()) EXPECT_TRUE(table->add(std::move(entry)));
    shell::ShellHooks h;
    h.invoke_handler = shell::Dispatcher(table).handler();
    app_ = shell::HeadlessShell::build(std::move(h)).value();
    auto state = std::make_shared<parallel_commands::ParallelProcessorState>(monitor());
    state->make_hooks = [this](shell::Runtime&) { return hooks(); };
    app_->state().manage(state);
  }
  std::unique_ptr<shell::HeadlessShell> app_;
};

TEST_F(Commands, RefuseBeforeInitialisationAndCutAudio) {
  for (const char* name : {"get_parallel_processing_status", "stop_parallel_processing", "pause_parallel_processing",
                           "resume_parallel_processing"}) {
    auto got = app_->invoke(name);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error(), "Parallel processor not initialized") << name;
  }
  // The list is empty as well, but the missing processor is reported first.
  auto start = app_->invoke("start_parallel_processing", {{"audioChunks", util::OrderedJson::array()}, {"modelName", "x"}});
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error(), "Parallel processor not initialized");

  // At 16000 Hz a 1000 ms chunk holds 16000 samples, so 40000 samples give two full chunks and a
  // rest of 8000, which lasts 500 ms and starts at 2000 ms.
  auto cut = app_->invoke("prepare_audio_chunks",
                          {{"audioData", std::vector<float>(40000, 0.0f)}, {"sampleRate", 16000}, {"chunkDurationMs", 1000}});
  ASSERT_TRUE(cut) << cut.error().dump();
  ASSERT_EQ(cut->size(), 3u);
  const std::vector<std::size_t> sizes{16000, 16000, 8000};
  const std::vector<double> starts{0, 1000, 2000}, durations{1000, 1000, 500};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*cut)[i]["data"].size(), sizes[i]);
    EXPECT_EQ((*cut)[i]["start_time_ms"].get<double>(), starts[i]);
    EXPECT_EQ((*cut)[i]["duration_ms"].get<double>(), durations[i]);
  }
  EXPECT_EQ((*cut)[0].begin().key(), "id");
  // Without a chunk duration the first chunk covers the whole input: 48000 / 16000 = 3 s.
  auto whole = app_->invoke("prepare_audio_chunks", {{"audioData", std::vector<float>(48000, 0.0f)}, {"sampleRate", 16000}});
  ASSERT_TRUE(whole);
  EXPECT_EQ((*whole)[0]["duration_ms"].get<double>(), 3000.0);
  // A rate of zero gives zero samples per chunk, and cutting could never move forward, so it is
  // refused.
  auto zero = app_->invoke("prepare_audio_chunks", {{"audioData", std::vector<float>(10, 0.0f)}, {"sampleRate", 0}});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), "Chunk duration and sample rate must give at least one sample per chunk");
  // A count that no size holds is refused before it is converted; a huge one that fits gives the audio whole.
  auto vast = app_->invoke("prepare_audio_chunks",
                           {{"audioData", std::vector<float>(10, 0.0f)}, {"sampleRate", 16000}, {"chunkDurationMs", 1e30}});
  ASSERT_FALSE(vast);
  EXPECT_EQ(vast.error(), "Chunk duration and sample rate give more samples per chunk than can be held");
  // 1e15 ms at 16000 Hz are 1.6e16 samples, which a 64-bit size can hold; 1e30 ms would be 1.6e31,
  // which it cannot.
  auto large = app_->invoke("prepare_audio_chunks",
                            {{"audioData", std::vector<float>(10, 0.0f)}, {"sampleRate", 16000}, {"chunkDurationMs", 1e15}});
  ASSERT_TRUE(large) << large.error().dump();
  EXPECT_EQ(large->size(), 1u);
}

TEST_F(Commands, InitialiseStartAndRefuse) {
  // Ten workers are asked for, but the monitor's count for 8192 MB and eight cores is four, and
  // the smaller number wins.
  auto init = app_->invoke("initialize_parallel_processor", {{"maxWorkers", 10}});
  ASSERT_TRUE(init) << init.error().dump();
  EXPECT_EQ(*init, "Parallel processor initialized with 4 workers, 512MB memory per worker");
  EXPECT_ANSWER_MATCHES_SCHEMA("initialize_parallel_processor", *init);

  // The command refuses an empty list, although the processor itself accepts one.
  auto no_chunks = app_->invoke("start_parallel_processing",
                                {{"audioChunks", util::OrderedJson::array()}, {"modelName", "tiny"}});
  ASSERT_FALSE(no_chunks);
  EXPECT_EQ(no_chunks.error(), "Failed to start parallel processing: no audio chunks given");
  util::OrderedJson one = util::OrderedJson::array();
  one.push_back(to_json(chunk(0)));
  auto no_model = app_->invoke("start_parallel_processing", {{"audioChunks", one}, {"modelName", "absent"}});
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error(), "Failed to start parallel processing: Model not found: absent");

  // A chunk without one of its fields stops the command while parsing, before the model is looked
  // at.
  auto missing = util::OrderedJson::parse(R"([{"id":0,"data":[],"sample_rate":16000,"start_time_ms":0}])");
  auto bad = app_->invoke("start_parallel_processing", {{"audioChunks", missing}, {"modelName", "tiny"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "Failed to parse audio chunks: missing field `duration_ms`");

  // Zero is kept as given. With no workers nothing is taken from the queue, so the exact status
  // text below, with two pending chunks, does not depend on timing.
  auto none = app_->invoke("initialize_parallel_processor", {{"maxWorkers", 0}});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "Parallel processor initialized with 0 workers, 512MB memory per worker");
  util::OrderedJson list = util::OrderedJson::array();
  list.push_back(to_json(chunk(0)));
  list.push_back(to_json(chunk(1)));
  auto started = app_->invoke("start_parallel_processing", {{"audioChunks", list}, {"modelName", "tiny"}});
  ASSERT_TRUE(started) << started.error().dump();
  EXPECT_EQ(*started, "Started parallel processing of 2 chunks with model tiny");
  auto s = app_->invoke("get_parallel_processing_status");
  ASSERT_TRUE(s);
  EXPECT_ANSWER_MATCHES_SCHEMA("get_parallel_processing_status", *s);
  EXPECT_EQ(s->dump(),
            R"({"total_chunks":2,"pending_chunks":2,"processing_chunks":0,"completed_chunks":0,"failed_chunks":0,"retry_queue_size":0,"is_paused":false,"is_stopped":false})");

  // About 94 % memory in use: a start is refused at once, with the primary constraint as the
  // reason.
  figures_->set(16384, 1000, std::vector<float>(8, 10.0f));
  auto refused = app_->invoke("start_parallel_processing", {{"audioChunks", list}, {"modelName", "tiny"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to start parallel processing: Cannot start processing: Memory usage too high");

  auto report = app_->invoke("test_parallel_processing_setup");
  ASSERT_TRUE(report);
  EXPECT_NE(report->get<std::string>().find("⚠️ Resource constraints: Memory usage too high\n"), std::string::npos);
  EXPECT_ANSWER_MATCHES_SCHEMA("test_parallel_processing_setup", *report);
  auto stopped = app_->invoke("stop_parallel_processing");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, "Processing stopped");
  EXPECT_ANSWER_MATCHES_SCHEMA("stop_parallel_processing", *stopped);
  // Lets the stopped run's monitoring loop wake and end.
  time_.ticks->send(1);
}

TEST_F(Commands, ResourcesWorkersAndControlsAnswerInThePagesShapes) {
  const auto resources = app_->invoke("get_system_resources");
  ASSERT_TRUE(resources) << resources.error().dump();
  // The number of cores is the length of the faked CPU list.
  EXPECT_EQ((*resources)["cpu_cores"], 8);
  EXPECT_ANSWER_MATCHES_SCHEMA("get_system_resources", *resources);
  const auto workers = app_->invoke("calculate_optimal_workers");
  ASSERT_TRUE(workers) << workers.error().dump();
  EXPECT_EQ(*workers, 4);
  EXPECT_ANSWER_MATCHES_SCHEMA("calculate_optimal_workers", *workers);

  // The arguments are optional, and pausing and resuming need an initialised processor but no
  // started run.
  ASSERT_TRUE(app_->invoke("initialize_parallel_processor"));
  for (const auto& [command, said] : {std::pair{"pause_parallel_processing", "Processing paused"},
                                      std::pair{"resume_parallel_processing", "Processing resumed"}}) {
    const auto answer = app_->invoke(command);
    ASSERT_TRUE(answer) << command << ": " << answer.error().dump();
    EXPECT_EQ(*answer, said);
    EXPECT_ANSWER_MATCHES_SCHEMA(command, *answer);
  }
}

}  // namespace
}  // namespace corvane::whisper_engine::parallel_processor
