// The settings of one diarization engine: the mode's model files, the worker counts that size its ONNX sessions,
// and the clustering and timeline parameters. A plain record, copied into the engine when it is built
// (segmentor_diarizer.h); the paths and worker counts live on there only as the sessions they made.
//
// defaults() reads CORVANE_DIAR_MIN_PI each time it is called: valid UTF-8, trimmed of white space, parsed as a
// decimal floating-point number over the whole rest; anything else (unset, empty, letters, invalid UTF-8,
// out of range) leaves min_pi at 1e-7, silently. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace corvane::diarize_core {

inline constexpr double DEFAULT_MIN_PI = 1e-7;
inline constexpr const char* MIN_PI_ENV = "CORVANE_DIAR_MIN_PI";

struct SegmentorConfig {
  std::optional<std::uint32_t> num_speakers;        // forced speaker count
  std::optional<std::filesystem::path> backbone_model;  // shared-backbone mode: the backbone model file
  std::optional<std::filesystem::path> fc_weights;      // shared-backbone mode: .npz with weight.npy, bias.npy
  double stride_secs = 1.0;        // window step of the per-signal path
  double fill_gap_secs = 0.0;      // longest inactive gap the timelines close
  unsigned median_kernel_frames = 0;  // median filter width of the shared-backbone timeline (used above 1)
  unsigned seg_workers = 0;        // segmentation sessions; 0 = automatic
  unsigned embed_workers = 0;      // backbone sessions; 0 and 1 both mean one
  double min_pi = DEFAULT_MIN_PI;  // VBx prior above which a cluster is a speaker
  float ahc_threshold = 0.65f;
  float fa = 0.07f;
  float fb = 0.8f;
  float activity_threshold = 0.5f;

  // The defaults above with min_pi taken from the environment.
  static SegmentorConfig defaults();
};

// The min_pi that CORVANE_DIAR_MIN_PI's value gives (none when it does not parse).
std::optional<double> parse_min_pi(std::string_view value);

}  // namespace corvane::diarize_core
