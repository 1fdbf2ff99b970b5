/*
 * Runs two speech detectors on a synthesized sentence set between one-second silences, and one of
 * them on plain silence, then checks which model file gets loaded. The sentence is built once and
 * shared, with its onset and offset measured from the samples, and detected segments are compared
 * with those times in milliseconds. Audio goes through process_audio and then flush, whose
 * segments are appended last. The model path outlives a test, so the tests that redirect it also
 * put it back.
 */
#include "audio/pipeline/silero_vad_runner.h"

#include <gtest/gtest.h>

#include <cmath>

#include "audio/pipeline/continuous_vad.h"
#include "audio/pipeline/smoothed_vad.h"
#include "audio/tests/speech_fixture.h"
#include "config/resource_paths.h"

namespace corvane::audio::pipeline {
namespace {

struct Sentence {
  std::vector<float> audio;  // 1 s silence, the sentence, 1 s silence
  double onset_ms = 0, offset_ms = 0;
};

const Sentence& sentence() {
  static const Sentence s = [] {
    Sentence out;
    auto voice = audio::testing::spoken_16k("Let us move the product review to Thursday afternoon.");
    if (voice.empty()) return out;
    out.audio.assign(16000, 0.0f);
    out.audio.insert(out.audio.end(), voice.begin(), voice.end());
    out.audio.insert(out.audio.end(), 16000, 0.0f);
    // Zero doubles as "not found yet", which works because the leading second is silent and no
    // loud sample can sit at index 0. At 16 kHz a millisecond is 16 samples, so index 16000 is
    // 1000.0 ms.
    std::size_t first = 0, last = 0;
    for (std::size_t i = 0; i < out.audio.size(); ++i) {
      if (std::fabs(out.audio[i]) > 0.01f) {
        if (first == 0) first = i;
        last = i;
      }
    }
    out.onset_ms = first / 16.0;
    out.offset_ms = last / 16.0;
    return out;
  }();
  return s;
}

TEST(SileroVad, ContinuousDetectorFindsTheSentence) {
  const Sentence& s = sentence();
  ASSERT_FALSE(s.audio.empty()) << "espeak-ng and sox are needed";
  auto d = ContinuousVadProcessor::new_with_params(16000, 500, 250, 0.3f, 0.2f);
  ASSERT_TRUE(d.has_value()) << d.error();
  auto segments = d->process_audio(s.audio);
  ASSERT_TRUE(segments.has_value()) << segments.error();
  auto tail = d->flush();
  ASSERT_TRUE(tail.has_value());
  segments->insert(segments->end(), tail->begin(), tail->end());
  ASSERT_FALSE(segments->empty());
  EXPECT_NEAR(segments->front().start_ms, s.onset_ms, 500.0);
  EXPECT_GE(segments->back().end_ms, s.offset_ms - 500.0);
  EXPECT_LE(segments->back().end_ms, s.offset_ms + 1000.0);
  for (const auto& seg : *segments) {
    // The duration is a floating-point difference, so the product can fall just under a whole
    // number; truncating it would then lose a sample.
    EXPECT_EQ(seg.samples.size(), static_cast<std::size_t>(std::llround((seg.end_ms - seg.start_ms) * 16)));
    EXPECT_FLOAT_EQ(seg.confidence, 0.9f);  // closed by the speech ending, not by the flush
  }
}

TEST(SileroVad, SmoothedDetectorAtFortyEightKilohertz) {
  const Sentence& s = sentence();
  ASSERT_FALSE(s.audio.empty());
  // The same audio at 48 kHz, by sample repetition: the detector brings it back to 16 kHz itself.
  std::vector<float> at48;
  // Repetition keeps the time scale: sample 16000 becomes sample 48000, still 1000 ms in, so the
  // times measured at 16 kHz apply unchanged.
  for (float v : s.audio) at48.insert(at48.end(), 3, v);
  auto d = SmoothedVadProcessor::create(48000, 500, SmoothedVadSettings{});
  ASSERT_TRUE(d.has_value()) << d.error();
  auto segments = d->process_audio(at48);
  ASSERT_TRUE(segments.has_value());
  auto tail = d->flush();
  segments->insert(segments->end(), tail->begin(), tail->end());
  ASSERT_FALSE(segments->empty());
  EXPECT_NEAR(segments->front().start_ms, s.onset_ms, 500.0);
  EXPECT_GE(segments->back().end_ms, s.offset_ms - 500.0);
}

TEST(SileroVad, SilenceGivesNothing) {
  auto d = ContinuousVadProcessor::new_with_params(16000, 500, 250, 0.3f, 0.2f);
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->process_audio(std::vector<float>(16000 * 3, 0.0f))->empty());
  EXPECT_TRUE(d->flush()->empty());
}

TEST(SileroVad, MissingModelFailsCreation) {
  set_silero_vad_model_path("/nonexistent/silero.onnx");
  auto d = SmoothedVadProcessor::create(16000, 500, SmoothedVadSettings{});
  // Reset before the assertions, since a failed ASSERT leaves the test at once and later tests
  // would look for the nonexistent file.
  set_silero_vad_model_path({});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), "Failed to create VAD session: Silero VAD model not found: /nonexistent/silero.onnx");
  EXPECT_TRUE(std::filesystem::exists(silero_vad_model_path()));
}

// The program registers where its model lies (installed beside it, or named by CORVANE_VAD_MODEL); the detector
// loads that file rather than the one the build left.
TEST(SileroVad, TheProgramsRegisteredModelIsTheOneLoaded) {
  const auto built = silero_vad_model_path();
  config::set_resource_paths({.vad_model = "/nonexistent/registered.onnx"});
  auto d = SmoothedVadProcessor::create(16000, 500, SmoothedVadSettings{});
  // Set only after the detector was created, so d reports the registered path. The path set here
  // then wins over the registered one, which is still in place, and clearing both brings back the
  // built path.
  set_silero_vad_model_path("/nonexistent/chosen.onnx");
  const auto chosen = silero_vad_model_path();
  set_silero_vad_model_path({});
  config::set_resource_paths({});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error(), "Failed to create VAD session: Silero VAD model not found: /nonexistent/registered.onnx");
  EXPECT_EQ(chosen, "/nonexistent/chosen.onnx");
  EXPECT_EQ(silero_vad_model_path(), built);
}

}  // namespace
}  // namespace corvane::audio::pipeline
