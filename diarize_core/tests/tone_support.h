// Test support of diarize_core's end-to-end runs: two "speakers" as two tones with vibrato (a low one and a high
// one, the bands that make_test_models.py's e2e models listen to) taking turns, a marker click that the failing
// backbone refuses, and engines built from the e2e model set.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <numbers>
#include <vector>

#include "diarize_core/diarization_result.h"
#include "diarize_core/segmentor_diarizer.h"
#include "model_support.h"

namespace corvane::diarize_core::testing {

inline constexpr double TONE_AMPLITUDE = 0.3;

struct Turn {
  std::size_t speaker;  // 0: low tone, 1: high tone
  double start;
  double end;
};

// The turns of `seconds` of audio: `turn` seconds each, alternating from the low tone, `gap` seconds apart.
inline std::vector<Turn> alternating_turns(double seconds, double turn = 5.0, double gap = 1.0) {
  std::vector<Turn> turns;
  for (double t = 0.0; t < seconds; t += turn + gap) {
    turns.push_back({turns.size() % 2, t, std::min(t + turn, seconds)});
  }
  return turns;
}

// The tones of the turns at 16 kHz: 300 Hz ± 60 Hz and 1800 Hz ± 200 Hz, vibrato at 3 Hz, 10 ms fades.
inline std::vector<float> render_turns(const std::vector<Turn>& turns, double seconds) {
  constexpr double rate = 16000.0;
  std::vector<float> samples(static_cast<std::size_t>(seconds * rate), 0.0f);
  for (const Turn& t : turns) {
    const double hz = t.speaker == 0 ? 300.0 : 1800.0;
    const double depth = t.speaker == 0 ? 60.0 : 200.0;
    const auto first = static_cast<std::size_t>(t.start * rate);
    const auto last = std::min(samples.size(), static_cast<std::size_t>(t.end * rate));
    const double fade = 0.01 * rate;
    for (std::size_t i = first; i < last; ++i) {
      const double time = static_cast<double>(i - first) / rate;
      const double phase = 2 * std::numbers::pi * hz * time + depth / 3.0 * std::sin(2 * std::numbers::pi * 3.0 * time);
      double gain = 1.0;
      const double from_start = static_cast<double>(i - first), to_end = static_cast<double>(last - 1 - i);
      if (from_start < fade) gain = 0.5 - 0.5 * std::cos(std::numbers::pi * from_start / fade);
      if (to_end < fade) gain = 0.5 - 0.5 * std::cos(std::numbers::pi * to_end / fade);
      samples[i] = static_cast<float>(TONE_AMPLITUDE * gain * std::sin(phase));
    }
  }
  return samples;
}

// A 10 ms burst at 7.6 kHz at `second`: silence to the segmentation, a failure to e2e_backbone_click.onnx.
inline void add_click(std::vector<float>& samples, double second) {
  const auto first = static_cast<std::size_t>(second * 16000.0);
  for (std::size_t i = 0; i < 160 && first + i < samples.size(); ++i) {
    samples[first + i] += static_cast<float>(0.8 * std::sin(2 * std::numbers::pi * 7600.0 * static_cast<double>(i) / 16000.0));
  }
}

struct E2eModels {
  std::string seg = "e2e_seg.onnx";
  std::string backbone = "e2e_backbone.onnx";  // empty: per-signal
  std::string embedding = "e2e_embedding.onnx";
};

inline SegmentorConfig e2e_config(const E2eModels& models, unsigned seg_workers = 1, unsigned embed_workers = 1) {
  SegmentorConfig config;
  config.seg_workers = seg_workers;
  config.embed_workers = embed_workers;
  if (!models.backbone.empty()) {
    config.backbone_model = test_models() / models.backbone;
    config.fc_weights = test_models() / "e2e_fc.npz";
  }
  return config;
}

inline SegmentorDiarizer e2e_engine(const E2eModels& models = {}, unsigned seg_workers = 1,
                                    unsigned embed_workers = 1) {
  const auto dir = test_models();
  auto engine = SegmentorDiarizer::with_config(dir / models.seg, dir / models.embedding, dir / "e2e_plda/plda.npz",
                                               dir / "e2e_plda/xvec_transform.npz",
                                               e2e_config(models, seg_workers, embed_workers), [] { return 2u; });
  if (!engine) throw std::runtime_error(engine.error().chain());
  return std::move(*engine);
}

// Checks that the result holds the turns as two speakers, each boundary within `tolerance` seconds; with
// `inner_only`, the first start and the last end are not compared.
inline void expect_turns(const DiarizationResult& result, const std::vector<Turn>& turns, double tolerance,
                         bool inner_only = false) {
  EXPECT_EQ(result.speaker_count, 2u);
  ASSERT_EQ(result.segments.size(), turns.size());
  const std::size_t first_speaker = result.segments.front().speaker_index;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const DiarizedSegment& s = result.segments[i];
    EXPECT_EQ(s.speaker_index == first_speaker, turns[i].speaker == turns.front().speaker) << "segment " << i;
    if (!inner_only || i > 0) {
      EXPECT_NEAR(s.start, turns[i].start, tolerance) << "segment " << i;
    }
    if (!inner_only || i + 1 < turns.size()) {
      EXPECT_NEAR(s.end, turns[i].end, tolerance) << "segment " << i;
    }
  }
}

}  // namespace corvane::diarize_core::testing
