/*
 * Drives the audio stages of a batch run with scripted decode, convert and detect steps, so that
 * pauses, cancels and failures strike at a chosen point. The fixture's default steps succeed and
 * record their calls; a test swaps single steps before calling `stages()`. Requests are raised
 * through process-wide `config` flags, often from inside a step. A `ParkedHelper` then looks at
 * the state during the park and ends it by a resume or a cancel. The outcome is read from the
 * returned units or error, the progress reports, the log and the slot.
 */
#include "import/batch_stages.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "import/tests/import_test_support.h"
#include "util/testing/log_capture.h"
#include "util/testing/temp_dir.h"

namespace corvane::import {
namespace {

namespace fs = std::filesystem;
namespace dec = audio::decoder;
using testing::ParkedHelper;
using testing::Report;

// `frames` counts per channel, so the buffer holds frames times channels: 48,000 stereo frames
// make 96,000 samples. Zero frames give an empty but successful decode.
dec::DecodedAudio tone(std::size_t frames, std::uint32_t rate = 16'000, std::uint16_t channels = 1) {
  dec::DecodedAudio audio;
  audio.info = {rate, channels};
  audio.samples.assign(frames * channels, 0.25f);
  return audio;
}

// A missing directory counts as empty, so a spill folder that was not created yet needs no special
// case.
std::size_t files_in(const fs::path& dir) {
  std::error_code ec;
  if (!fs::exists(dir, ec)) return 0;
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Scripted steps around one batch run. The lambdas capture `this` and write to the counters, so a
// test that replaces a step also loses that step's counting unless it calls the default.
class BatchStagesTest : public testing::BatchRunTest {
 protected:
  void SetUp() override {
    BatchRunTest::SetUp();
    run_.coarse_windowing = false;
    // A second of audio (16,000 samples at 16 kHz) and one speech segment, unless a test says otherwise.
    run_.steps.decode = [this](const fs::path&, dec::ProgressCallback, const dec::AbortFlags*,
                               std::optional<std::uint64_t> limit) -> std::expected<dec::DecodedAudio, dec::DecodeError> {
      ++decodes_;
      limits_.push_back(limit);
      return tone(16'000);
    };
    run_.steps.convert = [this](const dec::DecodedAudio& audio, const dec::ProgressCallback&,
                                const dec::AbortFlags*) -> std::expected<std::vector<float>, dec::ConversionError> {
      ++conversions_;
      // One value per frame and no resampling, which fits because the default tone is already at
      // 16 kHz.
      return std::vector<float>(audio.samples.size() / audio.info.channels, 0.1f);
    };
    run_.steps.detect = [this](std::span<const float> samples, const audio::pipeline::VadProgressSink&, float,
                               float) -> util::Result<std::vector<SpeechSegment>> {
      detect_inputs_.push_back(samples.size());
      // The single segment spans the whole input, with times in milliseconds: 16,000 samples from
      // 0 to 1000.
      return std::vector<SpeechSegment>{{std::vector<float>(samples.begin(), samples.end()), 0.0, 1000.0, 0.9f}};
    };
    run_.steps.thresholds = [] { return std::pair{0.3f, 0.2f}; };
  }

  // Runs all stages to their end on the test's runtime. The default decode ignores the path, so
  // its audio does not depend on such a file existing.
  util::Result<PlannedUnits> stages() { return testing::run(runtime_, run_audio_stages(run_, "audio.m4a")); }

  // The counters add up over repeated `stages()` calls within a test; googletest builds a new
  // fixture for each test.
  int decodes_ = 0;
  int conversions_ = 0;
  std::vector<std::optional<std::uint64_t>> limits_;
  std::vector<std::size_t> detect_inputs_;
};

TEST_F(BatchStagesTest, PauseDuringDecodeParksLendingSlotAndModelThenDecodesAnewWithoutASecondOpening) {
  // The default step is copied out first and captured by value; calling `run_.steps.decode` from
  // the replacement would call the replacement itself.
  auto decode = run_.steps.decode;
  run_.steps.decode = [&, decode](const fs::path& file, dec::ProgressCallback progress, const dec::AbortFlags* flags,
                                  std::optional<std::uint64_t> limit) -> std::expected<dec::DecodedAudio, dec::DecodeError> {
    // Only the first call pauses. It raises the flag and returns the abort a decoder gives when it
    // notices a pause; the call after the resume goes to the default step.
    if (decodes_ == 0) {
      ++decodes_;
      config::IMPORT_PAUSED.store(true);
      return std::unexpected(dec::ResampleAbort::Paused);
    }
    return decode(file, progress, flags, limit);
  };
  // Both start with values the test does not expect, so a callback that never ran would fail the
  // checks below.
  std::optional<config::BatchAudioJob> held_while_parked = config::BatchAudioJob::Import;
  std::optional<std::string> model_while_parked = "?";
  util::testing::LogCapture logs;
  {
    // The inner block ends the helper's life before the values its callback wrote are read.
    ParkedHelper helper(import_profile(), ParkedHelper::End::Resume, [&] {
      held_while_parked = slot_.active_job();
      model_while_parked = env_->whisper->current();
    });
    auto planned = stages();
    ASSERT_TRUE(planned) << planned.error();
    EXPECT_EQ(planned->units.size(), 1u);
  }
  EXPECT_EQ(held_while_parked, std::nullopt) << "the slot is lent while parked";
  EXPECT_EQ(model_while_parked, std::nullopt) << "the model is unloaded while parked";
  EXPECT_EQ(env_->whisper->current(), "small") << "and reloaded on resume";
  EXPECT_EQ(slot_.active_job(), config::BatchAudioJob::Import);
  EXPECT_FALSE(config::IMPORT_PARKED.load());
  EXPECT_EQ(decodes_, 2);
  // Two decodes but one opening report: the restart must not announce the stage again.
  EXPECT_EQ(progress_.count({"decoding", 15, "Decoding audio file..."}), 1u);
  EXPECT_EQ(logs.count_containing("Import: decode paused, parking work loop"), 1u);
  EXPECT_EQ(logs.count_containing("Import: decode restarting after resume"), 1u);
  // One entry for two decodes, since the pausing call returns before the default step records its
  // limit. The value is 2^32, or 4 GiB.
  EXPECT_EQ(limits_, (std::vector<std::optional<std::uint64_t>>{4'294'967'296ULL}));
}

// A pause in the conversion must not cost the decoded audio: the buffer goes to disk for the park
// and comes back for the second try.
TEST_F(BatchStagesTest, PauseDuringConversionSpillsTheDecodedBufferAndReadsItBack) {
  util::testing::TempDir spill("cz-spill");
  // The folder inside the temporary directory is not created here; only its path is given to the
  // run.
  run_.spill_dir = spill.path() / "jobs-spill";
  std::vector<std::size_t> converted_sizes;
  run_.steps.convert = [&](const dec::DecodedAudio& audio, const dec::ProgressCallback&,
                           const dec::AbortFlags*) -> std::expected<std::vector<float>, dec::ConversionError> {
    converted_sizes.push_back(audio.samples.size());
    // The size is recorded before this check, so the paused try counts as the first entry and the
    // retry as the second.
    if (converted_sizes.size() == 1) {
      config::IMPORT_PAUSED.store(true);
      return std::unexpected(dec::ResampleAbort::Paused);
    }
    return std::vector<float>(audio.samples.size() / 2, 0.1f);
  };
  run_.steps.decode = [](const fs::path&, dec::ProgressCallback, const dec::AbortFlags*,
                         std::optional<std::uint64_t>) -> std::expected<dec::DecodedAudio, dec::DecodeError> {
    return tone(48'000, 48'000, 2);
  };
  std::size_t spilled_files = 0;
  {
    // The files are counted during the park, the only time the spilled buffer is expected on disk.
    ParkedHelper helper(import_profile(), ParkedHelper::End::Resume,
                        [&] { spilled_files = files_in(*run_.spill_dir); });
    auto planned = stages();
    ASSERT_TRUE(planned) << planned.error();
  }
  EXPECT_EQ(spilled_files, 1u) << "the parked conversion's buffer is on disk";
  // 48,000 stereo frames are 96,000 samples, and the retry must see as many as the paused try did.
  EXPECT_EQ(converted_sizes, (std::vector<std::size_t>{96'000, 96'000})) << "read back whole";
  EXPECT_EQ(files_in(*run_.spill_dir), 0u) << "and its file is gone at the end";
  EXPECT_EQ(progress_.count({"resampling", 20, "Preparing to resample audio..."}), 1u);
}

TEST_F(BatchStagesTest, PauseInDetectionRunsItAgainOnTheKeptSamples) {
  auto detect = run_.steps.detect;
  run_.steps.detect = [&, detect](std::span<const float> samples, const audio::pipeline::VadProgressSink& sink,
                                  float a, float b) -> util::Result<std::vector<SpeechSegment>> {
    // The detector has no separate pause result, so it fails with an ordinary error while the
    // pause flag is up. The run has to tell the two apart by the flag.
    if (detect_inputs_.empty()) {
      detect_inputs_.push_back(samples.size());
      config::IMPORT_PAUSED.store(true);
      return util::fail("VAD processing cancelled");
    }
    return detect(samples, sink, a, b);
  };
  {
    ParkedHelper helper(import_profile(), ParkedHelper::End::Resume);
    auto planned = stages();
    ASSERT_TRUE(planned) << planned.error();
  }
  // The same 16,000 samples reach the detector twice, while the single conversion shows that the
  // earlier stage was not repeated.
  EXPECT_EQ(detect_inputs_, (std::vector<std::size_t>{16'000, 16'000}));
  EXPECT_EQ(conversions_, 1);
}

// The counterpart of the test above: the pause flag is down, so the detector's error gets a prefix
// and ends the run.
TEST_F(BatchStagesTest, DetectorFailureWithoutAPauseEndsTheRun) {
  run_.steps.detect = [](std::span<const float>, const audio::pipeline::VadProgressSink&, float,
                         float) -> util::Result<std::vector<SpeechSegment>> { return util::fail("model broke"); };
  EXPECT_EQ(stages().error(), "VAD processing failed: model broke");
}

TEST_F(BatchStagesTest, CancelWhileParkedEndsWithoutReclaimingOrReloading) {
  // The flag is up before the wait is called, so the wait parks at once and no stage is needed.
  config::IMPORT_PAUSED.store(true);
  util::testing::LogCapture logs;
  util::Status waited;
  {
    ParkedHelper helper(import_profile(), ParkedHelper::End::Cancel);
    waited = testing::run(runtime_, wait_while_paused_or_cancelled(import_profile(), slot_, testing::fast_pause()));
  }
  EXPECT_EQ(waited.error(), "Import cancelled");
  EXPECT_FALSE(config::IMPORT_PARKED.load());
  // The slot was lent and the model unloaded on entering the park; a cancelled run must leave both
  // that way.
  EXPECT_EQ(slot_.active_job(), std::nullopt) << "nothing reclaimed";
  EXPECT_EQ(env_->whisper->current(), std::nullopt) << "nothing reloaded";
  EXPECT_EQ(logs.count_containing("Import: cancelled while parked"), 1u);
}

TEST_F(BatchStagesTest, ARecordingThatKeepsTheSlotPastTheLastAttemptCancelsTheRun) {
  config::IMPORT_PAUSED.store(true);
  util::Status waited;
  {
    // The recording begins during the park, after the slot was lent. Every reclaim is then refused
    // until the tries run out, and the last refusal becomes the tail of the error.
    ParkedHelper helper(import_profile(), ParkedHelper::End::Resume,
                        [&] { env_->phase.store(config::CAPTURE_LIVE_FLAG | 2); });
    waited = testing::run(runtime_, wait_while_paused_or_cancelled(import_profile(), slot_, testing::fast_pause()));
  }
  EXPECT_EQ(waited.error(),
            "Failed to reclaim batch slot after pause: Cannot start audio import while recording is active or "
            "starting.");
  // Raised by the wait itself, as no one asked for a cancel here.
  EXPECT_TRUE(config::IMPORT_CANCELLED.load());
  EXPECT_FALSE(config::IMPORT_PARKED.load());
}

TEST_F(BatchStagesTest, AFailedReloadCancelsTheRun) {
  config::IMPORT_PAUSED.store(true);
  util::Status waited;
  {
    ParkedHelper helper(import_profile(), ParkedHelper::End::Resume, [&] {
      // The lock guards the field against the runtime's threads. Setting it during the park leaves
      // the unload untouched and makes just the reload fail.
      std::lock_guard lock(env_->whisper->mutex);
      env_->whisper->reload_error = "no such file";
    });
    waited = testing::run(runtime_, wait_while_paused_or_cancelled(import_profile(), slot_, testing::fast_pause()));
  }
  EXPECT_EQ(waited.error(), "Failed to reload model after pause: Failed to reload Whisper model 'small': no such file");
  EXPECT_TRUE(config::IMPORT_CANCELLED.load());
  EXPECT_FALSE(config::IMPORT_PARKED.load());
}

TEST_F(BatchStagesTest, CancelBetweenStagesAndDuringAStep) {
  config::IMPORT_CANCELLED.store(true);
  EXPECT_EQ(stages().error(), "Import cancelled");
  // The cancel is noticed before the first step is started.
  EXPECT_EQ(decodes_, 0);

  // Without this the cancel left by the first half would end the second run before its decode.
  testing::clear_batch_flags();
  run_.steps.decode = [](const fs::path&, dec::ProgressCallback, const dec::AbortFlags*,
                         std::optional<std::uint64_t>) -> std::expected<dec::DecodedAudio, dec::DecodeError> {
    config::IMPORT_CANCELLED.store(true);
    return std::unexpected(dec::ResampleAbort::Cancelled);
  };
  // Starts after the first half, so the count covers the second run alone.
  util::testing::LogCapture logs;
  EXPECT_EQ(stages().error(), "Import cancelled");
  EXPECT_EQ(logs.count_containing("Import: cancelled during decode"), 1u);
}

TEST_F(BatchStagesTest, DecoderLimitsAndEmptyAudio) {
  run_.steps.decode = [](const fs::path&, dec::ProgressCallback, const dec::AbortFlags*,
                         std::optional<std::uint64_t> limit) -> std::expected<dec::DecodedAudio, dec::DecodeError> {
    // Dereferencing the limit relies on the import handing one to the decoder. The reported size
    // is 4 bytes over, a single float sample.
    return std::unexpected(dec::DecodeTooLarge{*limit + 4, *limit});
  };
  EXPECT_EQ(stages().error(), "Audio file is too large to import: it decodes to more than 4GB in memory.");

  run_.steps.decode = [](const fs::path&, dec::ProgressCallback, const dec::AbortFlags*,
                         std::optional<std::uint64_t>) -> std::expected<dec::DecodedAudio, dec::DecodeError> {
    // The decoder reports success here; it is the stage that refuses an empty buffer.
    return tone(0);
  };
  EXPECT_EQ(stages().error(), "Audio file contains no decodable audio.");

  run_.steps.decode = [](const fs::path&, dec::ProgressCallback, const dec::AbortFlags*,
                         std::optional<std::uint64_t>) -> std::expected<dec::DecodedAudio, dec::DecodeError> {
    return std::unexpected(dec::DecodeFailed{"Unsupported container"});
  };
  EXPECT_EQ(stages().error(), "Unsupported container");

  // A worker that ends abnormally is reported with the profile's text.
  run_.steps.decode = [](const fs::path&, dec::ProgressCallback, const dec::AbortFlags*,
                         std::optional<std::uint64_t>) -> std::expected<dec::DecodedAudio, dec::DecodeError> {
    // An exception in the step must come back as an error value and not escape the run.
    throw std::runtime_error("worker died");
  };
  EXPECT_EQ(stages().error(), "Decode task join error: worker died");
  // The same exception under the other profile shows that the wording comes from the profile.
  run_.profile = &retranscription_profile();
  EXPECT_EQ(stages().error(), "Decode task panicked: worker died");
}

// A step reports 0 to 100 of its own work, and the profile maps that to its band. For the import,
// decoding runs from 15 to 20, so 50 lands on 17.5 and is reported as 17. For the retranscription
// it runs from 5 to 15, so 50 gives 10.
TEST_F(BatchStagesTest, StepProgressLandsInEachRunsBands) {
  auto decode = run_.steps.decode;
  run_.steps.decode = [decode](const fs::path& file, dec::ProgressCallback progress, const dec::AbortFlags* flags,
                               std::optional<std::uint64_t> limit) {
    progress(50, "half decoded");
    progress(100, "decoded");
    return decode(file, progress, flags, limit);
  };
  ASSERT_TRUE(stages());
  EXPECT_EQ(progress_.count({"decoding", 17, "half decoded"}), 1u);
  EXPECT_EQ(progress_.count({"decoding", 20, "decoded"}), 1u);
  // Reports of both runs gather in the same log; the differing percentages keep the counts at one.
  run_.profile = &retranscription_profile();
  ASSERT_TRUE(stages());
  EXPECT_EQ(progress_.count({"decoding", 5, "Decoding audio file..."}), 1u);
  EXPECT_EQ(progress_.count({"decoding", 10, "half decoded"}), 1u);
  EXPECT_EQ(progress_.count({"decoding", 15, "decoded"}), 1u);
  EXPECT_EQ(progress_.count({"vad", 25, "Found 1 speech segment"}), 1u);
}

TEST_F(BatchStagesTest, ConversionNeedIsFramesPlusTheSixteenKilohertzOutput) {
  const auto& profile = import_profile();
  // 48 kHz stereo: 480,000 frames need 480,000 + 160,000 samples.
  EXPECT_TRUE(check_conversion_size(profile, 960'000, 2, 48'000, 640'000));
  // The limit is inclusive: a need of exactly 640,000 samples passes and a limit one lower refuses
  // it.
  EXPECT_FALSE(check_conversion_size(profile, 960'000, 2, 48'000, 639'999));
  // 16 kHz: the mono frames alone.
  EXPECT_TRUE(check_conversion_size(profile, 100'000, 1, 16'000, 100'000));
  EXPECT_FALSE(check_conversion_size(profile, 100'001, 1, 16'000, 100'000));
  EXPECT_EQ(check_conversion_size(profile, 100'001, 1, 16'000, 100'000).error(),
            "This recording is too large to import: preparing it for transcription would need more than 4GB of "
            "memory. Try importing a shorter recording.");
  // A run uses its own limit before converting anything.
  run_.conversion_limit_samples = 15'999;
  // The default tone needs 16,000 samples, one more than this limit, and must be refused before
  // the convert step is called.
  EXPECT_FALSE(stages());
  EXPECT_EQ(conversions_, 0);
  // The retranscription has no such check.
  run_.profile = &retranscription_profile();
  // The limit of 15,999 is still set, so success shows that this profile ignores it.
  EXPECT_TRUE(stages());
}

TEST_F(BatchStagesTest, AudioShorterThanAQuarterSecondIsRefused) {
  run_.steps.convert = [](const dec::DecodedAudio&, const dec::ProgressCallback&,
                          const dec::AbortFlags*) -> std::expected<std::vector<float>, dec::ConversionError> {
    // 3,999 samples at 16 kHz last 249.94 ms, just under the minimum of 4,000. Rounding makes the
    // message say "about 250ms" although the audio is refused.
    return std::vector<float>(3'999, 0.0f);
  };
  EXPECT_EQ(stages().error(),
            "Imported audio is too short for speech detection and transcription. Minimum duration is 250ms "
            "(received about 250ms).");
}

TEST_F(BatchStagesTest, UnitsFollowTheLimitWithoutWindowsAndTheFoundMessageCountsThem) {
  auto segment = [](std::size_t samples) { return SpeechSegment{std::vector<float>(samples, 0.5f), 0.0, 25'000.0, 0.9f}; };
  // 400,000 samples are 25 s at 16 kHz, the longest segment kept whole here; one sample more makes
  // two units.
  EXPECT_EQ(plan_units({segment(400'000)}, {}, false, 30.0).size(), 1u);
  auto split = plan_units({segment(400'001)}, {}, false, 30.0);
  ASSERT_EQ(split.size(), 2u);
  // The parts must add up to the input, with no sample lost or doubled at the cut.
  EXPECT_EQ(split[0].samples.size() + split[1].samples.size(), 400'001u);
  EXPECT_EQ(found_segments_message(1), "Found 1 speech segment");
  EXPECT_EQ(found_segments_message(2), "Found 2 speech segments");
  EXPECT_EQ(found_segments_message(0), "Found 0 speech segments");

  auto planned = stages();
  ASSERT_TRUE(planned);
  const auto reports = progress_.reports();
  // Guards the index below: with fewer than two reports the unsigned subtraction would wrap
  // around.
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[reports.size() - 2], (Report{"transcribing", 30, "Loading transcription engine..."}));
  // The count is announced last, after the engine message, and both at 30 percent.
  EXPECT_EQ(reports.back(), (Report{"vad", 30, "Found 1 speech segment"}));
}

}  // namespace
}  // namespace corvane::import
