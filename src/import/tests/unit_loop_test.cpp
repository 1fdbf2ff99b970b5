#include "import/unit_loop.h"

#include <gtest/gtest.h>

#include "import/tests/import_test_support.h"
#include "transcription/providers/openai_compatible.h"
#include "util/testing/http_stub.h"
#include "util/testing/log_capture.h"

namespace corvane::import {
namespace {

namespace tx = transcription;
using testing::ParkedHelper;
using testing::Report;

// A local Whisper engine whose answer to each call a test scripts; it records what it was given.
class ScriptedWhisper final : public tx::WhisperEngineInterface {
 public:
  using Script = std::function<util::Result<tx::WhisperRecognition>(int call, const std::vector<float>& samples)>;
  explicit ScriptedWhisper(Script script) : script_(std::move(script)) {}

  shell::Task<bool> is_model_loaded() override { co_return true; }
  bool try_is_model_loaded() override { return true; }
  std::optional<std::string> try_get_current_model() override { return "small"; }
  shell::Task<std::optional<std::string>> get_current_model() override { co_return "small"; }
  shell::Task<util::Result<std::vector<tx::WhisperModelEntry>>> discover_models() override {
    co_return std::vector<tx::WhisperModelEntry>{};
  }
  shell::Task<util::Status> load_model(std::string, std::optional<bool>) override { co_return util::ok(); }
  shell::Task<util::Result<tx::WhisperRecognition>> transcribe_audio_with_confidence(
      std::vector<float> samples, std::optional<std::string>, std::optional<config::BatchAudioJob> job) override {
    jobs.push_back(job);
    sizes.push_back(samples.size());
    co_return script_(calls++, samples);
  }
  shell::Task<void> record_accepted_transcription(std::string text) override {
    accepted.push_back(std::move(text));
    co_return;
  }
  shell::Task<void> record_accepted_language(std::optional<std::string>) override { co_return; }
  shell::Task<void> reset_transcription_state() override { co_return; }

  int calls = 0;
  std::vector<std::optional<config::BatchAudioJob>> jobs;
  std::vector<std::size_t> sizes;
  std::vector<std::string> accepted;

 private:
  Script script_;
};

tx::WhisperRecognition said(std::string text, std::optional<std::vector<speech::WordTiming>> words = std::nullopt) {
  return {std::move(text), std::move(words), 0.5f, false, std::nullopt};
}

SpeechSegment unit(std::size_t samples, double start_ms) {
  return {std::vector<float>(samples, 0.1f), start_ms, start_ms + static_cast<double>(samples) / 16.0, 0.9f};
}

class UnitLoopTest : public testing::BatchRunTest {
 protected:
  void SetUp() override {
    BatchRunTest::SetUp();
    run_.remote_watch = std::chrono::milliseconds(5);
  }

  util::Result<TranscribedUnits> loop(const std::vector<SpeechSegment>& units,
                                      std::optional<tx::TranscriptionEngine> engine) {
    return testing::run(runtime_, transcribe_units(run_, units, engine));
  }
  std::optional<tx::TranscriptionEngine> whisper(ScriptedWhisper::Script script) {
    whisper_ = std::make_shared<ScriptedWhisper>(std::move(script));
    return tx::TranscriptionEngine::whisper(whisper_);
  }

