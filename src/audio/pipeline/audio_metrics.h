// The pipeline's per-chunk metrics, batched in the background into one summary per 50 chunks (or per whatever
// has gathered after 5 s without a batch) and kept for diagnostics while the pipeline lives. The pipeline thread
// only sends (never waits); the batching task runs on the task runtime. Batch size and timeout are parameters.
//
//   AudioMetricsBatcher metrics(runtime.executor());
//   metrics.send(make_audio_metric(chunk_id, samples, 16000));
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "audio/pipeline/batch_processor.h"

namespace corvane::audio::pipeline {

struct AudioMetric {
  std::chrono::steady_clock::time_point at;  // when the chunk was handled
  std::uint64_t chunk_id = 0;
  std::uint64_t samples = 0;
  double duration_ms = 0.0;    // samples / rate × 1000
  float mean_abs_level = 0.0f;  // mean absolute sample value
};

struct AudioMetricsSummary {
  std::chrono::steady_clock::duration window{};  // first to last record's `at`
  std::uint64_t count = 0;
  std::uint64_t total_samples = 0;
  double total_duration_ms = 0.0;
  double chunks_per_second = 0.0;  // count / window seconds; 0 for a zero window
  float mean_level = 0.0f;         // mean of the records' mean_abs_level
};

// The metric of one chunk handled now (or at `at`). A rate of 0 gives a duration of 0.
AudioMetric make_audio_metric(std::uint64_t chunk_id, std::span<const float> samples, std::uint32_t sample_rate,
                              std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());

// The summary of a batch; an empty batch gives a zero summary.
AudioMetricsSummary summarize_audio_metrics(const std::vector<AudioMetric>& batch);

inline constexpr std::size_t AUDIO_METRICS_BATCH_SIZE = 50;
inline constexpr std::chrono::seconds AUDIO_METRICS_TIMEOUT{5};

class AudioMetricsBatcher {
 public:
  // Starts the batching task on `executor`.
  explicit AudioMetricsBatcher(boost::asio::any_io_executor executor,
                               std::size_t batch_size = AUDIO_METRICS_BATCH_SIZE,
                               std::chrono::steady_clock::duration timeout = AUDIO_METRICS_TIMEOUT);

  // False once closed.
  bool send(AudioMetric metric) { return processor_.send(std::move(metric)); }
  // Closes the batcher; also done on drop.
  void close() { processor_.close(); }
  std::vector<AudioMetricsSummary> summaries() const { return processor_.summaries(); }

 private:
  BatchProcessor<AudioMetric, AudioMetricsSummary> processor_;
};

}  // namespace corvane::audio::pipeline