  std::shared_ptr<ScriptedWhisper> whisper_;
};

TEST_F(UnitLoopTest, FourUnitsReportInTheImportBandAndShortOnesAreSkipped) {
  std::vector<SpeechSegment> units = {unit(1'600, 0), unit(1'599, 1'000), unit(16'000, 2'000), unit(3'200, 4'000)};
  auto engine = whisper([](int call, const std::vector<float>&) {
    return said(call == 1 ? "  " : " word " + std::to_string(call),
                std::vector<speech::WordTiming>{{"w", 0.25, 0.5, std::nullopt}});
  });
  auto out = loop(units, engine);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(whisper_->sizes, (std::vector<std::size_t>{1'600, 16'000, 3'200})) << "1,599 samples skipped";
  EXPECT_EQ(whisper_->jobs, (std::vector<std::optional<config::BatchAudioJob>>(3, config::BatchAudioJob::Import)));
  for (auto [i, percent] : {std::pair{0, 30u}, {1, 42u}, {2, 55u}, {3, 67u}}) {
    EXPECT_GE(progress_.count({"transcribing", percent,
                               fmt::format("Transcribing segment {} of 4 ({:.1f}s)...", i + 1,
                                           (units[i].end - units[i].start) / 1000.0)}),
              1u)
        << i;
  }
  // The blank second result keeps its words but no segment and is not accepted.
  ASSERT_EQ(out->segments.size(), 2u);
  EXPECT_EQ(out->segments[0].text, " word 0");
  EXPECT_EQ(out->segments[1].start_ms, 4'000.0);
  EXPECT_EQ(whisper_->accepted, (std::vector<std::string>{"word 0", "word 2"}));
  ASSERT_EQ(out->words.size(), 3u);
  EXPECT_DOUBLE_EQ(out->words[1].start_sec, 2.25) << "words move onto the audio's timeline";
  EXPECT_DOUBLE_EQ(out->confidence_sum, 1.0);
  EXPECT_FALSE(config::BATCH_TRANSCRIBE_ABORT_ARMED.load());
  EXPECT_EQ(config::CURRENT_BATCH_KIND.load(), 0);
}

TEST_F(UnitLoopTest, AUnitFailingTwiceEndsTheRunAndOnceIsRetried) {
  std::vector<SpeechSegment> units = {unit(1'600, 0), unit(1'600, 100), unit(1'600, 200)};
  auto fail_third = [](int failures) {
    return [failures](int call, const std::vector<float>&) -> util::Result<tx::WhisperRecognition> {
      if (call >= 2 && call < 2 + failures) return util::fail("decoder blew up");
      return said("ok");
    };
  };
  util::testing::LogCapture logs;
  EXPECT_EQ(loop(units, whisper(fail_third(2))).error(), "Transcription failed on segment 3: decoder blew up");
  auto once = loop(units, whisper(fail_third(1)));
  ASSERT_TRUE(once) << once.error();
  EXPECT_EQ(once->segments.size(), 3u);
  EXPECT_EQ(logs.count_containing("Import: segment 3 transcribe error (attempt 1), retrying once: decoder blew up"), 2u);
}

TEST_F(UnitLoopTest, APauseInsideALocalCallStopsItAndTheUnitRunsAgainWithAFreshCount) {
  std::vector<SpeechSegment> units = {unit(1'600, 0)};
  // The first attempt fails on its own; the second is stopped by a pause, which the engine's abort check sees; after
  // the resume the unit still has two attempts.
  std::vector<bool> abort_seen;
  auto engine = whisper([&](int call, const std::vector<float>&) -> util::Result<tx::WhisperRecognition> {
    if (call == 1) config::IMPORT_PAUSED.store(true);
    abort_seen.push_back(config::batch_abort_requested(config::BatchAudioJob::Import));
    if (call <= 2) return util::fail(call == 0 ? "flaky" : "aborted");
    return said("after resume");
  });
  util::testing::LogCapture logs;
  util::Result<TranscribedUnits> out;
  {
    ParkedHelper helper(import_profile(), ParkedHelper::End::Resume);
    out = loop(units, engine);
  }
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(whisper_->calls, 4);
  EXPECT_EQ(abort_seen, (std::vector<bool>{false, true, false, false}));
  EXPECT_EQ(out->segments.size(), 1u);
  EXPECT_EQ(logs.count_containing("Import: transcription paused on segment 1, parking work loop"), 1u);
  EXPECT_EQ(logs.count_containing("Import: resuming, re-running segment 1"), 1u);
  EXPECT_GE(progress_.count({"transcribing", 30, "Paused · segment 1 of 1"}), 1u);
}

TEST_F(UnitLoopTest, CancelDuringACallEndsTheRunWithTheCancellationText) {
  auto engine = whisper([](int, const std::vector<float>&) -> util::Result<tx::WhisperRecognition> {
    config::IMPORT_CANCELLED.store(true);
    return util::fail("aborted");
  });
  EXPECT_EQ(loop({unit(1'600, 0)}, engine).error(), "Import cancelled");
}

TEST_F(UnitLoopTest, NoEngineEndsTheRunAtTheFirstUnitLongEnough) {
  auto skipped = loop({unit(1'000, 0)}, std::nullopt);
  ASSERT_TRUE(skipped);
  EXPECT_TRUE(skipped->segments.empty());
  EXPECT_EQ(loop({unit(1'000, 0), unit(1'600, 100)}, std::nullopt).error(), "No transcription provider initialized");
}

TEST_F(UnitLoopTest, APauseEndsASilentRemoteCallAtOnceAndTheRunParks) {
  std::atomic<int> requests{0};
  util::testing::HttpStub stub([&](const util::testing::StubRequest&) {
    if (requests.fetch_add(1) == 0) {
      config::IMPORT_PAUSED.store(true);
      return util::testing::StubReply{200, R"({"text":"late"})", "application/json", std::chrono::seconds(20)};
    }
    return util::testing::StubReply{200, R"({"text":"hello"})"};
  });
  database::TranscriptConfig config{.provider = "openai-compatible", .model = "whisper-1", .api_key = "k",
                                    .base_url = stub.base_url()};
  auto provider = tx::OpenAiCompatibleProvider::from_config(config);
  ASSERT_TRUE(provider) << provider.error();
  util::testing::LogCapture logs;
  util::Result<TranscribedUnits> out;
  const auto started = std::chrono::steady_clock::now();
  {
    ParkedHelper helper(import_profile(), ParkedHelper::End::Resume);
    out = loop({unit(16'000, 0)}, tx::TranscriptionEngine::provider(*provider));
    EXPECT_EQ(helper.parks_seen(), 1);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "the silent request was dropped";
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->segments.size(), 1u);
  EXPECT_EQ(out->segments[0].text, "hello");
  EXPECT_FLOAT_EQ(static_cast<float>(out->confidence_sum), 0.85f) << "no confidence from the service";
  EXPECT_EQ(logs.count_containing("Import: transcription paused on segment 1, parking work loop"), 1u);
  EXPECT_EQ(requests.load(), 2);
}

}  // namespace
}  // namespace corvane::import

namespace corvane::import {
namespace {

// Units that name ranges of a file get their samples from `samples_of` when their turn comes: a short read is
// skipped as a short unit would be, and a read error ends the run with its text before the engine is called.
TEST_F(UnitLoopTest, UnitsWithoutSamplesReadThemWhenTheirTurnComes) {
  const std::vector<SpeechSegment> units{{{}, 0.0, 2000.0, 1.0f}, {{}, 2000.0, 2050.0, 1.0f}, {{}, 3000.0, 5000.0, 1.0f}};
  auto engine = whisper([](int, const std::vector<float>&) { return util::Result<tx::WhisperRecognition>(said("hi")); });
  std::vector<std::size_t> asked;
  UnitLoopOptions options;
  options.samples_of = [&](std::size_t i) -> util::Result<std::vector<float>> {
    asked.push_back(i);
    return std::vector<float>(static_cast<std::size_t>((units[i].end - units[i].start) * 16), 0.1f);
  };
  auto out = testing::run(runtime_, transcribe_units(run_, units, engine, options));
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(asked, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(whisper_->sizes, (std::vector<std::size_t>{32'000, 32'000})) << "the 50 ms unit is skipped";
  EXPECT_EQ(out->segments.size(), 2u);

  options.samples_of = [](std::size_t) -> util::Result<std::vector<float>> {
    return util::fail("Failed to read sample file: Input/output error");
  };
  auto failed = testing::run(runtime_, transcribe_units(run_, units, engine, options));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to read sample file: Input/output error");
  EXPECT_EQ(whisper_->calls, 2);
}

}  // namespace
}  // namespace corvane::import
